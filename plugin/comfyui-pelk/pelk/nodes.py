"""The plugin's ComfyUI nodes and their registration tables.

ComfyUI finds the node classes through NODE_CLASS_MAPPINGS and shows them under
the names in NODE_DISPLAY_NAME_MAPPINGS; the package entry forwards both tables.

Nothing here touches the network while ComfyUI loads or lists the nodes: the
drop-down values come from local data (see options.py). Every run loads the
configuration and checks the key with the service before doing anything else.
Console output goes through logging, because ComfyUI swallows bare prints, and through
system.say, because a console that cannot print Chinese must never fail a node.

A paid result is never thrown away and never paid for twice: every task that finished
is downloaded before a failure is reported, and the journal (journal.py) lets a later
run pick up a task that an earlier run paid for. A stop ends the run within a fraction
of a second in every phase, upload and download included.
"""

import concurrent.futures
import contextlib
import functools
import hashlib
import math
import os
import re
import threading
import time
from pathlib import Path

import numpy as np
import torch

import comfy.model_management
import comfy.utils
import folder_paths

from . import config, imaging, journal, options, system
from .client import STOP_CHECK_S, PelkClient, PelkError, TransientError

try:
    from comfy_execution.graph_utils import ExecutionBlocker
except ImportError:  # a ComfyUI from before blocked outputs existed
    ExecutionBlocker = None

# The service's own limit on files per submission, checked here before any upload.
MAX_BATCH = 3
FINAL_STATES = {"done", "failed", "cancelled"}
# How long the service usually runs one task; a running task that reports no progress of
# its own is estimated against it.
EXPECTED_RUN_S = 30.0
# After this long without a usable answer from the service a run stops waiting and says why.
NO_ANSWER_LIMIT_S = 120.0
# All cancels of a stopped run together take at most this long.
CANCEL_WITHIN_S = 2.0
# Rows of an input image converted to 8 bits at a time, so the batch is never copied whole.
STRIP_ROWS = 256
# What a file name may not hold on any system the plugin runs on, a drive's colon included,
# and lone surrogates, which no file system encoding can write.
_UNSAFE_IN_NAME = re.compile(r'[<>:"/\\|?*\x00-\x1f\x7f\ud800-\udfff]')
# Most file systems allow 255 bytes in a name; the rest is room for a "-2" suffix, which
# a name cut to Windows' path limit keeps too.
MAX_NAME_BYTES = 240
_SUFFIX_ROOM = 4
# A saved result read back is at most the largest result at four bytes a pixel.
MAX_RESULT_BYTES = imaging.MAX_PIXELS * 4
# Temporary files older than this were left by a run killed while saving; a younger one may
# be another ComfyUI's save still under way.
LEFTOVER_AGE_S = 10 * 60

WORKBENCH_HINT = "任务还在远端跑，可以到 pelk.ai 的工作台看结果"
LOST_SUBMISSION = "上传可能已被接收并扣费，请先到网页工作台查看再重跑"
UNRECORDED = "有任务记录没能写进磁盘（原因见控制台），重跑这些图之前请先到网页工作台查看，以免重复扣费"
# What a stop says of the tasks it found, one line per image.
KEPT_RUNNING = "第 {number} 张已在远端处理（不退款），结果留着，下次运行直接取回"
CANCELLED_QUEUED = "第 {number} 张还在排队，已取消"
# Said first when a stop came after the whole upload had gone out.
SUBMITTED_BEFORE_STOP = "停止时图片已经传完，服务端收下了这次提交"
# The event the plugin's web extension shows on a node, for news that comes after its run.
TEXT_EVENT = "pelk.text"

def _warn_about_other_copies():
    """ComfyUI loads every copy of the plugin in custom_nodes, and the last one loaded wins
    the node names, so which config.json is read is down to chance. Only the copy whose
    folder sorts first says so, so the warning appears once."""
    copies = config.other_copies()
    if copies and all(config.LOADED_FROM < copy for copy in copies):
        folders = "、".join(str(folder) for folder in [config.LOADED_FROM, *copies])
        system.warning("[pelk] custom_nodes 里有不止一份 pelk 插件：%s。请只留一份，其余删掉或改名加上 .disabled", folders)


def _client():
    """Loads the configuration and checks the key; returns the client and the
    configuration extended by the balance. Refreshes the option cache on the way."""
    settings = config.load()
    client = PelkClient(settings["base_url"], settings["api_key"], check_stop=_stop_if_asked)
    handshake = client.me()
    if isinstance(handshake.get("options"), dict):
        options.save(handshake["options"])
    balance = handshake.get("balance")
    return client, {**settings, "balance": 0 if balance is None else balance}


def _tensor_to_uint8(image):
    """One image of an IMAGE batch (height x width x channels, 0 to 1) as RGB uint8,
    converted a strip of rows at a time so that no float copy of the whole image is made."""
    array = image.detach().cpu().numpy()
    if array.ndim != 3:
        raise PelkError(f"收到形状为 {tuple(array.shape)} 的图像，无法处理")
    height, width, _ = array.shape
    out = np.empty((height, width, 3), dtype=np.uint8)
    for top in range(0, height, STRIP_ROWS):
        strip = array[top:top + STRIP_ROWS]
        strip = strip[:, :, :3] if strip.shape[2] >= 3 else np.repeat(strip[:, :, :1], 3, axis=2)
        # Assigning floats to uint8 truncates, so adding 0.5 first rounds to nearest.
        out[top:top + STRIP_ROWS] = np.clip(strip * 255.0 + 0.5, 0, 255)
    return out


