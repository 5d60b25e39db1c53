"""Remote upscaling tasks: submission, their states over time, cancellation and the outputs.

A task is "pending" for `pending_seconds` after it was submitted, then "running" for
`running_seconds`, then "done" (or "failed" when the flags say so); while running it reports
its "progress" in percent. No thread drives it: its
state is worked out from the clock whenever someone looks. Credits are taken at submission
and given back when a task fails or is cancelled while still pending; a task cancelled while
running keeps them, as the work has been done. The image is upscaled when its output is first
downloaded, and the result is kept for later downloads. With `prepared_results` the service
does not upscale at all: every task gets a photo-like result of its output size, made the first
time that size is asked for, so a client can be timed without the service's own work.

A submission may carry an Idempotency-Key header. The service remembers it for a day, per
API key, so a client that never got the answer to a submission can send it again without
paying twice: the repeat answers the tasks the first one created, as they are now.
"""

import io
import re
import secrets
import threading
import time
from dataclasses import dataclass, field, replace

from PIL import Image, ImageChops

from . import catalog
from .config import Config
from .errors import ServiceError
from .multipart import Part
from .store import Store
from .web import Request, Response, json_response

MAX_FILES = 3
# Bounds on what one image may cost the service to decode and to produce.
MAX_SOURCE_PIXELS = 64_000_000
MAX_OUTPUT_SIDE = 16_384

FINAL_STATES = ("done", "failed", "cancelled")
IDEMPOTENCY_HEADER = "Idempotency-Key"
MAX_IDEMPOTENCY_KEY = 200
IDEMPOTENCY_SECONDS = 24 * 60 * 60
_OUTPUT_NUMBER = re.compile(r"[1-9][0-9]{0,2}")


@dataclass
class Task:
    id: str
    key: str
    name: str  # the uploaded file name, as received; only ever shown, never a path
    enhance_type: str
    quality: str
    output_size: int
    credits: int
    submitted_at: float
    failure: str | None  # the error sentence it will fail with, or None
    source: bytes
    cancelled: bool = False
    refunded: bool = False
    output: bytes | None = None
    work: threading.Lock = field(default_factory=threading.Lock)


