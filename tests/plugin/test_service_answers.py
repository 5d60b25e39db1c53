"""The upscale node against a scripted service that answers as a real one sometimes does:
failing for a while, slowly, in shapes it should not have, or with odd results."""

import io
import time
from pathlib import Path

import numpy as np
import pytest
import torch
from PIL import Image

from runs import batch, cancels_sent, done, png, scripted_run, task_path, upscale

HTML_502 = b"<html><body><h1>502 Bad Gateway</h1></body></html>"
SUBMIT = "/api/comfy/tasks"
T1 = task_path("t1")
RESULT = png(4, 3)
DONE = {"task": done("t1", ("/o/1", "result.png"))}
GIVE_UP = "等了 0 分钟还没出结果，先不等了。任务还在远端跑，可以到 pelk.ai 的工作台看结果"


@pytest.fixture
def scripted(scripted_server, write_config, comfy_ui, short_waits):
    """A scripted service whose answers a test adds to; config.json points at it, polling
    every 10 ms and giving up after half a second."""
    write_config(scripted_server.base_url, poll_interval_s=0.01, max_wait_s=0.5)
    return scripted_server


def script(server, status=(), download=()):
    """Scripts a run of one image: the handshake, the submission of task t1, then `status`
    answers for t1 (default: done) and `download` answers for its output (default: RESULT)."""
    server.answer("GET", "/api/comfy/me", body={"balance": 50, "options": {}})
    server.answer("POST", SUBMIT, body={"items": [{"id": "t1", "status": "pending"}]})
    for answer in status or [{"body": DONE}]:
        server.answer("GET", T1, **answer)
    for answer in download or [{"body": RESULT}]:
        server.answer("GET", "/o/1", **answer)


def saved_files(comfy_ui):
    folder = comfy_ui.output / "pelk"
    return sorted(path.name for path in folder.iterdir()) if folder.exists() else []


@pytest.mark.parametrize(
    "answers, message, queries",
    [
        ([{"status": 502, "body": HTML_502}, {"body": DONE}], None, 2),
        ([{"drop": True}, {"body": DONE}], None, 2),
        ([{"body": DONE, "trickle": 0.05}, {"body": DONE}], None, 2),
        ([{"status": 429, "body": {"error": "请求太频繁了，请稍后再试"}}, {"body": DONE}], None, 2),
        ([{"status": 502, "body": HTML_502}], GIVE_UP, None),
        ([{"status": 401, "body": {"error": "接入密钥无效或已被撤销，请重新登录", "code": "invalid_key"}}],
         "接入密钥无效或已被撤销，请重新登录", 1),
        ([{"status": 404, "body": {"error": "找不到这个任务，可能已经过期，或不属于当前账号"}}],
         "找不到这个任务，可能已经过期，或不属于当前账号", 1),
        ([{"body": b"<html>ok</html>"}], "服务端返回了无法解析的内容：Expecting value: line 1 column 1 (char 0)", 1),
    ],
    ids=["502-once", "dropped-once", "timed-out-once", "429-once", "502-for-ever", "401", "404",
         "unparseable"],
)
def test_status_queries_are_retried_only_when_the_failure_may_heal(
    pelk, scripted, comfy_ui, monkeypatch, answers, message, queries
):
    monkeypatch.setitem(pelk.client.TIMEOUTS, "task", 0.2)
    script(scripted, status=answers)

    if message is None:
        _, saved = upscale(pelk, batch(1))
        assert saved_files(comfy_ui) == ["t1_result.png"]
    else:
        with pytest.raises(pelk.client.PelkError) as caught:
            upscale(pelk, batch(1))
        assert str(caught.value) == message
        assert saved_files(comfy_ui) == []

    if queries is None:  # asked again and again until the wait gave up
        assert scripted.paths().count(T1) > 2
    else:
        assert scripted.paths().count(T1) == queries
    # A paid task is never abandoned by cancelling it.
    assert not any(path.endswith("/cancel") for path in scripted.paths())


def test_a_retry_waits_as_long_as_the_service_asks(pelk, scripted, write_config, comfy_ui):
    write_config(scripted.base_url, poll_interval_s=0.01, max_wait_s=5)
    script(scripted, status=[{"status": 503, "body": b"", "headers": {"Retry-After": "1"}}, {"body": DONE}])

    upscale(pelk, batch(1))

    first, second = (moment for (_, path, _, _), moment in zip(scripted.requests, scripted.arrivals) if path == T1)
    assert second - first >= 1.0


