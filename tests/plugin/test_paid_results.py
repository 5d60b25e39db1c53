"""Paid work is never paid for twice: the journal of paid tasks in ComfyUI's user folder lets
a later run pick up what an earlier one paid for, and a submission whose answer was lost is
neither lost nor charged again where the service honours the idempotency key. Against the
stand-in service."""

import errno
import hashlib
import io
import json
import logging
import math
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
import torch
from PIL import Image

from runs import batch, entries, journal_folder, node_run, png, upscale

ME = ("GET", "/api/comfy/me")
SUBMIT = ("POST", "/api/comfy/tasks")
LOST = "上传可能已被接收并扣费，请先到网页工作台查看再重跑"
UNRECORDED = "有任务记录没能写进磁盘（原因见控制台），重跑这些图之前请先到网页工作台查看，以免重复扣费"


def balance(running):
    return running.call("GET", "/api/comfy/me", "pk_test")["balance"]


def submissions(running):
    return running.requests().count(SUBMIT)


def work(name):
    return hashlib.sha256(name.encode()).hexdigest()


def edit_the_only_entry(comfy_ui, **changes):
    """Changes the one entry in the journal as anything that can write the user folder can."""
    ((name, entry),) = entries(comfy_ui).items()
    entry = {key: value for key, value in {**entry, **changes}.items() if value is not None}
    (journal_folder(comfy_ui) / f"{name}.json").write_text(json.dumps(entry), encoding="utf-8")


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


def test_the_same_pixels_are_the_same_work_whatever_encoder_made_their_png(pelk, service, comfy_ui, monkeypatch):
    # Another ComfyUI on the same user folder, with another version of the encoder or another
    # setting of it, sends the same pixels in other bytes.
    running = service("--ignore-idempotency")
    upscale(pelk, batch(1))

    def other_encoder(array):
        buffer = io.BytesIO()
        Image.fromarray(array).save(buffer, format="PNG", compress_level=9, optimize=True)
        return buffer.getvalue()

    monkeypatch.setattr(pelk.imaging, "array_to_png", other_encoder)
    upscale(pelk, batch(1))

    assert submissions(running) == 1 and balance(running) == 98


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
    assert not any("pk_test" in path.read_text("utf-8") for path in journal_folder(comfy_ui).iterdir())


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


def test_the_journal_keeps_a_week_and_a_thousand_entries(pelk, comfy_ui):
    book = pelk.nodes._journal()
    book.record({work("old"): {"state": "submitted", "task": "t_old"}})
    week_ago = time.time() - 7 * 24 * 3600
    os.utime(journal_folder(comfy_ui) / f"{work('old')}.json", (week_ago, week_ago))

    book.record({work(str(number)): {"state": "submitted", "task": f"t{number}"} for number in range(1001)})

    kept = entries(comfy_ui)
    assert work("old") not in kept and len(kept) == 1000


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
        pelk.nodes._journal().idempotency_seen(service_hash, True)

        _, saved = upscale(pelk, batch(2))

        assert submissions(running) == 2 and balance(running) == 96 and len(saved.split("\n")) == 2

    def test_unresolved_it_is_said_and_recorded_and_a_rerun_gets_the_same_tasks(self, pelk, service, comfy_ui):
        running = service("--drop-answer", "submit=1")
        with pytest.raises(pelk.client.PelkError) as caught:
            upscale(pelk, batch(1))

        assert str(caught.value) == LOST and submissions(running) == 1
        assert [entry["state"] for entry in entries(comfy_ui).values()] == ["unknown"]
        assert balance(running) == 98

        # Looked at the workbench, then ran it again: the same key brings back the same task.
        upscale(pelk, batch(1))
        assert balance(running) == 98
        assert [entry["state"] for entry in entries(comfy_ui).values()] == ["downloaded"]

    def test_a_service_that_does_not_know_the_key_is_not_asked_twice(self, pelk, service, comfy_ui):
        running = service("--drop-answer", "submit=1", "--ignore-idempotency")

        with pytest.raises(pelk.client.PelkError, match=LOST):
            upscale(pelk, batch(1))

        assert submissions(running) == 1 and balance(running) == 98


