"""A stop lands within half a second in every phase of a run, against the stand-in service
made slow in that phase; the remote tasks are still cancelled, and nothing is charged for an
upload that was stopped."""

import logging
import threading
import time

import pytest
import torch

from runs import batch, cancels_sent, entries, upscale

LANDS_WITHIN_S = 0.5


def balance(running):
    return running.call("GET", "/api/comfy/me", "pk_test")["balance"]


class User:
    """Presses stop once, when `moment(value)` says so for a progress figure, or after
    `delay` seconds from the first figure; remembers when."""

    def __init__(self, comfy_ui, moment=None, delay=None):
        self.comfy_ui = comfy_ui
        self.moment = moment
        self.delay = delay
        self.pressed = None

    def __call__(self, bar, value):
        if self.pressed is not None:
            return
        if self.delay is not None:
            self.delay, delay = None, self.delay
            threading.Timer(delay, self.press).start()
        elif self.moment(value):
            self.press()

    def press(self):
        if self.pressed is None:
            self.pressed = time.monotonic()
            self.comfy_ui.model_management.interrupted = True

    def landed_after(self, run):
        with pytest.raises(self.comfy_ui.model_management.InterruptProcessingException):
            run()
        return time.monotonic() - self.pressed


def states(comfy_ui):
    """The state of each work in the journal."""
    return [entry["state"] for entry in entries(comfy_ui).values()]


def node_texts(comfy_ui):
    """What the plugin told the node after its run ended."""
    return [data["text"] for event, data in comfy_ui.server.sent if event == "pelk.text" and data["node"] == "7"]


def noise(height, width):
    """An image PNG cannot shrink: an upload of about height * width * 3 bytes."""
    return torch.rand(1, height, width, 3, generator=torch.Generator().manual_seed(7))


def test_a_stop_during_the_upload_lands_at_once_and_charges_nothing(pelk, service, comfy_ui, on_progress):
    # About 4.5 MB at 1 MB/s: the upload would take four seconds or more.
    running = service("--throttle", "1000000")
    user = User(comfy_ui, moment=lambda value: value >= 1)
    on_progress(user)

    assert user.landed_after(lambda: upscale(pelk, noise(1200, 1250))) < LANDS_WITHIN_S
    assert balance(running) == 100
    assert [path for method, path in running.requests() if method == "POST"] == []


def test_a_stop_once_the_upload_is_handed_to_the_system_costs_nothing_and_is_not_called_lost(
    pelk, service, comfy_ui, on_progress, caplog
):
    # About 700 kB: all of it fits in the system's send buffer at once, but the service takes
    # it in over two seconds. The service gets all of it whatever the plugin does then, so
    # the answer is read after the stop and the queued task cancelled.
    running = service("--throttle", "300000", "--pending-seconds", "5")
    user = User(comfy_ui, moment=lambda value: value >= pelk.nodes._Progress.UPLOAD_END)
    on_progress(user)

    assert user.landed_after(lambda: upscale(pelk, noise(400, 580))) < LANDS_WITHIN_S
    cancels_sent()

    assert balance(running) == 100
    assert states(comfy_ui) == ["submitted"]
    assert not any("上传可能已被接收" in message for message in caplog.messages)


@pytest.mark.parametrize("return_image", [True, False], ids=["into-the-workflow", "files-only"])
def test_a_stop_during_the_download_lands_at_once(pelk, service, comfy_ui, on_progress, return_image):
    # A small upload, a result of a megabyte or more at 200 kB/s.
    service("--throttle", "200000", "--pending-seconds", "0", "--running-seconds", "0")
    user = User(comfy_ui, moment=lambda value: value > pelk.nodes._Progress.WAIT_END)
    on_progress(user)

    landed = user.landed_after(lambda: upscale(pelk, noise(48, 64), output_size="2K", return_image=return_image))

    assert landed < LANDS_WITHIN_S
    assert not (comfy_ui.output / "pelk").exists() or not any((comfy_ui.output / "pelk").iterdir())


def test_a_stop_during_a_stalled_status_query_lands_at_once_and_still_cancels(
    pelk, service, comfy_ui, on_progress
):
    running = service("--stall", "task=30", "--pending-seconds", "30")
    # Pressed while the first status query waits on the stalled service.
    user = User(comfy_ui, delay=0.6)
    on_progress(user)

    assert user.landed_after(lambda: upscale(pelk, batch(1))) < LANDS_WITHIN_S
    cancels_sent()
    assert [path for _, path in running.requests() if path.endswith("/cancel")] != []
    # Cancelled while queued: the credits came back.
    assert balance(running) == 100