@pytest.mark.parametrize(
    "answers, message, downloads",
    [
        ([{"status": 502, "body": HTML_502}, {"body": RESULT}], None, 2),
        ([{"drop": True}, {"body": RESULT}], None, 2),
        ([{"status": 503, "body": b""}], "产物一直下载不下来（请求失败（HTTP 503）），先不等了。结果还在远端，可以到 pelk.ai 的工作台下载",
         None),
        ([{"status": 404, "body": {"error": "这个任务没有这个产物"}}], "这个任务没有这个产物", 1),
        ([{"body": b"<html>maintenance</html>"}], "服务端给的产物不是图片（开头是 b'<html>maintenanc'），没有保存", 1),
        ([{"body": png(40, 30)[:-20]}], "服务端给的结果图不完整或已损坏：", 1),
    ],
    ids=["502-once", "dropped-once", "503-for-ever", "404", "not-an-image", "truncated-png"],
)
def test_downloads_are_retried_and_checked_before_anything_is_saved(
    pelk, scripted, comfy_ui, answers, message, downloads
):
    script(scripted, download=answers)

    if message is None:
        image, _ = upscale(pelk, batch(1))
        assert saved_files(comfy_ui) == ["t1_result.png"] and tuple(image.shape) == (1, 3, 4, 3)
    else:
        with pytest.raises(pelk.client.PelkError) as caught:
            upscale(pelk, batch(1))
        assert str(caught.value).startswith(message)
        assert saved_files(comfy_ui) == []

    if downloads is None:  # tried again and again until the run gave up
        assert scripted.paths().count("/o/1") > 2
    else:
        assert scripted.paths().count("/o/1") == downloads


def status(**task):
    return {"task": {"id": "t1", "status": "done", **task}}


NESTED = b'{"task": ' + b"[" * 100_000 + b"]" * 100_000 + b"}"


@pytest.mark.parametrize(
    "path, body, message",
    [
        (T1, {}, "服务端回的任务状态里没有任务：{}"),
        (T1, {"task": None}, "服务端回的任务状态里没有任务：{'task': None}"),
        (T1, {"task": {"status": "done"}}, "服务端回的任务状态对不上：问的是 't1'，回的是 None"),
        (T1, status(status=["done"]), "服务端回的任务状态不是文字：['done']"),
        (T1, status(outputs="abc"), "服务端回的产物列表不是列表：'abc'"),
        (T1, status(outputs=[{"name": "a.png"}]), "服务端回的产物缺少 url 或 name：{'name': 'a.png'}"),
        (T1, status(outputs=[{"url": "/o/1", "name": None}]),
         "服务端回的产物缺少 url 或 name：{'name': None, 'url': '/o/1'}"),
        (T1, NESTED, "服务端返回了无法解析的内容：maximum recursion depth exceeded"),
        (SUBMIT, {"items": None}, "服务端的提交回答里没有任务列表：{'items': None}"),
        (SUBMIT, {"items": [{"status": "pending"}, {"id": "t2"}]}, "服务端给的任务编号不能用：None"),
        (SUBMIT, {"items": [{"id": "t\0"}, {"id": "t2"}]}, "服务端给的任务编号不能用：'t\\x00'"),
        (SUBMIT, {"items": [{"id": "t\ud800"}, {"id": "t2"}]}, "服务端给的任务编号不能用：'t\\ud800'"),
        (SUBMIT, {"items": [{"id": "t1"}]}, "提交了 2 张图，服务端回的任务却是 ['t1']，对不上。请到 pelk.ai 的工作台确认扣费和结果"),
        (SUBMIT, {"items": [{"id": "t1"}, {"id": "t1"}]}, "提交了 2 张图，服务端回的任务却是 ['t1', 't1']，对不上"),
        (SUBMIT, {"items": []}, "提交了 2 张图，服务端回的任务却是 []，对不上"),
    ],
    ids=["no-task", "task-null", "task-without-id", "status-not-text", "outputs-text", "output-without-url",
         "output-name-null", "nested-100000-deep",
         "items-null", "item-without-id", "nul-in-id", "lone-surrogate-in-id", "fewer-tasks", "same-id-twice",
         "no-tasks"],
)
def test_every_hostile_answer_shape_is_one_sentence_saying_what_came_back(
    pelk, scripted, comfy_ui, path, body, message
):
    # Two images, t1 and t2, both done at once, unless the scripted answer says otherwise.
    method = "POST" if path == SUBMIT else "GET"
    scripted.answer(method, path, body=body)
    scripted_run(scripted, [done("t1", ("/o/1", "one.png")), done("t2", ("/o/2", "two.png"))],
                 {"/o/1": RESULT, "/o/2": RESULT})

    with pytest.raises(pelk.client.PelkError) as caught:
        upscale(pelk, batch(2))

    assert str(caught.value).startswith(message)
    assert saved_files(comfy_ui) == []