def test_two_comfyuis_sharing_the_user_folder_keep_each_others_entries(pelk, plugin_dir, comfy_ui):
    # Each process records 200 entries of its own, one at a time, both starting at once.
    script = (
        "import sys, time\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "from pelk import journal\n"
        "book = journal.Journal(sys.argv[2])\n"
        "while time.time() < float(sys.argv[4]):\n"
        "    pass\n"
        "for number in range(200):\n"
        "    work = journal.hashlib.sha256(f'{sys.argv[3]}{number}'.encode()).hexdigest()\n"
        "    book.record({work: {'state': 'submitted', 'task': f't{number}'}})\n"
    )
    start = str(time.time() + 1.0)
    writers = [subprocess.Popen([sys.executable, "-c", script, str(plugin_dir), str(comfy_ui.user / "pelk"), side,
                                 start]) for side in ("a", "b")]
    assert [writer.wait(timeout=120) for writer in writers] == [0, 0]

    book = pelk.nodes._journal()
    missing = [side + str(number) for side in ("a", "b") for number in range(200)
               if book.entry(work(side + str(number))) is None]
    assert missing == []


SUBMITTED_T1 = {"state": "submitted", "task": "t1", "attempt": 0}
DOWNLOADED_T1 = {"state": "downloaded", "task": "t1", "attempt": 0, "saved": [{"path": "/r.png", "sha256": "0" * 64}]}
ENDED_T1 = {"state": "ended", "attempt": 1}
SUBMITTED_T2 = {"state": "submitted", "task": "t2", "attempt": 1}


@pytest.mark.parametrize(
    "later, stale",
    [
        (DOWNLOADED_T1, SUBMITTED_T1),  # the results were saved while another run still waited
        (SUBMITTED_T1, {"state": "unknown", "attempt": 0}),  # its own answer lost, another's arrived
        (ENDED_T1, SUBMITTED_T1),  # the task failed while another run still waited on it
        (SUBMITTED_T2, ENDED_T1),  # the new attempt is under way when the old one's end is written
    ],
    ids=["downloaded", "submitted", "ended", "next-attempt"],
)
def test_a_writer_that_saw_an_earlier_state_does_not_take_the_entry_back(pelk, comfy_ui, later, stale):
    one, other = pelk.nodes._journal(), pelk.nodes._journal()  # two ComfyUIs on one user folder
    one.record({work("w"): later})

    other.record({work("w"): stale})

    assert {key: value for key, value in one.entry(work("w")).items() if key != "time"} == later
    assert not other.write_failed


@pytest.mark.parametrize(
    "content",
    [
        b"{",
        "任务".encode("gbk"),
        b"[]",
        json.dumps({"state": "done", "time": 1}).encode(),
        json.dumps({"state": "submitted", "time": "1", "task": "t"}).encode(),
        json.dumps({"state": "submitted", "time": 1}).encode(),
        json.dumps({"state": "submitted", "time": 1, "task": "t\n1"}).encode(),
        json.dumps({"state": "ended", "time": 1, "attempt": -1}).encode(),
        json.dumps({"state": "downloaded", "time": 1, "task": "t", "saved": []}).encode(),
        json.dumps({"state": "downloaded", "time": 1, "task": "t", "saved": [{"path": "r.png", "sha256": "x"}]}).encode(),
        json.dumps({"state": "downloaded", "time": 1, "task": "t", "saved": [{"path": 1, "sha256": "0" * 64}]}).encode(),
        json.dumps({"state": "submitted", "time": 1, "task": "t", "padding": "x" * 100_000}).encode(),
    ],
    ids=["not-json", "not-utf8", "array", "unknown-state", "time-as-text", "no-task", "task-with-newline",
         "negative-attempt", "nothing-saved", "digest-not-hex", "path-not-text", "oversized"],
)
def test_a_damaged_entry_is_ignored_and_set_aside_before_the_next_write(pelk, comfy_ui, content):
    journal_folder(comfy_ui).mkdir(parents=True)
    (journal_folder(comfy_ui) / f"{work('w')}.json").write_bytes(content)
    book = pelk.nodes._journal()

    assert book.entry(work("w")) is None
    book.record({work("w"): SUBMITTED_T1})

    assert book.entry(work("w"))["task"] == "t1"
    assert (journal_folder(comfy_ui) / f"{work('w')}.json.damaged").read_bytes() == content