def _sha256(data):
    return hashlib.sha256(data).hexdigest()


def _stop_if_asked():
    comfy.model_management.throw_exception_if_processing_interrupted()


def _stoppable(work, *args):
    """work(*args) on a thread of its own while this one looks at the stop every STOP_CHECK_S,
    for the steps that hold the CPU or the disk for a long while and look at nothing
    themselves: encoding and decoding (Pillow reads a whole PNG in one call, over a second
    for an 8K result), hashing, verifying and saving. They let go of the interpreter while
    they run, so the stop goes on to ComfyUI at once; the step is left to end on its own and
    what it made is dropped."""
    outcome = []

    def run():
        try:
            outcome.append((work(*args), None))
        except BaseException as error:
            outcome.append((None, error))

    worker = threading.Thread(target=run, name="pelk-work", daemon=True)
    worker.start()
    _joined(worker)
    result, error = outcome[0]
    if error is not None:
        raise error
    return result


def _joined(thread):
    """Waits for the thread to end, looking at the stop every STOP_CHECK_S meanwhile."""
    while thread.is_alive():
        _stop_if_asked()
        thread.join(STOP_CHECK_S)


def _sleep(seconds):
    """Sleeps in slices of at most STOP_CHECK_S, so that a stop is seen at once whatever the interval."""
    end = time.monotonic() + seconds
    while True:
        _stop_if_asked()
        left = end - time.monotonic()
        if left <= 0:
            return
        time.sleep(min(STOP_CHECK_S, left))


def _show(node, text):
    """Shows `text` on the node in ComfyUI's page, through the plugin's web extension, for
    news that comes after the run has ended (a run that ends normally returns its text)."""
    try:
        from server import PromptServer
    except ImportError:
        return
    instance = getattr(PromptServer, "instance", None)
    if instance is not None and node is not None:
        instance.send_sync(TEXT_EVENT, {"node": str(node), "text": [text]})