@pytest.mark.parametrize(
    "first, message, first_name",
    [
        # A path the plugin will not send the key to: the first fails, the second is kept.
        (("/o/\ud800", "one.png"), "第 1 张：服务端给的产物地址不是本站的路径，没有下载：'/o/\\ud800'。其余 1 张的结果已保存到 {}",
         None),
        # Names longer than a file system allows are shortened, by bytes, keeping the extension.
        (("/o/1", "a" * 296 + ".png"), None, "t1_" + "a" * 233 + ".png"),
        (("/o/1", "高清放大后的成品" * 10 + ".png"), None, "t1_" + ("高清放大后的成品" * 10)[:77] + ".png"),
        (("/o/1", "x." + "扩展名" * 50), None, "t1_x." + ("扩展名" * 50)[:78]),
    ],
    ids=["url-with-lone-surrogate", "name-300-characters", "name-80-chinese-characters", "long-extension"],
)
def test_a_result_the_plugin_cannot_take_as_named_never_costs_the_others(
    pelk, scripted, comfy_ui, first, message, first_name
):
    scripted_run(scripted, [done("t1", first), done("t2", ("/o/2", "two.png"))], {"/o/1": RESULT, "/o/2": RESULT})

    if message:
        with pytest.raises(pelk.client.PelkError) as caught:
            upscale(pelk, batch(2))
        assert str(caught.value) == message.format(comfy_ui.output / "pelk")
    else:
        upscale(pelk, batch(2))

    assert saved_files(comfy_ui) == sorted(name for name in [first_name, "t2_two.png"] if name)
    assert all((comfy_ui.output / "pelk" / name).read_bytes() == RESULT for name in saved_files(comfy_ui))


def test_outputs_whose_cleaned_names_meet_are_all_kept(pelk, scripted, comfy_ui):
    colours = {f"/o/{number}": png(4, 3, (number, 0, 0)) for number in range(1, 6)}
    tasks = [
        done("D:", ("/o/1", "x.png")),  # on Windows "D:_x.png" would name a file on drive D
        done("a/b", ("/o/2", "sub/y.png"), ("/o/3", "other\\Y.png")),
        done("a_b", ("/o/4", "y.png"), ("/o/5", "z\ud800\n.png")),
    ]
    scripted_run(scripted, tasks, colours)

    _, saved = upscale(pelk, batch(3), return_image=False)

    paths = saved.split("\n")
    names = [Path(path).name for path in paths]
    assert names == ["D__x.png", "a_b_y.png", "a_b_Y-2.png", "a_b_y-3.png", "a_b_z__.png"]
    assert [Path(path).read_bytes() for path in paths] == list(colours.values())


@pytest.mark.parametrize(
    "tasks, expected",
    [
        # Windows drops trailing dots and spaces: "t1_r.png." would overwrite "t1_r.png".
        ([done("t1", ("/o/1", "r.png"), ("/o/2", "r.png. "))], ["t1_r.png", "t1_r-2.png"]),
        # "CON.1_x.png" would open the console, not a file.
        ([done("CON.1", ("/o/1", "x.png"))], ["_CON.1_x.png"]),
    ],
    ids=["trailing-dot", "device-name"],
)
def test_on_windows_every_result_keeps_a_name_of_its_own(pelk, scripted, comfy_ui, monkeypatch, tasks, expected):
    monkeypatch.setattr(pelk.system, "WINDOWS", True)
    outputs = {output["url"]: png(4, 3, (index, 0, 0)) for index, output in enumerate(tasks[0]["outputs"])}
    scripted_run(scripted, tasks, outputs)

    _, saved = upscale(pelk, batch(1), return_image=False)

    assert [Path(path).name for path in saved.split("\n")] == expected
    assert [Path(path).read_bytes() for path in saved.split("\n")] == list(outputs.values())