class TaskBoard:
    """Every task of the service, shared by the request threads. The board's lock guards the
    states and refunds; a task's own lock guards its upscaling, which runs outside the board's."""

    def __init__(self, store: Store, config: Config):
        self._lock = threading.Lock()
        self._store = store
        self._config = config
        self._tasks: dict[str, Task] = {}
        self._received = 0
        # (API key, Idempotency-Key) -> when it was first submitted and the ids of its tasks.
        self._submissions: dict[tuple[str, str], tuple[float, list[str]]] = {}
        self._prepared = PreparedResults()

    def submit(self, key: str | None, form: "Submission",
               idempotency_key: str | None) -> tuple[list[dict], int]:
        """Charges the key and queues one task per image; the tasks' views and the balance left.
        A repeat of a remembered Idempotency-Key charges nothing and answers the tasks it made."""
        with self._lock:
            now = time.monotonic()
            self._settle_all(key, now)
            earlier = self._earlier_submission(key, idempotency_key, now)
            if earlier is not None:
                views = [self._view(self._tasks[task_id], now) for task_id in earlier]
                return views, self._store.balance(key)
            balance = self._store.charge(key, form.price * len(form.images))
            tasks = []
            for name, source in form.images:
                self._received += 1
                failure = self._config.fail_task.get(self._received, self._config.fail_tasks)
                task = Task(id="t_" + secrets.token_hex(8), key=key, name=name,
                            enhance_type=form.enhance_type, quality=form.quality,
                            output_size=form.output_size, credits=form.price, submitted_at=now,
                            failure=failure, source=source)
                self._tasks[task.id] = task
                tasks.append(task)
            if idempotency_key is not None:
                self._submissions[key, idempotency_key] = (now, [task.id for task in tasks])
            return [self._view(task, now) for task in tasks], balance

    def _earlier_submission(self, key: str | None, idempotency_key: str | None,
                            now: float) -> list[str] | None:
        """The task ids of the key's submission with this Idempotency-Key, while it is remembered."""
        if idempotency_key is None:
            return None
        remembered = self._submissions.get((key, idempotency_key))
        if remembered is None or now - remembered[0] >= IDEMPOTENCY_SECONDS:
            return None
        return remembered[1]

    def show(self, key: str | None, task_id: str) -> dict:
        with self._lock:
            task = self._find(key, task_id)
            return self._view(task, time.monotonic())

    def cancel(self, key: str | None, task_id: str) -> dict:
        """Cancels a task that has not ended yet; an ended task is answered unchanged."""
        with self._lock:
            task = self._find(key, task_id)
            now = time.monotonic()
            state = self._settle(task, now)
            if state not in FINAL_STATES:
                task.cancelled = True
                if state == "pending":
                    self._refund(task)
            return self._view(task, now)

    def output(self, key: str | None, task_id: str, number: str) -> bytes:
        """The PNG bytes of a done task's output `number` (from 1)."""
        with self._lock:
            task = self._find(key, task_id)
            view = self._view(task, time.monotonic())
        if view["status"] not in FINAL_STATES:
            raise ServiceError(409, "任务还在处理中，产物还不能下载", "output_not_ready")
        outputs = view["outputs"]
        if not (_OUTPUT_NUMBER.fullmatch(number) and int(number) <= len(outputs)):
            raise ServiceError(404, "这个任务没有这个产物", "output_not_found")
        with task.work:
            if task.output is None:
                task.output = self._result(task)
                task.source = b""
            return task.output

    def _result(self, task: Task) -> bytes:
        if self._config.prepared_results:
            with Image.open(io.BytesIO(task.source)) as source:
                return self._prepared.of_size(scaled_size(source.size, task.output_size))
        return upscale(task.source, task.output_size)

    def settle(self, key: str | None) -> None:
        """Gives back the credits of the key's tasks that have failed by now."""
        with self._lock:
            self._settle_all(key, time.monotonic())

    def _settle_all(self, key: str | None, now: float) -> None:
        for task in self._tasks.values():
            if task.key == key:
                self._settle(task, now)

    def _settle(self, task: Task, now: float) -> str:
        """The task's state at `now`, after refunding it if it has just failed."""
        state = self._state(task, now)
        if state == "failed":
            self._refund(task)
        return state

    def _refund(self, task: Task) -> None:
        if not task.refunded:
            self._store.refund(task.key, task.credits)
            task.refunded = True

    def _state(self, task: Task, now: float) -> str:
        if task.cancelled:
            return "cancelled"
        elapsed = now - task.submitted_at
        if elapsed < self._config.pending_seconds:
            return "pending"
        if elapsed < self._config.pending_seconds + self._config.running_seconds:
            return "running"
        return "done" if task.failure is None else "failed"

    def _progress(self, task: Task, state: str, now: float) -> int:
        """How far the task has got, in percent: 0 while queued, then by its time running."""
        if state in FINAL_STATES:
            return 100
        if state == "pending":
            return 0
        running_for = now - task.submitted_at - self._config.pending_seconds
        return min(99, int(100 * running_for / self._config.running_seconds))

    def _find(self, key: str | None, task_id: str) -> Task:
        self._store.balance(key)  # refuses a missing or unknown key first
        task = self._tasks.get(task_id)
        # Another account's task reads as missing, so ids cannot be probed across accounts.
        if task is None or task.key != key:
            raise ServiceError(404, "找不到这个任务，可能已经过期，或不属于当前账号", "task_not_found")
        return task

    def _view(self, task: Task, now: float) -> dict:
        state = self._settle(task, now)
        outputs = []
        if state == "done" and not self._config.no_outputs:
            label = catalog.label("output_sizes", task.output_size)
            outputs.append({"url": f"/api/comfy/tasks/{task.id}/outputs/1",
                            "name": f"{_stem(task.name)}_{label}.png"})
        return {
            "id": task.id,
            "status": state,
            "progress": self._progress(task, state, now),
            "name": task.name,
            "enhance_type": task.enhance_type,
            "quality": task.quality,
            "output_size": task.output_size,
            "credits": task.credits,
            "refunded": task.refunded,
            "error": task.failure if state == "failed" else "",
            "outputs": outputs,
        }


