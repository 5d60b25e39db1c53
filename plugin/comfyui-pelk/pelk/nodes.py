"""The plugin's ComfyUI nodes and their registration tables.

ComfyUI finds the node classes through NODE_CLASS_MAPPINGS and shows them under
the names in NODE_DISPLAY_NAME_MAPPINGS; the package entry forwards both tables.

Nothing here touches the network while ComfyUI loads or lists the nodes: the
drop-down values come from local data (see options.py). Every run loads the
configuration and checks the key with the service before doing anything else.
Console output goes through logging, because ComfyUI swallows bare prints.
"""

import functools
import logging
import math
import os
import re
import time
from pathlib import Path

import numpy as np
import torch

import comfy.model_management
import comfy.utils
import folder_paths

from . import config, imaging, options
from .client import PelkClient, PelkError, TransientError, shown

# The service's own limit on files per submission, checked here before any upload.
MAX_BATCH = 3
FINAL_STATES = {"done", "failed", "cancelled"}
# The longest a wait sleeps without looking whether the user pressed stop.
STOP_CHECK_S = 0.25
# How long the service usually runs one task; a running task that reports no progress of
# its own is estimated against it.
EXPECTED_RUN_S = 30.0
# What a file name may not hold on any system the plugin runs on, a drive's colon included,
# and lone surrogates, which no file system encoding can write.
_UNSAFE_IN_NAME = re.compile(r'[<>:"/\\|?*\x00-\x1f\x7f\ud800-\udfff]')
# Most file systems allow 255 bytes in a name; the rest is room for a "-2" suffix.
MAX_NAME_BYTES = 240

log = logging.getLogger("pelk")


def _client():
    """Loads the configuration and checks the key; returns the client and the
    configuration extended by the balance. Refreshes the option cache on the way."""
    settings = config.load()
    client = PelkClient(settings["base_url"], settings["api_key"])
    handshake = client.me()
    if isinstance(handshake.get("options"), dict):
        options.save(handshake["options"])
    balance = handshake.get("balance")
    return client, {**settings, "balance": 0 if balance is None else balance}


def _tensor_to_uint8(image):
    """One image of an IMAGE batch (height x width x channels, 0 to 1) as RGB uint8."""
    array = image.detach().cpu().numpy()
    if array.ndim != 3:
        raise PelkError(f"收到形状为 {tuple(array.shape)} 的图像，无法处理")
    if array.shape[2] >= 3:
        array = array[:, :, :3]
    else:
        array = np.repeat(array[:, :, :1], 3, axis=2)
    return np.clip(array * 255.0 + 0.5, 0, 255).astype(np.uint8)


def _stop_if_asked():
    comfy.model_management.throw_exception_if_processing_interrupted()


def _sleep(seconds):
    """Sleeps in slices of at most STOP_CHECK_S, so that a stop is seen at once whatever the interval."""
    end = time.monotonic() + seconds
    while True:
        _stop_if_asked()
        left = end - time.monotonic()
        if left <= 0:
            return
        time.sleep(min(STOP_CHECK_S, left))


def _retrying(call, settings, deadline, give_up):
    """call(), sent again after each failure that may heal (the service unreachable, 5xx, 429)
    until `deadline`, then give_up(the last failure) is raised. Other failures end it at once."""
    while True:
        try:
            return call()
        except TransientError as error:
            left = deadline - time.monotonic()
            if left <= 0:
                raise give_up(error) from None
            log.warning("[pelk] %s，稍后再试", error)
            _sleep(max(settings["poll_interval_s"], min(error.retry_after or 0, left)))


class _Progress:
    """ComfyUI's progress bar over one wait, out of 100.

    The figure is an estimate: a queued task counts 10, an ended one 100, and a running one
    rises from 10 towards 99, by the "progress" the service reports when it sends one and
    otherwise by its time running against EXPECTED_RUN_S. The bar never goes back and shows
    100 only once the wait is over.
    """

    def __init__(self, count):
        self._bar = comfy.utils.ProgressBar(100)
        self._count = max(1, count)
        self._running_since = {}
        self._shown = 0

    def update(self, finished, pending):
        now = time.monotonic()
        score = 100 * len(finished) + sum(self._share(task_id, task, now) for task_id, task in pending.items())
        self._shown = max(self._shown, int(min(99, score / self._count)))
        self._bar.update_absolute(self._shown, 100)

    def finish(self):
        self._bar.update_absolute(100, 100)

    def _share(self, task_id, task, now):
        if task.get("status") == "pending":
            return 10
        reported = task.get("progress")
        if isinstance(reported, (int, float)) and not isinstance(reported, bool) and 0 <= reported <= 100:
            done = reported / 100
        else:
            started = self._running_since.setdefault(task_id, now)
            done = 1 - math.exp(-(now - started) / EXPECTED_RUN_S)
        return 10 + 89 * done