class _Run:
    """The limits of one node run: `max_wait_s` bounds it as a whole (downloads included),
    no sleep passes that deadline, and a service that gives no usable answer for
    NO_ANSWER_LIMIT_S ends the run with the cause."""

    def __init__(self, settings):
        self.poll_interval_s = settings["poll_interval_s"]
        self.start = time.monotonic()
        self.deadline = self.start + settings["max_wait_s"]
        self.last_answer = self.start

    def over(self):
        return time.monotonic() >= self.deadline

    def sleep(self, seconds):
        _sleep(min(seconds, max(0.0, self.deadline - time.monotonic())))

    def still_running(self, _last_failure=None):
        # The tasks keep running remotely; their results stay in the workbench.
        minutes = int((time.monotonic() - self.start) / 60)
        return PelkError(f"等了 {minutes} 分钟还没出结果，先不等了。{WORKBENCH_HINT}")

    def retrying(self, call, give_up):
        """call(deadline), sent again after each failure that may heal (the service
        unreachable, 5xx, 429) until the deadline, then give_up(the last failure) is raised;
        after NO_ANSWER_LIMIT_S of such failures in a row the cause itself is raised.
        Other failures end it at once."""
        previous = None
        while True:
            try:
                result = call(self.deadline)
            except TransientError as error:
                now = time.monotonic()
                if now - self.last_answer >= NO_ANSWER_LIMIT_S:
                    minutes = int(NO_ANSWER_LIMIT_S // 60)
                    raise PelkError(f"{error}。{minutes} 分钟都没等到服务的正常回答，先不等了。{WORKBENCH_HINT}") from None
                if now >= self.deadline:
                    # An attempt that failed at the run's deadline was most likely cut short by
                    # it; what the service said the time before tells the user more.
                    raise give_up(previous or error) from None
                previous = error
                system.warning("[pelk] %s，稍后再试", error)
                self.sleep(max(self.poll_interval_s, min(error.retry_after or 0, NO_ANSWER_LIMIT_S)))
                if self.over():
                    raise give_up(error) from None
            else:
                self.last_answer = time.monotonic()
                return result


class _Progress:
    """ComfyUI's progress bar over one run, out of 100. A run of several batches (a
    rebatched input) gives each batch an equal part of the bar; within a part, the
    upload's bytes fill the first 10, the wait up to 90, the downloads' bytes the rest.
    100 is shown only once the last result is saved, and the bar never goes back.

    The wait is an estimate: a queued task counts 10, an ended one 100, and a running one
    rises from 10 towards 99, by the "progress" the service reports when it sends one and
    otherwise by its time running against EXPECTED_RUN_S.
    """

    UPLOAD_END, WAIT_END = 10, 90

    def __init__(self):
        self._bar = comfy.utils.ProgressBar(100)
        self._shown = 0
        self.part(0, 1)

    def part(self, index, count):
        """The index-th (from 0) of `count` batches of the run begins."""
        self._part = (index, count)
        self._running_since = {}
        self._upload = [0, 1]
        self._download = (0, 1)
        self._received = 0

    def uploading(self, total):
        self._upload = [0, max(1, total)]

    def sent(self, count):
        self._upload[0] += count
        self._figure(self.UPLOAD_END * min(1.0, self._upload[0] / self._upload[1]))

    def waiting(self, finished, pending, count):
        now = time.monotonic()
        score = 100 * len(finished) + sum(self._share(task_id, task, now) for task_id, task in pending.items())
        span = self.WAIT_END - self.UPLOAD_END
        self._figure(self.UPLOAD_END + span * score / (100 * max(1, count)))

    def downloading(self, index, count):
        """The index-th (from 0) of `count` tasks' outputs is being fetched."""
        self._download = (index, max(1, count))
        self._received = 0

    def received(self, piece, total):
        self._received += len(piece)
        index, tasks = self._download
        part = min(1.0, self._received / total) if total else 0.0
        self._figure(self.WAIT_END + (100 - self.WAIT_END) * (index + part) / tasks)

    def finish(self):
        self._shown = 100
        self._bar.update_absolute(100, 100)

    def _figure(self, figure):
        index, count = self._part
        figure = int(min(99, (100 * index + figure) / count))
        if figure > self._shown:
            self._shown = figure
            self._bar.update_absolute(figure, 100)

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


def _wait(client, run, tasks, progress, numbers, node=None):
    """Polls the tasks until each has reached a final state; returns them in the order
    given. Pressing stop cancels the tasks still queued and leaves the running ones to
    finish (see _cancel); `numbers` maps each task's id to its image's number."""
    order = [task["id"] for task in tasks]
    finished = {task["id"]: task for task in tasks if task.get("status") in FINAL_STATES}
    pending = {task["id"]: task for task in tasks if task.get("status") not in FINAL_STATES}
    try:
        while pending:
            _stop_if_asked()
            if run.over():
                raise run.still_running()
            run.sleep(run.poll_interval_s)
            for task_id in list(pending):
                _stop_if_asked()
                query = functools.partial(_query, client, task_id)
                task = run.retrying(query, run.still_running)["task"]
                if task["status"] in FINAL_STATES:
                    finished[task_id] = task
                    del pending[task_id]
                else:
                    pending[task_id] = task
            progress.waiting(finished, pending, len(order))
    except comfy.model_management.InterruptProcessingException:
        _cancel_in_background(client, list(pending.values()), numbers, node)
        raise
    return [finished[task_id] for task_id in order]


def _query(client, task_id, deadline):
    return client.task(task_id, deadline=deadline)


def _cancel_in_background(client, tasks, numbers, node):
    """Settles what a stop leaves on the service (see _cancel) on a thread of its own, while
    the stop goes on to ComfyUI at once."""
    if tasks:
        worker = threading.Thread(target=_cancel, args=(client.without_stop(), tasks, numbers, node),
                                  name="pelk-cancel", daemon=True)
        worker.start()


def _cancel(client, tasks, numbers, node, opening=()):
    """What a stop does with the tasks it leaves behind, as last seen: only a task still
    queued ("pending") is cancelled, as only then are its credits given back. A running task
    has been paid for whatever happens, so it is left to finish: the journal keeps it as
    submitted and the next run of the same inputs collects its result for free. Every cancel
    goes out at once and all of them get CANCEL_WITHIN_S together; whatever goes wrong with
    one (an error, no answer, a time-out), the others still go out. The node and the console
    say what became of each image, after the `opening` lines."""
    queued = [task["id"] for task in tasks if task.get("status") == "pending"]
    kept = [task["id"] for task in tasks if task.get("status") not in ("pending", *FINAL_STATES)]
    outcomes = {}
    end = time.monotonic() + CANCEL_WITHIN_S

    def cancel(task_id):
        try:
            outcomes[task_id] = _cancel_if_queued(client, task_id, end)
        except Exception as error:
            system.warning("[pelk] 取消任务 %s 没有成功：%s", task_id, error)

    senders = [threading.Thread(target=cancel, args=(task_id,), daemon=True) for task_id in queued]
    for sender in senders:
        sender.start()
    for sender in senders:
        sender.join(max(0.0, end - time.monotonic()))
    failed = [task_id for task_id in queued if task_id not in outcomes]
    started = [task_id for task_id in queued if outcomes.get(task_id) == "started"]
    lines = [*opening,
             *(CANCELLED_QUEUED.format(number=numbers[task_id]) for task_id in queued
               if outcomes.get(task_id) == "cancelled"),
             *(KEPT_RUNNING.format(number=numbers[task_id]) for task_id in [*kept, *started])]
    for line in lines:
        system.info("[pelk] %s", line)
    if failed:
        text = f"{len(failed)} 个任务没能取消，可能仍会扣费，请到网页工作台查看"
        system.warning("[pelk] %s：%s", text, "、".join(failed))
        lines.append(text)
    if lines:
        _show(node, "\n".join(lines))


def _cancel_if_queued(client, task_id, deadline):
    """Cancels a task last seen queued, unless the service says it has started since: seen up
    to a poll interval ago, it may be running by now, paid for, and a cancel would only throw
    its result away. Returns "cancelled", "started" or "ended" (failed or cancelled already,
    so refunded). When the service cannot say within half of what is left, the task counts
    as queued still, and the other half is the cancel's."""
    try:
        look_until = time.monotonic() + (deadline - time.monotonic()) / 2
        status = client.task(task_id, deadline=look_until)["task"]["status"]
    except Exception as error:
        system.warning("[pelk] 取消前没能再看一眼任务 %s：%s", task_id, error)
        status = "pending"
    if status in ("failed", "cancelled"):
        return "ended"
    if status != "pending":
        return "started"
    client.cancel(task_id)
    return "cancelled"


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
    system, no longer than a file system allows (shortened before the extension), and "-2",
    "-3" before the extension when this run has saved that name already. `taken` holds the
    names saved so far, folded, as some file systems ignore case. On Windows the name is also
    one that Windows keeps as given, and the whole path stays within its limit."""
    base = re.split(r"[\\/]", name)[-1]
    prefix = _UNSAFE_IN_NAME.sub("_", task_id.replace("..", "_"))
    stem, extension = os.path.splitext(system.windows_name(f"{prefix}_{_UNSAFE_IN_NAME.sub('_', base)}"))
    if len(extension.encode("utf-8")) > 16:
        stem, extension = stem + extension, ""
    room = system.name_room(_output_folder())
    stem = _fitted(stem, MAX_NAME_BYTES - len(extension.encode("utf-8")),
                   None if room is None else room - _SUFFIX_ROOM - _utf16_length(extension))
    candidate, number = system.windows_name(stem + extension), 1
    while candidate.casefold() in taken:
        number += 1
        candidate = system.windows_name(f"{stem}-{number}{extension}")
    taken.add(candidate.casefold())
    return candidate


def _fitted(text, byte_limit, unit_limit=None):
    """`text` cut at a character's edge to at most `byte_limit` bytes of UTF-8 and, when
    given, `unit_limit` UTF-16 code units (what Windows counts in a path), keeping at least
    one character."""
    text = text.encode("utf-8")[:byte_limit].decode("utf-8", errors="ignore")
    if unit_limit is not None:
        text = text.encode("utf-16-le")[:2 * max(1, unit_limit)].decode("utf-16-le", errors="ignore")
    return text


def _utf16_length(text):
    return len(text.encode("utf-16-le")) // 2


def _output_folder():
    return Path(folder_paths.get_output_directory()) / "pelk"


def _journal():
    """The journal of paid tasks in ComfyUI's user folder (none in a ComfyUI without one).
    The temporary files that a run killed while saving left in it and beside the results go."""
    book = journal.Journal(config.state_folder())
    for folder in (_output_folder(), book.folder):
        if folder is not None:
            system.sweep_temporaries(folder, LEFTOVER_AGE_S)
    return book


def _save(file_name, data):
    """Writes a result under the output folder; a failed write never leaves half an image
    under the result's name."""
    folder = _output_folder()
    path = folder / file_name
    try:
        folder.mkdir(parents=True, exist_ok=True)
        system.write_atomic(path, data)
    except OSError as error:
        raise PelkError(f"保存 {path} 失败：{error.strerror or error}") from None
    return str(path)


class _Image:
    """One image of the batch on its way: its bytes as sent, the hash of its work, its
    journal entry, then its task and at last its saved results."""

    def __init__(self, number, file_name, png, work):
        self.number = number
        self.file_name = file_name
        self.png = png
        self.work = work
        self.entry = None
        self.task = None
        self.saved = []  # (path, (width, height)) of each saved result
        self.note = None

    def attempt(self):
        """How many earlier tasks of this work ended without a result."""
        return (self.entry or {}).get("attempt", 0)


def _plan(client, run, book, image):
    """Looks the image's work up in the journal: a result saved and unchanged is reused,
    a task still alive or done is resumed, anything else is left to be submitted."""
    entry = image.entry = book.entry(image.work)
    if entry is None or entry["state"] not in (journal.SUBMITTED, journal.DOWNLOADED):
        return
    if entry["state"] == journal.DOWNLOADED:
        saved = _stoppable(_unchanged, entry.get("saved"))
        if saved:
            image.saved = saved
            image.note = f"第 {image.number} 张用上了之前已付费下载的结果，没有再发请求"
            return
    try:
        task = run.retrying(functools.partial(_query, client, entry["task"]), run.still_running)["task"]
    except PelkError as error:
        if error.status != 404:
            raise
        task = {"status": "cancelled"}  # the service no longer knows it
    if task["status"] in ("failed", "cancelled"):
        image.entry = _ended(image)
        book.record({image.work: image.entry})
        return
    image.task = task
    image.note = f"第 {image.number} 张续上了之前已付费的任务 {task['id']}，没有重复扣费"


def _unchanged(saved):
    """(path, size) of each recorded result when every one is still there, byte for byte: a
    regular file in the output folder's pelk that opens as an image. Anything that can write
    the user folder can edit the journal, so an entry never makes the node return another file."""
    folder = _output_folder().resolve()
    found = []
    for item in saved:
        try:
            path = Path(item["path"]).resolve()
            if path.parent != folder:
                return None
            data = system.read_regular(path, MAX_RESULT_BYTES)
            if _sha256(data) != item["sha256"]:
                return None
            found.append((item["path"], imaging.checked_size(data)))
        except (OSError, RuntimeError, PelkError):
            # RuntimeError: a loop of links, before Python 3.13.
            return None
    return found


def _ended(image):
    """The entry of a work whose task ended without a result: the next submission is a new
    attempt, under an idempotency key of its own."""
    return {"state": journal.ENDED, "attempt": image.attempt() + 1}


def _idempotency_key(images):
    """The same images with the same options in the same attempt give the same key."""
    parts = [f"{image.work}:{image.attempt()}" for image in images]
    return hashlib.sha256(",".join(parts).encode("ascii")).hexdigest()


def _submit(client, run, book, images, values, progress, node):
    """Submits the images and records their tasks in the journal. A submission whose
    answer was lost after the whole upload went out may have been charged: a service known
    to honour the idempotency key is asked again (it answers with the same tasks), and
    otherwise the outcome is recorded as unknown and the user told to look first."""
    submission = _Submission(client, book, images, values, node)
    progress.uploading(sum(len(image.png) for image in images))
    try:
        answer = submission.send(progress)
    except TransientError as error:
        if not (submission.request_sent and error.status is None):
            raise
        submission.record_unknown()
        if not book.honours_idempotency(submission.service):
            raise submission.lost(error) from None
        system.warning("[pelk] 提交的回答没收到（%s），用同一个幂等键再问一次", error)
        try:
            answer = run.retrying(lambda _deadline: submission.send(progress), lambda failure: failure)
        except PelkError as failure:
            raise submission.lost(failure) from None
    submission.record(answer, submission.honours_idempotency)


class _Submission:
    """One batch's submission. Each request of it is sent on a worker thread while the node's
    thread waits on it, showing the upload's progress and looking at the stop.

    A stop while the request is still being sent resets its connection, so the service never
    gets the whole of it. Once all of it is out the service may charge it at any moment, and
    only its answer tells which tasks it made: the stop then goes on to ComfyUI at once and
    the worker stays to read the answer (within the submit time-out), records the tasks in
    the journal and cancels those still queued, as any stop does, and the node says so."""

    def __init__(self, client, book, images, values, node):
        self.client = client
        self.book = book
        self.images = images
        self.values = values
        self.node = node
        self.key = _idempotency_key(images)
        self.service = hashlib.sha256(client.base_url.encode("utf-8")).hexdigest()
        self.request_sent = False
        self.honours_idempotency = False

    def send(self, progress):
        """The answer to one request of the submission, sent on a worker thread."""
        request = _SubmitRequest(self)
        request.start()
        shown = 0
        try:
            while True:
                _stop_if_asked()
                progress.sent(request.sent - shown)
                shown = request.sent
                if not request.is_alive():
                    break
                request.join(STOP_CHECK_S)
        except comfy.model_management.InterruptProcessingException:
            request.abandon()
            raise
        self.request_sent = request.client.request_sent
        self.honours_idempotency = request.client.honours_idempotency
        if request.error is not None:
            raise request.error
        return request.answer

    def record(self, answer, honours_idempotency):
        for image, task in zip(self.images, answer["items"]):
            image.task = task
        self.book.record({image.work: {"state": journal.SUBMITTED, "task": image.task["id"],
                                       "attempt": image.attempt()} for image in self.images})
        self.book.idempotency_seen(self.service, honours_idempotency)

    def record_unknown(self):
        self.book.record({image.work: {"state": journal.UNKNOWN, "attempt": image.attempt()}
                          for image in self.images})

    def lost(self, error):
        system.warning("[pelk] %s（%s）", LOST_SUBMISSION, error)
        return PelkError(LOST_SUBMISSION)

    def after_stop(self, sender, answer, error):
        """Settles a request that the user's stop left to its worker, once it has ended."""
        if answer is not None:
            self.record(answer, sender.honours_idempotency)
            numbers = {image.task["id"]: image.number for image in self.images}
            _cancel(self.client.without_stop(), answer["items"], numbers, self.node, [SUBMITTED_BEFORE_STOP])
        elif sender.request_sent and isinstance(error, TransientError) and error.status is None:
            self.record_unknown()
            _show(self.node, str(self.lost(error)))
        elif sender.request_sent:
            # The service refused it, or answered in a way that names no tasks.
            system.warning("[pelk] %s", error)
            _show(self.node, str(error))


class _SubmitRequest(threading.Thread):
    """One request of a submission on a worker thread. Abandoned by the user's stop, it is
    reset while still being sent; otherwise it runs on and then settles what it brought
    (see _Submission.after_stop)."""

    def __init__(self, submission):
        super().__init__(name="pelk-submit", daemon=True)
        self.submission = submission
        self.client = submission.client.stopped_while_sending(self._reset_if_abandoned)
        self.sent = 0  # bytes handed to the socket so far
        self.answer = self.error = None
        self._lock = threading.Lock()
        self._ended = False
        self._abandoned = threading.Event()

    def run(self):
        submission = self.submission
        files = [(image.file_name, image.png) for image in submission.images]
        try:
            answer = self.client.submit(files, *submission.values, idempotency_key=submission.key,
                                        on_sent=self._count)
            error = None
        except Exception as failure:
            answer, error = None, failure
        with self._lock:
            self.answer, self.error, self._ended = answer, error, True
            abandoned = self._abandoned.is_set()
        if abandoned:
            self._settle()

    def abandon(self):
        """Called on the node's thread when the user pressed stop."""
        with self._lock:
            self._abandoned.set()
            ended = self._ended
        if ended:
            threading.Thread(target=self._settle, name="pelk-submit", daemon=True).start()

    def _settle(self):
        self.submission.after_stop(self.client, self.answer, self.error)

    def _count(self, count):
        self.sent += count

    def _reset_if_abandoned(self):
        if self._abandoned.is_set():
            raise comfy.model_management.InterruptProcessingException()


def _fetch(client, run, book, image, progress, taken, memory):
    """Downloads and saves every output of the image's finished task, then records them."""
    # Only the paths are kept: an 8K result is read back from its file when it is decoded,
    # one at a time, instead of every result's bytes staying in memory.
    saved, digests = [], []
    for output in _outputs(image.task):
        download = functools.partial(_download, client, output["url"], progress, memory)
        data = run.retrying(download, _download_failed)
        size = _stoppable(imaging.checked_size, data)
        saved.append((_stoppable(_save, _file_name(image.task["id"], output["name"], taken), data), size))
        digests.append(_stoppable(_sha256, data))
        del data
    image.saved = saved
    book.record({image.work: {
        "state": journal.DOWNLOADED, "task": image.task["id"], "attempt": image.attempt(),
        "saved": [{"path": path, "sha256": digest} for (path, _), digest in zip(saved, digests)],
    }})


def _download(client, url, progress, memory, deadline):
    def received(piece, total):
        memory.heard(piece)
        progress.received(piece, total)

    return client.download(url, deadline=deadline, on_received=received)


def _collect(client, run, book, images, progress, memory):
    """Saves the results of every image whose task finished, even after another failed;
    then raises one error naming each image that failed and where the others were saved."""
    failures, taken = [], set()
    fetching = [image for image in images if image.task is not None]
    for index, image in enumerate(fetching):
        progress.downloading(index, len(fetching))
        try:
            _fetch(client, run, book, image, progress, taken, memory)
        except PelkError as error:
            if image.task["status"] in ("failed", "cancelled"):
                book.record({image.work: _ended(image)})
            failures.append((image.number, error))
    if not failures:
        return
    if len(failures) == len(images) and len({str(error) for _, error in failures}) == 1:
        raise failures[0][1]
    told = "；".join(f"第 {number} 张：{error}" for number, error in failures)
    others = len(images) - len(failures)
    if others:
        raise PelkError(f"{told}。其余 {others} 张的结果已保存到 {_output_folder()}")
    raise PelkError(told)


class _BatchMemory:
    """The memory of the IMAGE batch a run gives back, made ready while its results download.
    A new 8K batch takes a quarter of a gigabyte, and the system hands out its pages only as
    they are first written, which took as long as decoding the result itself. The first piece
    of the first PNG result tells the size, so the batch is made on a thread of its own while
    the downloads go on, and the places that results are decoded into are written once, so the
    decoding finds them ready. The places of a repeated image are left to the copies made after
    the decoding, when its temporary memory is gone again, so the peak stays where it was.
    `layout` is how many results the batch will hold (0: none is wanted) and which of them are
    decoded (see _results_layout)."""

    def __init__(self, layout):
        self.count, self._decoded = layout
        self._heard = self.count == 0
        self._worker = None
        self._made = []

    def heard(self, piece):
        """Hears each downloaded piece; only the first one of the run counts."""
        if self._heard:
            return
        self._heard = True
        size = imaging.png_size(piece)
        if size is not None:
            width, height = size
            self._worker = threading.Thread(target=self._make, args=((self.count, height, width, 3),),
                                            name="pelk-batch", daemon=True)
            self._worker.start()

    def _make(self, shape):
        batch = torch.empty(shape, dtype=torch.float32)
        for index in self._decoded:
            batch[index].fill_(0)
        self._made.append(batch)

    def batch(self, count, height, width):
        """The batch made ready, when it has this shape; otherwise a new one."""
        shape = (count, height, width, 3)
        if self._worker is not None:
            _joined(self._worker)
            if self._made and tuple(self._made[0].shape) == shape:
                return self._made.pop()
        return torch.empty(shape, dtype=torch.float32)


def _results_layout(positions):
    """How many results the batch of these positions will hold (each position's saved results,
    or the outputs its task made), and the places of those that are decoded: the first place
    of each image's results, the others being copies of them."""
    count, decoded, seen = 0, [], set()
    for each in positions:
        results = len(each.saved or each.task.get("outputs") or [])
        if id(each) not in seen:
            seen.add(id(each))
            decoded += range(count, count + results)
        count += results
    return count, decoded


def _batch(images, memory):
    """One IMAGE batch of the saved results, each read from its file and decoded straight
    into place."""
    results = [result for image in images for result in image.saved]
    if len({size for _, size in results}) > 1:
        raise PelkError(
            "这批图的输出尺寸不一致（原图宽高比不同），没法合成一个批次。请把它们分开跑，或者只放一张进来"
        )
    width, height = results[0][1]
    batch = memory.batch(len(results), height, width)
    decoded = {}  # path -> where it was decoded, for a result that stands at several positions
    for index, (path, _) in enumerate(results):
        if path in decoded:
            batch[index] = batch[decoded[path]]
        else:
            _stoppable(_decode_file, path, batch[index].numpy())
            decoded[path] = index
    return batch


def _decode_file(path, out):
    try:
        data = Path(path).read_bytes()
    except OSError as error:
        raise PelkError(f"读不回刚保存的结果 {path}：{error.strerror or error}") from None
    imaging.decode_into(data, out)


def _without_image():
    """The image output when results are not read back: a blocker that keeps the nodes
    downstream from running (a SaveImage would save a black pixel), or, in a ComfyUI
    without blockers, a 1 x 1 black placeholder."""
    if ExecutionBlocker is not None:
        return ExecutionBlocker(None)
    return torch.zeros((1, 1, 1, 3), dtype=torch.float32)


class PelkUpscale:
    DESCRIPTION = "把图片交给 pelk.ai 的远端算力做高清放大，最高 8K。消耗 pelk.ai 账号里的积分。"
    CATEGORY = "pelk"
    FUNCTION = "upscale"
    RETURN_TYPES = ("IMAGE", "STRING")
    RETURN_NAMES = ("image", "saved_paths")
    OUTPUT_TOOLTIPS = (
        "放大后的图片（关掉 return_image 时不输出，下游节点不运行）",
        "保存下来的文件路径，一行一个，在 ComfyUI 输出目录的 pelk 文件夹里",
    )
    # Saving the results is what the node is for, so it may end a workflow on its own
    # (ComfyUI runs only prompts that hold an output node); the results are shown on it.
    OUTPUT_NODE = True

    @classmethod
    def INPUT_TYPES(cls):
        return {
            "required": {
                "image": ("IMAGE", {"tooltip": "要放大的图片，一次最多 3 张"}),
                "enhance_type": _choice("enhance_types", None, "增强方式"),
                "quality": _choice("qualities", "标准", "质量：精细更慢，积分也更多"),
                "output_size": _choice("output_sizes", "4K", "输出尺寸，指短边的像素，长边按原图比例"),
                "return_image": (
                    "BOOLEAN",
                    {
                        "default": True,
                        "tooltip": "关掉就只保存文件、不把结果读回工作流。一张 8K 图在内存里约 400MB，只想要成品文件时关掉更省内存。",
                    },
                ),
            },
            "hidden": {"unique_id": "UNIQUE_ID"},
        }

    # A list of batches (a rebatched input) comes in one call, so that one progress bar and
    # one time limit cover all of it; each batch is its own submission.
    INPUT_IS_LIST = True
    OUTPUT_IS_LIST = (True, True)

    def upscale(self, image, enhance_type, quality, output_size, return_image, unique_id=None):
        inputs = [_listed(value) for value in (image, enhance_type, quality, output_size, return_image)]
        batches = max(len(values) for values in inputs)
        node = _listed(unique_id)[0]
        client, settings = _client()
        run = _Run(settings)
        progress = _Progress()
        # As ComfyUI does for shorter lists, the last value stands for the rest.
        arguments = [[values[min(index, len(values) - 1)] for values in inputs] for index in range(batches)]
        results, saved, previews, texts = [], [], [], []
        with contextlib.closing(_encoded_ahead(settings, arguments)) as encoded:
            for index, batch in enumerate(encoded):
                progress.part(index, batches)
                result, paths, notes = _upscale_batch(client, settings, run, progress, node, batch, *arguments[index])
                results.append(result)
                saved.append("\n".join(paths))
                previews += [{"filename": Path(path).name, "subfolder": "pelk", "type": "output"} for path in paths]
                texts += [*notes, *paths]
        progress.finish()
        return {"ui": {"images": previews, "text": ["\n".join(texts)]}, "result": (results, saved)}


def _listed(value):
    return value if isinstance(value, list) else [value]


def _values(enhance_type, quality, output_size):
    """The service's values of the three options' labels."""
    return (
        options.value_of("enhance_types", enhance_type),
        options.value_of("qualities", quality),
        options.value_of("output_sizes", output_size),
    )


def _encoded(settings, image, enhance_type, quality, output_size, _return_image):
    """One IMAGE batch as PNG: the service's values of its options; each distinct image once,
    with the hash of its work; the image standing at each position of the batch; and the
    notes on repeats. An image repeated in the
    batch (a RepeatImageBatch, say) is the same work: it is sent and paid for once, and its
    result stands at every position it held."""
    values = _values(enhance_type, quality, output_size)
    count = image.shape[0]
    if count > MAX_BATCH:
        raise PelkError(f"一次最多 {MAX_BATCH} 张，这批有 {count} 张，请分批跑")
    positions, images, notes = [], {}, []
    for i in range(count):
        # The work is named by the pixels, so a repeat is known before it is encoded again.
        pixels = _tensor_to_uint8(image[i])
        work = journal.work_hash(pixels, values, settings["base_url"], settings["api_key"])
        if work in images:
            notes.append(f"第 {i + 1} 张与第 {images[work].number} 张相同，只发送一次、只付一次费")
        else:
            images[work] = _Image(i + 1, f"comfyui_{i + 1}.png", imaging.array_to_png(pixels), work)
        positions.append(images[work])
    return values, list(images.values()), positions, notes


def _encoded_ahead(settings, arguments):
    """The encoded images (see _encoded) of each batch's arguments, in turn. Each batch is
    encoded on a worker thread, the next one while the caller sends and fetches the one
    before, which leaves the processor all but idle; so of a run of several batches only the
    first one's encoding adds to its time.

    The worker never looks at the stop: in ComfyUI looking at it clears it, and the run's own
    thread must see it. That thread looks while it waits for a batch, so a stop during the
    encoding ends the run at once; the encoding then runs to its end unused."""
    worker = concurrent.futures.ThreadPoolExecutor(max_workers=1, thread_name_prefix="pelk-encode")
    try:
        coming = worker.submit(_encoded, settings, *arguments[0])
        for index in range(len(arguments)):
            images = _awaited(coming)
            if index + 1 < len(arguments):
                coming = worker.submit(_encoded, settings, *arguments[index + 1])
            yield images
    finally:
        worker.shutdown(wait=False, cancel_futures=True)


def _awaited(future):
    """The future's result, looking at the stop every STOP_CHECK_S while it is not there."""
    while True:
        try:
            return future.result(timeout=STOP_CHECK_S)
        except concurrent.futures.TimeoutError:
            _stop_if_asked()


def _upscale_batch(client, settings, run, progress, node, encoded, _image, _enhance_type, quality, output_size,
                   return_image):
    """Upscales one IMAGE batch, encoded (see _encoded); returns the image output, the saved
    paths and the notes to show."""
    values, images, positions, notes = encoded
    book = _journal()
    # A stop pressed while the images were being encoded must not lead to a charge.
    _stop_if_asked()
    for each in images:
        _plan(client, run, book, each)
    fresh = [each for each in images if each.task is None and not each.saved]
    if fresh:
        system.info("[pelk] 提交 %d 张 · %s · %s · 当前积分 %s", len(fresh), output_size, quality, settings["balance"])
        _submit(client, run, book, fresh, values, progress, node)
    for each in images:
        each.png = None  # sent; an input of 4096² can take tens of megabytes as PNG
    notes = [each.note for each in images if each.note] + notes
    for note in notes:
        system.info("[pelk] %s", note)
    waiting = [each for each in images if each.task is not None]
    numbers = {each.task["id"]: each.number for each in waiting}
    for each, task in zip(waiting, _wait(client, run, [each.task for each in waiting], progress, numbers, node)):
        each.task = task
    memory = _BatchMemory(_results_layout(positions) if return_image else (0, []))
    _collect(client, run, book, images, progress, memory)
    _stop_if_asked()
    # Each file once, as saved: the image output repeats a result for each position it
    # stands at, but a path listed twice would read as two files.
    paths = [path for each in images for path, _ in each.saved]
    system.info("[pelk] 完成 %d 个产物 → %s", len(paths), _output_folder())
    if book.write_failed:
        notes.append(UNRECORDED)
    # Decoding an 8K result takes about 400 MB; without return_image the files are all there is.
    return (_batch(positions, memory) if return_image else _without_image()), paths, notes


class PelkCredits:
    DESCRIPTION = "查询 pelk.ai 账号的积分余额，顺便验证接入密钥是否可用。"
    CATEGORY = "pelk"
    FUNCTION = "check"
    RETURN_TYPES = ("STRING",)
    RETURN_NAMES = ("balance",)
    OUTPUT_TOOLTIPS = ("当前积分余额",)
    # Queued on its own it shows the balance on the node.
    OUTPUT_NODE = True

    @classmethod
    def INPUT_TYPES(cls):
        return {
            "required": {},
            "optional": {
                "after": ("*", {"tooltip": "可选：接上放大节点的任意输出，就在它扣费之后再查余额"}),
            },
        }

    @classmethod
    def VALIDATE_INPUTS(cls, input_types=None):
        # Whatever is linked to "after" only orders this node behind it.
        return True

    @classmethod
    def IS_CHANGED(cls, **_inputs):
        # NaN never equals an earlier value, so ComfyUI runs this node on every queue
        # instead of reusing a cached balance.
        return float("nan")

    def check(self, after=None):
        balance = str(_client()[1]["balance"])
        system.info("[pelk] 当前积分 %s", balance)
        return {"ui": {"text": [balance]}, "result": (balance,)}


def _choice(kind, preferred, tooltip):
    """A drop-down of the kind's labels, read from local data only; ComfyUI's check of a
    queued value also accepts a label the service has since renamed or retired."""
    choices = options.Choices(kind)
    shown = list(choices)  # `in` on the choices also finds labels that are no longer shown
    return (choices, {"default": preferred if preferred in shown else shown[0], "tooltip": tooltip})


_warn_about_other_copies()

NODE_CLASS_MAPPINGS = {
    "PelkUpscale": PelkUpscale,
    "PelkCredits": PelkCredits,
}

NODE_DISPLAY_NAME_MAPPINGS = {
    "PelkUpscale": "pelk 高清放大（远端）",
    "PelkCredits": "pelk 积分余额",
}