@dataclass(frozen=True)
class Submission:
    """A checked submission form."""
    enhance_type: str
    quality: str
    output_size: int
    images: list[tuple[str, bytes]]  # (file name, bytes) in upload order

    @property
    def price(self) -> int:
        """Credits per image."""
        return catalog.PRICES[self.output_size][self.quality]


def read_submission(parts: list[Part]) -> Submission:
    fields = {}
    images = []
    for part in parts:
        if part.name == "files" and part.filename is not None:
            images.append((part.filename, part.data))
        elif part.filename is None:
            fields.setdefault(part.name, part)
    enhance_type = _choice(fields, "enhance_type", "enhance_types", "增强类型")
    quality = _choice(fields, "quality", "qualities", "质量")
    output_size = _choice(fields, "output_size", "output_sizes", "输出尺寸")
    if not images:
        raise ServiceError(400, "没有收到图片：请在表单的 files 字段里上传 1 到 3 张", "no_files")
    if len(images) > MAX_FILES:
        raise ServiceError(400, f"一次最多 {MAX_FILES} 张，这次收到了 {len(images)} 张，请分批提交",
                           "too_many_files")
    for number, (name, data) in enumerate(images, start=1):
        _check_image(number, name, data, output_size)
    return Submission(enhance_type, quality, output_size, images)


def _choice(fields: dict[str, Part], name: str, kind: str, what: str):
    part = fields.get(name)
    if part is None:
        raise ServiceError(400, f"表单缺少 {name} 字段（{what}）", "missing_field")
    text = part.text()
    for value in catalog.values(kind):
        if str(value) == text:
            return value
    raise ServiceError(400, f"不支持这个{what}：“{text}”，请刷新节点后重选", "invalid_option")


def _check_image(number: int, name: str, data: bytes, output_size: int) -> None:
    unreadable = ServiceError(400, f"第 {number} 张（{name}）不是能识别的图片，请换成 PNG 或 JPEG 再提交",
                              "invalid_image")
    try:
        with Image.open(io.BytesIO(data)) as image:
            size = image.size
            if size[0] * size[1] > MAX_SOURCE_PIXELS:
                raise ServiceError(400, f"第 {number} 张（{name}）有 {size[0]}×{size[1]} 像素，"
                                        f"超过了上限 {MAX_SOURCE_PIXELS // 1_000_000} 百万像素",
                                   "image_too_large")
            image.load()
    except ServiceError:
        raise
    # The bytes come from outside, and a broken file can make a decoder fail in many ways;
    # whichever way it fails, the upload is not an image the service can work on.
    except Exception:
        raise unreadable from None
    if max(scaled_size(size, output_size)) > MAX_OUTPUT_SIDE:
        raise ServiceError(400, f"第 {number} 张（{name}）太窄或太长：放大后的长边会超过 "
                                f"{MAX_OUTPUT_SIDE} 像素，请先裁切", "image_too_large")


def scaled_size(size: tuple[int, int], short_side: int) -> tuple[int, int]:
    """`size` scaled so that its short side is `short_side`, keeping the aspect ratio."""
    width, height = size
    if width <= height:
        return short_side, max(1, round(height * short_side / width))
    return max(1, round(width * short_side / height)), short_side