def _wait(client, settings, tasks):
    """Polls the submitted tasks until each has reached a final state; returns them in
    submission order. Pressing stop cancels the tasks that are still pending."""
    pending = {task["id"]: task for task in tasks}
    order = list(pending)
    finished = {}
    progress = _Progress(len(order))
    start = time.monotonic()

    def still_running(_last_failure=None):
        # The tasks keep running remotely; their results stay in the workbench.
        minutes = int((time.monotonic() - start) / 60)
        return PelkError(f"等了 {minutes} 分钟还没出结果，先不等了。任务还在远端跑，可以到 pelk.ai 的工作台看结果")

    try:
        while pending:
            _stop_if_asked()
            if time.monotonic() - start > settings["max_wait_s"]:
                raise still_running()
            _sleep(settings["poll_interval_s"])
            for task_id in list(pending):
                _stop_if_asked()
                query = functools.partial(client.task, task_id)
                task = _retrying(query, settings, start + settings["max_wait_s"], still_running)["task"]
                if task["status"] in FINAL_STATES:
                    finished[task_id] = task
                    del pending[task_id]
                else:
                    pending[task_id] = task
            progress.update(finished, pending)
    except comfy.model_management.InterruptProcessingException:
        _cancel(client, pending)
        raise
    progress.finish()
    return [finished[task_id] for task_id in order]


def _cancel(client, task_ids):
    """Asks the service to cancel each task. Whatever goes wrong with one (an error, no
    answer, a time-out), the others are still asked and the user's stop still goes through."""
    for task_id in task_ids:
        try:
            client.cancel(task_id)
        except Exception as error:
            log.warning("[pelk] 取消任务 %s 没有成功：%s", task_id, error)


def _outputs(task):
    """The outputs of a finished task; PelkError for a task that did not deliver."""
    if task["status"] != "done":
        # The service refunds the credits of a task that failed.
        error = task.get("error")
        raise PelkError(error if isinstance(error, str) and error else "这张图没有处理成功")
    outputs = task.get("outputs") or []
    if not outputs:
        raise PelkError("远端报告完成但没有产物，请到 pelk.ai 的工作台确认")
    return outputs


def _download_failed(last_failure):
    return PelkError(f"产物一直下载不下来（{last_failure}），先不等了。结果还在远端，可以到 pelk.ai 的工作台下载")


def _file_name(task_id, name, taken):
    """"{task id}_{final component of name}", with no way out of the output folder on any
    system, and "-2", "-3" before the extension when this run has saved that name already.
    `taken` holds the names saved so far, folded, as some file systems ignore case."""
    base = re.split(r"[\\/]", name)[-1]
    prefix = _UNSAFE_IN_NAME.sub("_", task_id.replace("..", "_"))
    clean = f"{prefix}_{_UNSAFE_IN_NAME.sub('_', base)}"
    if len(clean.encode("utf-8")) > MAX_NAME_BYTES:
        raise PelkError(f"服务端给的产物名太长（{len(clean)} 个字符），存不成文件：{shown(clean)}")
    stem, extension = os.path.splitext(clean)
    candidate, number = clean, 1
    while candidate.casefold() in taken:
        number += 1
        candidate = f"{stem}-{number}{extension}"
    taken.add(candidate.casefold())
    return candidate


def _output_folder():
    return Path(folder_paths.get_output_directory()) / "pelk"


def _save(file_name, data):
    folder = _output_folder()
    path = folder / file_name
    try:
        folder.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    except OSError as error:
        raise PelkError(f"保存 {path} 失败：{error.strerror or error}") from None
    return str(path)


def _save_outputs(client, settings, finished, keep):
    """Downloads every output of the finished tasks in order and saves each one that is a
    whole image; returns the saved paths and, when `keep`, each output's bytes and size."""
    paths, kept, taken = [], [], set()
    deadline = time.monotonic() + settings["max_wait_s"]
    for task in finished:
        for output in _outputs(task):
            download = functools.partial(client.download, output["url"])
            data = _retrying(download, settings, deadline, _download_failed)
            size = imaging.checked_size(data)
            paths.append(_save(_file_name(task["id"], output["name"], taken), data))
            if keep:
                kept.append((data, size))
    return paths, kept