def test_the_single_journal_file_of_earlier_versions_is_taken_over_once(pelk, comfy_ui):
    entry = {**SUBMITTED_T1, "time": time.time()}
    old = comfy_ui.user / "pelk" / "journal.json"
    old.parent.mkdir(parents=True)
    old.write_text(json.dumps({
        "entries": {work("w"): entry, "../../escaped": entry, work("bad"): {"state": "done"}},
        "idempotent": {work("service"): True},
    }), encoding="utf-8")

    book = pelk.nodes._journal()

    assert book.entry(work("w")) == entry and book.entry(work("bad")) is None
    assert not old.exists() and old.with_name("journal.json.migrated").is_file()
    assert sorted(path.name for path in comfy_ui.user.rglob("*") if path.is_file()) == [
        f"{work('w')}.json", "journal.json.migrated"]
    # It did not say since when the service was known to honour the key.
    assert not book.honours_idempotency(work("service"))


def finishes(call, within_s, release):
    """call(), which must return within `within_s`; `release` frees it if it hangs."""
    outcome = []
    worker = threading.Thread(target=lambda: outcome.append(call()), daemon=True)
    worker.start()
    worker.join(within_s)
    hung = worker.is_alive()
    if hung:
        release()
        worker.join()
    assert not hung
    return outcome[0]


def release_fifo(path):
    descriptor = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    os.close(descriptor)


@pytest.mark.parametrize("planted", ["photo-elsewhere", "link-to-it", "fifo", "not-an-image"])
def test_an_entry_naming_a_file_that_is_not_a_result_of_ours_is_resumed_through_its_task(
    pelk, service, comfy_ui, tmp_path, planted
):
    running = service()
    _, first = upscale(pelk, batch(1))
    photo = tmp_path / "home" / "photo.png"
    photo.parent.mkdir()
    photo.write_bytes(png(40, 30, colour=(200, 0, 0)))
    path = {"photo-elsewhere": photo, "link-to-it": comfy_ui.output / "pelk" / "link.png",
            "fifo": comfy_ui.output / "pelk" / "fifo.png", "not-an-image": comfy_ui.output / "pelk" / "notes.png"}[planted]
    if planted == "link-to-it":
        path.symlink_to(photo)
    elif planted == "fifo":
        os.mkfifo(path)
    elif planted == "not-an-image":
        path.write_text("not an image")
    digest = hashlib.sha256(photo.read_bytes() if planted != "not-an-image" else b"not an image").hexdigest()
    edit_the_only_entry(comfy_ui, saved=[{"path": str(path), "sha256": digest}])
    Path(first).unlink()

    returned = finishes(lambda: node_run(pelk, batch(1)), 20, lambda: release_fifo(path))

    assert returned["result"][1] == [first] and Path(first).is_file()
    assert returned["ui"]["text"][0].startswith("第 1 张续上了之前已付费的任务")
    assert submissions(running) == 1 and balance(running) == 98


def test_an_entry_without_its_task_costs_only_itself(pelk, service, comfy_ui):
    running = service()
    upscale(pelk, batch(1))
    edit_the_only_entry(comfy_ui, task=None, saved=[{"path": "/nowhere.png", "sha256": "0" * 64}])

    upscale(pelk, batch(1))
    upscale(pelk, batch(1))

    assert submissions(running) == 2


def test_temporary_files_left_by_a_killed_save_are_swept_at_the_next_run(pelk, service, comfy_ui):
    service()
    upscale(pelk, batch(1))
    folders = [comfy_ui.output / "pelk", journal_folder(comfy_ui)]
    hour_ago = time.time() - 3600
    for folder in folders:
        for name in (".pelk-left.part", ".pelk-saving.part"):
            (folder / name).write_bytes(b"half")
        os.utime(folder / ".pelk-left.part", (hour_ago, hour_ago))

    upscale(pelk, batch(2))

    # A young one may be another ComfyUI's save still under way.
    assert [sorted(path.name for path in folder.glob(".pelk-*")) for folder in folders] == [[".pelk-saving.part"]] * 2


def files_as_they_are(folder):
    return {path.name: (path.stat().st_size, path.stat().st_mtime_ns) for path in folder.iterdir()}