def upscale(source: bytes, short_side: int) -> bytes:
    """The image resized to the requested short side, as PNG; transparency is kept."""
    with Image.open(io.BytesIO(source)) as image:
        transparent = image.mode in ("RGBA", "LA", "PA") or "transparency" in image.info
        picture = image.convert("RGBA" if transparent else "RGB")
    result = picture.resize(scaled_size(picture.size, short_side), Image.Resampling.LANCZOS)
    out = io.BytesIO()
    result.save(out, "PNG", compress_level=3)
    return out.getvalue()


class PreparedResults:
    """One result PNG per output size, made the first time that size is asked for and served
    to every later task of that size."""

    def __init__(self):
        self._lock = threading.Lock()
        self._made: dict[tuple[int, int], bytes] = {}

    def of_size(self, size: tuple[int, int]) -> bytes:
        # Made under the lock, so tasks asking for the same size at once make it once.
        with self._lock:
            if size not in self._made:
                self._made[size] = photo_like_png(size)
            return self._made[size]


def photo_like_png(size: tuple[int, int]) -> bytes:
    """An RGB PNG of `size` that compresses about as an upscaled photograph does: smooth
    gradients under a fine grain (a flat colour would be next to nothing to send and decode)."""
    down = Image.linear_gradient("L").resize(size)
    across = down.transpose(Image.Transpose.TRANSPOSE).resize(size)
    grain = Image.effect_noise(size, 8)
    channels = [ImageChops.add(channel, grain, offset=-128)
                for channel in (down, across, ImageChops.multiply(down, across))]
    out = io.BytesIO()
    Image.merge("RGB", channels).save(out, "PNG", compress_level=3)
    return out.getvalue()


def _stem(file_name: str) -> str:
    """A tidy base for the output's name: the final component of the uploaded name without
    its extension, with anything but letters, digits, "-" and "_" replaced."""
    base = re.split(r"[/\\]", file_name)[-1]
    stem = base.rpartition(".")[0] or base
    tidy = "".join(char if char.isalnum() or char in "-_" else "_" for char in stem)[:64]
    return tidy or "image"


def submit(service, request: Request) -> Response:
    key = request.headers.get("X-API-Key")
    service.store.balance(key)  # a missing or unknown key is refused before the upload is read
    idempotency_key = _idempotency_key(service.config, request)
    form = read_submission(request.multipart_parts())
    items, balance = service.tasks.submit(key, form, idempotency_key)
    # The echo is how a client learns that a repeat of this submission will not be charged.
    echo = () if idempotency_key is None else ((IDEMPOTENCY_HEADER, idempotency_key),)
    return replace(json_response({"items": items, "balance": balance}), headers=echo)


def _idempotency_key(config: Config, request: Request) -> str | None:
    """The submission's Idempotency-Key; None when it has none, or when the service is to act
    as one that does not know the header."""
    value = request.headers.get(IDEMPOTENCY_HEADER)
    if value is None or config.ignore_idempotency:
        return None
    if not (1 <= len(value) <= MAX_IDEMPOTENCY_KEY and all(" " <= char <= "~" for char in value)):
        raise ServiceError(400, f"请求头 {IDEMPOTENCY_HEADER} 应当是 1 到 {MAX_IDEMPOTENCY_KEY} 个"
                                "可打印的 ASCII 字符", "invalid_idempotency_key")
    return value


def show(service, request: Request, task_id: str) -> Response:
    return json_response({"task": service.tasks.show(request.headers.get("X-API-Key"), task_id)})


def cancel(service, request: Request, task_id: str) -> Response:
    key = request.headers.get("X-API-Key")
    task = service.tasks.cancel(key, task_id)
    return json_response({"task": task, "balance": service.store.balance(key)})


def download(service, request: Request, task_id: str, number: str) -> Response:
    png = service.tasks.output(request.headers.get("X-API-Key"), task_id, number)
    return Response(200, "image/png", png)