def test_on_windows_a_long_name_is_cut_to_the_path_limit(pelk, scripted, comfy_ui, monkeypatch):
    # A portable install on the desktop plus a 240-byte name passes Windows' 259 characters.
    monkeypatch.setattr(pelk.system, "WINDOWS", True)
    name = "x" * 230 + ".png"
    assert len(str(comfy_ui.output / "pelk" / f"t1_{name}")) > pelk.system.MAX_PATH
    scripted_run(scripted, [done("t1", ("/o/1", name), ("/o/2", name))],
                 {"/o/1": png(4, 3, (1, 0, 0)), "/o/2": png(4, 3, (2, 0, 0))})

    _, saved = upscale(pelk, batch(1), return_image=False)

    paths = saved.split("\n")
    assert len(set(paths)) == 2 and all(path.endswith(".png") for path in paths)
    assert all(len(path.encode("utf-16-le")) // 2 <= pelk.system.MAX_PATH for path in paths)


def sixteen_bit_grey(value):
    buffer = io.BytesIO()
    Image.fromarray(np.full((3, 4), value, dtype=np.uint16)).save(buffer, "PNG")
    return buffer.getvalue()


def test_a_sixteen_bit_grey_result_keeps_its_shade(pelk, scripted, comfy_ui):
    script(scripted, download=[{"body": sixteen_bit_grey(128 * 257)}])

    image, _ = upscale(pelk, batch(1))

    assert torch.allclose(image, torch.full((1, 3, 4, 3), 128 / 255))


def test_a_stop_lands_at_once_whatever_each_cancel_meets_and_the_node_says_so(
    pelk, scripted, comfy_ui, on_progress
):
    scripted.answer("GET", "/api/comfy/me", body={"balance": 50, "options": {}})
    scripted.answer("POST", SUBMIT, body={"items": [{"id": task_id} for task_id in ("t1", "t2", "t3")]})
    # Dropped, held far past the time-out, refused.
    cancels = {"t1": {"drop": True}, "t2": {"body": {}, "trickle": 30}, "t3": {"status": 500, "body": b""}}
    for task_id, answer in cancels.items():
        scripted.answer("GET", task_path(task_id), body={"task": {"id": task_id, "status": "pending"}})
        scripted.answer("POST", task_path(task_id) + "/cancel", **answer)
    pressed = []

    def press_stop_once_waiting(bar, value):
        if value > pelk.nodes._Progress.UPLOAD_END and not pressed:
            pressed.append(time.monotonic())
            comfy_ui.model_management.interrupted = True

    on_progress(press_stop_once_waiting)

    with pytest.raises(comfy_ui.model_management.InterruptProcessingException):
        upscale(pelk, batch(3))
    landed = time.monotonic() - pressed[0]
    cancels_sent()

    assert landed < 0.5
    assert sorted(path for path in scripted.paths() if path.endswith("/cancel")) == [
        task_path(task_id) + "/cancel" for task_id in ("t1", "t2", "t3")]
    assert comfy_ui.server.sent == [("pelk.text", {"node": "7", "text": ["3 个任务没能取消，可能仍会扣费，请到网页工作台查看"]})]


def test_a_stop_pressed_while_encoding_is_seen_before_the_upload(pelk, scripted, comfy_ui, monkeypatch):
    script(scripted)
    encode = pelk.imaging.array_to_png

    def encode_while_the_user_presses_stop(array):
        comfy_ui.model_management.interrupted = True
        return encode(array)

    monkeypatch.setattr(pelk.imaging, "array_to_png", encode_while_the_user_presses_stop)

    with pytest.raises(comfy_ui.model_management.InterruptProcessingException):
        upscale(pelk, batch(1))

    assert scripted.paths() == ["/api/comfy/me"]
