"""Paid work is never paid for twice: the journal of paid tasks in ComfyUI's user folder lets
a later run pick up what an earlier one paid for, and a submission whose answer was lost is
neither lost nor charged again where the service honours the idempotency key. Against the
stand-in service."""

import hashlib
import json
import logging
from pathlib import Path

import pytest
import torch

from runs import batch, node_run, upscale

ME = ("GET", "/api/comfy/me")
SUBMIT = ("POST", "/api/comfy/tasks")
LOST = "上传可能已被接收并扣费，请先到网页工作台查看再重跑"


def balance(running):
    return running.call("GET", "/api/comfy/me", "pk_test")["balance"]


def submissions(running):
    return running.requests().count(SUBMIT)


def journal(comfy_ui):
    return json.loads((comfy_ui.user / "pelk" / "journal.json").read_text("utf-8"))


@pytest.fixture
def restarted(import_package, plugin_dir):
    """The plugin loaded afresh, as after ComfyUI was killed and started again: nothing of
    the earlier run survives but what is on disk."""
    return lambda: import_package(plugin_dir).pelk


def test_a_run_stopped_after_paying_is_resumed_after_a_restart_without_paying_again(
    pelk, service, comfy_ui, on_progress, restarted, monkeypatch
):
    running = service("--pending-seconds", "1")
    # Killed once the task is queued and paid for: no cancel goes out.
    monkeypatch.setattr(pelk.nodes, "_cancel_in_background", lambda *args: None)
    pressed = []

    def kill_once_waiting(bar, value):
        if value > pelk.nodes._Progress.UPLOAD_END and not pressed:
            pressed.append(value)
            comfy_ui.model_management.interrupted = True

    on_progress(kill_once_waiting)
    with pytest.raises(comfy_ui.model_management.InterruptProcessingException):
        upscale(pelk, batch(1))
    assert balance(running) == 98 and submissions(running) == 1

    returned = node_run(restarted(), batch(1))

    assert balance(running) == 98 and submissions(running) == 1
    (path,) = returned["result"][1][0].split("\n")
    assert Path(path).is_file()
    assert returned["ui"]["text"][0].startswith("第 1 张续上了之前已付费的任务 t_")


def test_a_downloaded_result_still_on_disk_is_reused_without_a_request(pelk, service, comfy_ui, caplog):
    running = service()
    _, first = upscale(pelk, batch(2))
    before = running.requests()
    caplog.set_level(logging.INFO, logger="pelk")

    returned = node_run(pelk, batch(2))

    assert returned["result"][1][0] == first
    assert running.requests() == before + [ME]  # the handshake alone
    assert balance(running) == 96
    notes = ["第 1 张用上了之前已付费下载的结果，没有再发请求", "第 2 张用上了之前已付费下载的结果，没有再发请求"]
    assert returned["ui"]["text"][0] == "\n".join([*notes, first])
    assert [f"[pelk] {note}" for note in notes] == [
        record.getMessage() for record in caplog.records if "之前已付费" in record.getMessage()]


def test_a_saved_result_changed_since_is_downloaded_again_for_free(pelk, service, comfy_ui):
    running = service()
    _, first = upscale(pelk, batch(1))
    original = Path(first).read_bytes()
    Path(first).write_bytes(b"edited by the user")

    _, again = upscale(pelk, batch(1))

    assert again == first and Path(again).read_bytes() == original
    assert submissions(running) == 1 and balance(running) == 98


@pytest.mark.parametrize(
    "second_run",
    [
        pytest.param({"image": batch(1, height=31)}, id="another-image"),
        pytest.param({"quality": "精细"}, id="another-quality"),
        pytest.param({"api_key": "pk_other"}, id="another-key"),
    ],
)
def test_only_the_same_work_of_the_same_account_is_picked_up(pelk, service, write_config, comfy_ui, second_run):
    running = service("--key", "pk_other=100")
    upscale(pelk, batch(1))
    if "api_key" in second_run:
        write_config(running.base_url, api_key=second_run["api_key"])

    upscale(pelk, second_run.get("image", batch(1)), quality=second_run.get("quality", "标准"))

    assert submissions(running) == 2
    # The journal never holds the key, only a hash that goes into each entry's name.
    assert "pk_test" not in (comfy_ui.user / "pelk" / "journal.json").read_text("utf-8")