def _batch(kept):
    """One IMAGE batch of the kept outputs, decoded straight into place."""
    if len({size for _, size in kept}) > 1:
        raise PelkError(
            "这批图的输出尺寸不一致（原图宽高比不同），没法合成一个批次。请把它们分开跑，或者只放一张进来"
        )
    width, height = kept[0][1]
    batch = torch.empty((len(kept), height, width, 3), dtype=torch.float32)
    for index, (data, _) in enumerate(kept):
        imaging.decode_into(data, batch[index].numpy())
    return batch


class PelkUpscale:
    DESCRIPTION = "把图片交给 pelk.ai 的远端算力做高清放大，最高 8K。消耗 pelk.ai 账号里的积分。"
    CATEGORY = "pelk"
    FUNCTION = "upscale"
    RETURN_TYPES = ("IMAGE", "STRING")
    RETURN_NAMES = ("image", "saved_paths")
    # Saving the results is what the node is for, so it may end a workflow on its own
    # (ComfyUI runs only prompts that hold an output node); the paths are shown on it.
    OUTPUT_NODE = True

    @classmethod
    def INPUT_TYPES(cls):
        return {
            "required": {
                "image": ("IMAGE",),
                "enhance_type": _choice("enhance_types", None),
                "quality": _choice("qualities", "标准"),
                "output_size": _choice("output_sizes", "4K"),
                "return_image": (
                    "BOOLEAN",
                    {
                        "default": True,
                        "tooltip": "关掉就只保存文件、不把结果读回工作流。一张 8K 图在内存里约 400MB，只想要成品文件时关掉更省内存。",
                    },
                ),
            }
        }

    def upscale(self, image, enhance_type, quality, output_size, return_image):
        client, settings = _client()
        values = (
            options.value_of("enhance_types", enhance_type),
            options.value_of("qualities", quality),
            options.value_of("output_sizes", output_size),
        )
        count = image.shape[0]
        if count > MAX_BATCH:
            raise PelkError(f"一次最多 {MAX_BATCH} 张，这批有 {count} 张，请分批跑")
        files = [
            (f"comfyui_{i + 1}.png", imaging.array_to_png(_tensor_to_uint8(image[i]))) for i in range(count)
        ]

        log.info("[pelk] 提交 %d 张 · %s · %s · 当前积分 %s", count, output_size, quality, settings["balance"])
        # A stop pressed while the images were being encoded must not lead to a charge.
        _stop_if_asked()
        submitted = client.submit(files, *values)
        finished = _wait(client, settings, submitted["items"])
        paths, kept = _save_outputs(client, settings, finished, keep=return_image)
        log.info("[pelk] 完成 %d 个产物 → %s", len(paths), _output_folder())

        saved = "\n".join(paths)
        # Decoding an 8K result takes about 400 MB; without return_image the files are all there is.
        images = _batch(kept) if return_image else torch.zeros((1, 1, 1, 3), dtype=torch.float32)
        return {"ui": {"text": [saved]}, "result": (images, saved)}


class PelkCredits:
    DESCRIPTION = "查询 pelk.ai 账号的积分余额，顺便验证接入密钥是否可用。"
    CATEGORY = "pelk"
    FUNCTION = "check"
    RETURN_TYPES = ("STRING",)
    RETURN_NAMES = ("balance",)
    # Queued on its own it shows the balance on the node.
    OUTPUT_NODE = True

    @classmethod
    def INPUT_TYPES(cls):
        return {"required": {}}

    @classmethod
    def IS_CHANGED(cls):
        # NaN never equals an earlier value, so ComfyUI runs this node on every queue
        # instead of reusing a cached balance.
        return float("nan")

    def check(self):
        balance = str(_client()[1]["balance"])
        log.info("[pelk] 当前积分 %s", balance)
        return {"ui": {"text": [balance]}, "result": (balance,)}


def _choice(kind, preferred):
    """A drop-down of the kind's labels, read from local data only."""
    labels = options.labels(kind)
    return (labels, {"default": preferred if preferred in labels else labels[0]})


NODE_CLASS_MAPPINGS = {
    "PelkUpscale": PelkUpscale,
    "PelkCredits": PelkCredits,
}

NODE_DISPLAY_NAME_MAPPINGS = {
    "PelkUpscale": "pelk 高清放大（远端）",
    "PelkCredits": "pelk 积分余额",
}