def test_a_stop_during_stalled_cancels_lands_at_once_and_the_node_names_them(
    pelk, service, comfy_ui, on_progress
):
    running = service("--stall", "cancel=30", "--pending-seconds", "30")
    user = User(comfy_ui, moment=lambda value: value > pelk.nodes._Progress.UPLOAD_END)
    on_progress(user)

    assert user.landed_after(lambda: upscale(pelk, batch(3))) < LANDS_WITHIN_S
    started = time.monotonic()
    cancels_sent()

    # Three cancels sent at once, given two seconds together.
    assert time.monotonic() - started < pelk.nodes.CANCEL_WITHIN_S + 0.5
    assert sum(path.endswith("/cancel") for _, path in running.requests()) == 3
    assert comfy_ui.server.sent == [
        ("pelk.text", {"node": "7", "text": ["3 个任务没能取消，可能仍会扣费，请到网页工作台查看"]})]


def test_a_stop_while_a_batch_is_still_being_encoded_lands_at_once_and_uploads_nothing(
    pelk, service, comfy_ui, monkeypatch
):
    running = service()
    encode = pelk.imaging.array_to_png

    def slow_encode(array):
        time.sleep(3)
        return encode(array)

    monkeypatch.setattr(pelk.imaging, "array_to_png", slow_encode)
    user = User(comfy_ui)
    threading.Timer(0.5, user.press).start()

    assert user.landed_after(lambda: upscale(pelk, batch(1))) < LANDS_WITHIN_S
    assert [path for method, path in running.requests() if method == "POST"] == []


@pytest.mark.parametrize("idempotency", [[], ["--ignore-idempotency"]], ids=["key-honoured", "key-ignored"])
def test_a_stop_while_the_submission_is_answered_cancels_its_tasks_and_a_rerun_pays_once(
    pelk, service, comfy_ui, on_progress, idempotency
):
    # The service takes the whole upload, then holds its answer while it charges.
    running = service("--stall", "submit=1.5", "--pending-seconds", "1", *idempotency)
    user = User(comfy_ui, moment=lambda value: value >= pelk.nodes._Progress.UPLOAD_END)
    on_progress(user)

    assert user.landed_after(lambda: upscale(pelk, batch(2))) < LANDS_WITHIN_S
    cancels_sent()

    assert balance(running) == 100
    assert sum(path.endswith("/cancel") for _, path in running.requests()) == 2
    assert node_texts(comfy_ui) == [["停止时图片已经传完，服务端收下了这次提交\n第 1 张还在排队，已取消\n第 2 张还在排队，已取消"]]
    assert states(comfy_ui) == ["submitted", "submitted"]

    upscale(pelk, batch(2))
    assert balance(running) == 96


def test_a_stop_while_a_task_runs_leaves_it_to_finish_and_the_rerun_collects_it_for_free(
    pelk, service, comfy_ui, on_progress, caplog
):
    running = service("--pending-seconds", "0", "--running-seconds", "1.5")
    caplog.set_level(logging.INFO, logger="pelk")
    user = User(comfy_ui, moment=lambda value: value > pelk.nodes._Progress.UPLOAD_END)
    on_progress(user)

    assert user.landed_after(lambda: upscale(pelk, batch(1))) < LANDS_WITHIN_S
    cancels_sent()

    kept = "第 1 张已在远端处理（不退款），结果留着，下次运行直接取回"
    assert node_texts(comfy_ui) == [[kept]] and f"[pelk] {kept}" in caplog.messages
    assert not any(path.endswith("/cancel") for _, path in running.requests())
    assert states(comfy_ui) == ["submitted"]

    _, saved = upscale(pelk, batch(1))
    assert saved and balance(running) == 98


def test_a_stop_whose_submission_answer_is_then_lost_says_so_on_the_node(pelk, service, comfy_ui, on_progress):
    running = service("--stall", "submit=1", "--drop-answer", "submit=1")
    user = User(comfy_ui, moment=lambda value: value >= pelk.nodes._Progress.UPLOAD_END)
    on_progress(user)

    assert user.landed_after(lambda: upscale(pelk, batch(1))) < LANDS_WITHIN_S
    cancels_sent()

    assert node_texts(comfy_ui) == [[pelk.nodes.LOST_SUBMISSION]]
    assert states(comfy_ui) == ["unknown"] and balance(running) == 98


@pytest.mark.parametrize(
    "module, step",
    [("imaging", "array_to_png"), ("imaging", "checked_size"), ("nodes", "_save"), ("imaging", "decode_into")],
    ids=["encoding", "verifying", "saving", "decoding"],
)
def test_a_stop_during_a_long_local_step_lands_at_once(pelk, service, comfy_ui, monkeypatch, module, step):
    # Each step made to take two seconds, as an 8K result or input takes on a slow machine.
    service("--pending-seconds", "0", "--running-seconds", "0")
    original = getattr(getattr(pelk, module), step)
    user = User(comfy_ui)

    def slow(*args):
        user.press()
        time.sleep(2)
        return original(*args)

    monkeypatch.setattr(getattr(pelk, module), step, slow)

    assert user.landed_after(lambda: upscale(pelk, batch(1))) < LANDS_WITHIN_S