def test_a_task_that_failed_is_submitted_anew_and_not_replayed(pelk, service, comfy_ui):
    running = service("--fail-task", "1=这张图的内容无法处理，积分已退回")
    with pytest.raises(pelk.client.PelkError, match="积分已退回"):
        upscale(pelk, batch(1))

    upscale(pelk, batch(1))

    # A new attempt under a new idempotency key: the service does not answer the failed task.
    assert submissions(running) == 2 and balance(running) == 98
    keys = [dict(entry["headers"])["Idempotency-Key"] for entry in map(json.loads, running.record.read_text().splitlines())
            if entry["method"] == "POST"]
    assert len(set(keys)) == 2


def test_the_journal_keeps_a_week_and_a_thousand_entries(pelk, comfy_ui, monkeypatch):
    book = pelk.nodes._journal()
    clock = [1_000_000.0]
    monkeypatch.setattr(pelk.journal.time, "time", lambda: clock[0])
    book.record({"old": {"state": "submitted", "task": "t_old"}})
    clock[0] += 7 * 24 * 3600
    book.record({f"w{number}": {"state": "submitted", "task": f"t{number}"} for number in range(1001)})

    entries = journal(comfy_ui)["entries"]
    assert "old" not in entries and len(entries) == 1000


@pytest.mark.parametrize("content", [b"{", b"[]", '{"entries": "x"}'.encode(), "任务".encode("gbk")])
def test_a_damaged_journal_only_costs_what_it_remembered(pelk, service, comfy_ui, content):
    running = service()
    (comfy_ui.user / "pelk").mkdir(parents=True)
    (comfy_ui.user / "pelk" / "journal.json").write_bytes(content)

    upscale(pelk, batch(1))
    upscale(pelk, batch(1))

    assert submissions(running) == 1


class TestLostSubmissionAnswer:
    """The service took the upload (and charged it) but its answer never arrived."""

    def test_a_service_known_to_honour_the_key_is_asked_again_and_charges_once(self, pelk, service, comfy_ui):
        running = service("--drop-answer", "submit=1")
        # An earlier run's answer echoed the key, so the plugin knows the service honours it.
        service_hash = hashlib.sha256(running.base_url.encode()).hexdigest()
        pelk.nodes._journal().record({}, idempotent_service=service_hash)

        _, saved = upscale(pelk, batch(2))

        assert submissions(running) == 2 and balance(running) == 96 and len(saved.split("\n")) == 2

    def test_unresolved_it_is_said_and_recorded_and_a_rerun_gets_the_same_tasks(self, pelk, service, comfy_ui):
        running = service("--drop-answer", "submit=1")
        with pytest.raises(pelk.client.PelkError) as caught:
            upscale(pelk, batch(1))

        assert str(caught.value) == LOST and submissions(running) == 1
        assert [entry["state"] for entry in journal(comfy_ui)["entries"].values()] == ["unknown"]
        assert balance(running) == 98

        # Looked at the workbench, then ran it again: the same key brings back the same task.
        upscale(pelk, batch(1))
        assert balance(running) == 98
        assert [entry["state"] for entry in journal(comfy_ui)["entries"].values()] == ["downloaded"]

    def test_a_service_that_does_not_know_the_key_is_not_asked_twice(self, pelk, service, comfy_ui):
        running = service("--drop-answer", "submit=1", "--ignore-idempotency")

        with pytest.raises(pelk.client.PelkError, match=LOST):
            upscale(pelk, batch(1))

        assert submissions(running) == 1 and balance(running) == 98


@pytest.mark.parametrize("order", [[0, 0, 0], [0, 1, 0]], ids=["all-three-alike", "first-and-last-alike"])
def test_an_image_repeated_in_the_batch_is_sent_and_paid_for_once(pelk, service, comfy_ui, order):
    running = service()
    images = batch(2)
    repeated = images[order]

    returned = node_run(pelk, repeated)

    distinct = len(set(order))
    assert balance(running) == 100 - 2 * distinct and submissions(running) == 1
    ((image,), (saved,)) = returned["result"]
    # One result per position; each file listed once.
    assert image.shape[0] == 3 and torch.equal(image[0], image[2])
    assert len(saved.split("\n")) == distinct
    assert torch.equal(image[0], image[1]) == (order[1] == order[0])
    assert "第 3 张与第 1 张相同，只发送一次、只付一次费" in returned["ui"]["text"][0]
