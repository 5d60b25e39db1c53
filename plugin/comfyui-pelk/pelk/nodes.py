"""The plugin's ComfyUI nodes and their registration tables.

ComfyUI finds the node classes through NODE_CLASS_MAPPINGS and shows them under
the names in NODE_DISPLAY_NAME_MAPPINGS; the package entry forwards both tables.

Nothing here touches the network while ComfyUI loads or lists the nodes: the
drop-down values come from local data (see options.py). Every run loads the
configuration and checks the key with the service before doing anything else.
Console output goes through logging, because ComfyUI swallows bare prints.
"""

import logging
import re
import time
from pathlib import Path

import numpy as np
import torch

import comfy.model_management
import comfy.utils
import folder_paths

from . import config, imaging, options
from .client import PelkClient, PelkError

# The service's own limit on files per submission, checked here before any upload.
MAX_BATCH = 3
FINAL_STATES = {"done", "failed", "cancelled"}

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


def _progress(submitted, finished, pending, elapsed):
    """An estimate out of 100; the service reports only states, so the slow rise of a
    running task just shows that the run is alive. Only the end of the wait reaches 100."""
    score = 100 * len(finished)
    for task in pending.values():
        score += 10 if task.get("status") == "pending" else min(90, 40 + elapsed / 6)
    return int(min(99, score / max(1, submitted)))


def _wait(client, settings, tasks):
    """Polls the submitted tasks until each has reached a final state; returns them in
    submission order. Pressing stop cancels the tasks that are still pending."""
    pending = {task["id"]: task for task in tasks}
    order = list(pending)
    finished = {}
    bar = comfy.utils.ProgressBar(100)
    start = time.monotonic()
    try:
        while pending:
            comfy.model_management.throw_exception_if_processing_interrupted()
            elapsed = time.monotonic() - start
            if elapsed > settings["max_wait_s"]:
                # The tasks keep running remotely; their results stay in the workbench.
                raise PelkError(
                    f"等了 {int(elapsed / 60)} 分钟还没出结果，先不等了。任务还在远端跑，可以到 pelk.ai 的工作台看结果"
                )
            time.sleep(settings["poll_interval_s"])
            for task_id in list(pending):
                comfy.model_management.throw_exception_if_processing_interrupted()
                task = client.task(task_id)["task"]
                if task.get("status") in FINAL_STATES:
                    finished[task_id] = task
                    del pending[task_id]
                else:
                    pending[task_id] = task
            bar.update_absolute(_progress(len(order), finished, pending, elapsed), 100)
    except comfy.model_management.InterruptProcessingException:
        for task_id in pending:
            try:
                client.cancel(task_id)
            except PelkError:
                # A failed cancellation must not hide the user's stop.
                pass
        raise
    bar.update_absolute(100, 100)
    return [finished[task_id] for task_id in order]


def _safe_file_name(task_id, name):
    """"{task id}_{final component of name}", with no way out of the output folder."""
    base = re.split(r"[\\/]", str(name))[-1]
    stem = re.sub(r"[\\/]|\.\.", "_", str(task_id))
    return f"{stem}_{base}"


def _output_folder():
    return Path(folder_paths.get_output_directory()) / "pelk"


def _save(task_id, name, data):
    folder = _output_folder()
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / _safe_file_name(task_id, name)
    path.write_bytes(data)
    return str(path)


class PelkUpscale:
    DESCRIPTION = "把图片交给 pelk.ai 的远端算力做高清放大，最高 8K。消耗 pelk.ai 账号里的积分。"
    CATEGORY = "pelk"
    FUNCTION = "upscale"
    RETURN_TYPES = ("IMAGE", "STRING")
    RETURN_NAMES = ("image", "saved_paths")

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
        submitted = client.submit(files, *values)
        finished = _wait(client, settings, submitted["items"])

        paths, arrays = [], []
        for task in finished:
            if task.get("status") != "done":
                # The service refunds the credits of a task that failed.
                raise PelkError(task.get("error") or "这张图没有处理成功")
            outputs = task.get("outputs") or []
            if not outputs:
                raise PelkError("远端报告完成但没有产物，请到 pelk.ai 的工作台确认")
            for output in outputs:
                data = client.download(output["url"])
                paths.append(_save(task["id"], output["name"], data))
                if return_image:
                    arrays.append(imaging.png_to_array(data))
        log.info("[pelk] 完成 %d 个产物 → %s", len(paths), _output_folder())

        saved = "\n".join(paths)
        if not return_image:
            # Decoding an 8K result takes about 400 MB; the files are saved all the same.
            return (torch.zeros((1, 1, 1, 3), dtype=torch.float32), saved)
        if len({array.shape for array in arrays}) > 1:
            raise PelkError(
                "这批图的输出尺寸不一致（原图宽高比不同），没法合成一个批次。请把它们分开跑，或者只放一张进来"
            )
        return (torch.from_numpy(np.stack(arrays).astype(np.float32) / 255.0), saved)


class PelkCredits:
    DESCRIPTION = "查询 pelk.ai 账号的积分余额，顺便验证接入密钥是否可用。"
    CATEGORY = "pelk"
    FUNCTION = "check"
    RETURN_TYPES = ("STRING",)
    RETURN_NAMES = ("balance",)

    @classmethod
    def INPUT_TYPES(cls):
        return {"required": {}}

    @classmethod
    def IS_CHANGED(cls):
        # NaN never equals an earlier value, so ComfyUI runs this node on every queue
        # instead of reusing a cached balance.
        return float("nan")

    def check(self):
        settings = _client()[1]
        log.info("[pelk] 当前积分 %s", settings["balance"])
        return (str(settings["balance"]),)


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