class TestHeldFiles:
    """On Windows a scanner, the indexer or a sync client holds a new file for a moment, and
    opening, replacing or deleting it fails with PermissionError meanwhile."""

    @pytest.fixture
    def hold(self, monkeypatch):
        """hold(plugin, where, times, *functions) gives the plugin Windows' behaviour and makes
        each of the (module, name) functions raise PermissionError for its first `times` calls
        on each path that `where` matches."""

        def _hold(plugin, where, times, *functions):
            monkeypatch.setattr(plugin.system, "WINDOWS", True)
            monkeypatch.setattr(plugin.system, "HELD_FOR_S", 0.3)
            calls = {}
            for module, name in functions:
                real = getattr(module, name)

                def held(*args, _real=real, _name=name, **kwargs):
                    path = str(args[1] if _name == "replace" else args[0])
                    key = (_name, path)
                    if where(path) and calls.get(key, 0) < times:
                        calls[key] = calls.get(key, 0) + 1
                        raise PermissionError(errno.EACCES, "另一个程序正在使用此文件，进程无法访问", path)
                    return _real(*args, **kwargs)

                monkeypatch.setattr(module, name, held)

        return _hold

    @staticmethod
    def in_journal(path):
        return "/pelk/journal" in path

    @staticmethod
    def journal_read(path):
        return "/pelk/journal" in path and path.endswith(".json")

    @staticmethod
    def in_results(path):
        return "/output/pelk/" in path

    @pytest.mark.parametrize(
        "held_in, where, functions",
        [
            (1, in_journal, [(os, "replace"), (os, "unlink")]),
            (2, journal_read, [(os, "open"), (io, "open")]),
            (1, in_results, [(os, "replace"), (os, "unlink")]),
        ],
        ids=["journal-written", "journal-read", "result-saved"],
    )
    def test_a_file_held_for_a_moment_costs_nothing(
        self, pelk, service, comfy_ui, restarted, hold, held_in, where, functions
    ):
        running = service("--ignore-idempotency")
        if held_in == 1:
            hold(pelk, where.__func__, 2, *functions)
        upscale(pelk, batch(1))
        pelk = restarted()
        if held_in == 2:
            hold(pelk, where.__func__, 2, *functions)

        upscale(pelk, batch(1))

        assert submissions(running) == 1 and balance(running) == 98

    def test_a_journal_that_stays_unreadable_stops_the_run_before_it_pays(
        self, pelk, service, comfy_ui, hold
    ):
        running = service("--ignore-idempotency")
        upscale(pelk, batch(1))
        upscale(pelk, batch(2))
        before = files_as_they_are(journal_folder(comfy_ui))
        hold(pelk, self.journal_read, math.inf, (os, "open"), (io, "open"))

        with pytest.raises(pelk.client.PelkError, match="^读不了任务记录 .*为免重复扣费，这次没有提交，请稍后再试$"):
            upscale(pelk, batch(1))

        assert submissions(running) == 2
        assert files_as_they_are(journal_folder(comfy_ui)) == before

    def test_a_journal_that_cannot_be_written_leaves_the_run_going_and_says_so(self, pelk, service, comfy_ui, hold):
        running = service()
        hold(pelk, self.in_journal, math.inf, (os, "replace"), (os, "unlink"))

        returned = node_run(pelk, batch(1))

        (text,) = returned["ui"]["text"]
        (saved,) = returned["result"][1]
        assert text == f"{UNRECORDED}\n{saved}" and Path(saved).is_file()
        assert submissions(running) == 1

    def test_a_result_that_cannot_be_saved_is_said_in_chinese(self, pelk, service, comfy_ui, hold):
        service()
        hold(pelk, self.in_results, math.inf, (os, "replace"), (os, "unlink"))

        with pytest.raises(pelk.client.PelkError, match=f"^保存 {comfy_ui.output / 'pelk'}/.+ 失败：另一个程序正在使用此文件"):
            upscale(pelk, batch(1))


@pytest.mark.parametrize("since", ["a-day-later", "an-answer-without-the-key"])
def test_a_service_that_stopped_honouring_the_key_is_not_sent_a_lost_submission_again(
    pelk, start_service, write_config, comfy_ui, monkeypatch, since
):
    honouring = start_service()
    write_config(honouring.base_url)
    upscale(pelk, batch(1))  # its answer echoed the key
    honouring.stop()
    port = honouring.base_url.rsplit(":", 1)[1]
    if since == "a-day-later":
        real_time = time.time
        monkeypatch.setattr(time, "time", lambda: real_time() + 25 * 3600)
    else:
        forgetful = start_service("--port", port, "--ignore-idempotency")
        upscale(pelk, batch(1, height=20))
        forgetful.stop()
    losing = start_service("--port", port, "--ignore-idempotency", "--drop-answer", "submit=1")

    with pytest.raises(pelk.client.PelkError, match=LOST):
        upscale(pelk, batch(1, height=25))

    assert submissions(losing) == 1 and balance(losing) == 98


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
