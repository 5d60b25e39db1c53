"""The two nodes run as ComfyUI runs them, against the stand-in service (or a scripted
server where the stand-in cannot give the answer needed), with ComfyUI's stand-ins."""

import json
import logging
import math
import socket
from pathlib import Path

import numpy as np
import pytest
import torch
from PIL import Image

from runs import batch, cancels_sent, done, png, scripted_run, upscale


ME = ("GET", "/api/comfy/me")
SUBMIT = ("POST", "/api/comfy/tasks")


def test_one_image_comes_back_upscaled_saved_and_charged(pelk, service, comfy_ui, caplog):
    running = service()
    caplog.set_level(logging.INFO, logger="pelk")

    image, saved = upscale(pelk, batch(1, height=30, width=40))
    requests = running.requests()
    handshake = running.call("GET", "/api/comfy/me", "pk_test")

    # The short side becomes 1080 and the long side follows the source's aspect ratio.
    assert image.dtype == torch.float32 and tuple(image.shape) == (1, 1080, 1440, 3)
    (path,) = map(Path, saved.split("\n"))
    task_id = path.name.split("_comfyui_1")[0]
    assert path == comfy_ui.output / "pelk" / f"{task_id}_comfyui_1_1080p.png"
    with Image.open(path) as result:
        returned = (image[0].numpy() * 255).round().astype(np.uint8)
        assert np.array_equal(np.asarray(result.convert("RGB")), returned)
    assert handshake["balance"] == 98  # 1080p, standard: 2 credits
    assert comfy_ui.ProgressBar.created[0].updates[-1] == (100, 100)
    assert requests[:2] == [ME, SUBMIT]
    assert requests[-1] == ("GET", f"/api/comfy/tasks/{task_id}/outputs/1")
    assert set(requests[2:-1]) == {("GET", f"/api/comfy/tasks/{task_id}")}
    assert [record.getMessage() for record in caplog.records] == [
        "[pelk] 提交 1 张 · 1080p · 标准 · 当前积分 100",
        f"[pelk] 完成 1 个产物 → {comfy_ui.output / 'pelk'}",
    ]
    # The handshake left the service's lists for the next listing of the nodes.
    assert json.loads(pelk.options.cache_path().read_text("utf-8")) == handshake["options"]


def test_without_return_image_only_files_are_saved(pelk, service, comfy_ui):
    service()

    image, saved = upscale(pelk, batch(2), return_image=False)

    # Nothing flows downstream: a SaveImage behind the node would otherwise save a black pixel.
    assert isinstance(image, pelk.nodes.ExecutionBlocker) and image.message is None
    paths = [Path(line) for line in saved.split("\n")]
    assert [path.name.split("_", 2)[2] for path in paths] == ["comfyui_1_1080p.png", "comfyui_2_1080p.png"]
    assert all(path.parent == comfy_ui.output / "pelk" and path.stat().st_size > 0 for path in paths)


def test_a_batch_over_three_fails_after_the_handshake_and_before_any_upload(pelk, service, comfy_ui):
    running = service()

    with pytest.raises(pelk.client.PelkError) as caught:
        upscale(pelk, batch(4))

    assert str(caught.value) == "一次最多 3 张，这批有 4 张，请分批跑"
    assert running.requests() == [ME]


@pytest.mark.parametrize(
    "image, output_size, message",
    [
        (torch.rand(1, 30, 40), "4K", "收到形状为 (30, 40) 的图像，无法处理"),  # a mask, not an image
        (batch(1), "12K", "选项「12K」已经不在可选范围内，请在 ComfyUI 里按 R 刷新节点后重选"),
    ],
    ids=["two-dimensional", "dropped-label"],
)
def test_local_refusals_come_after_the_handshake_and_send_nothing(
    pelk, service, comfy_ui, image, output_size, message
):
    running = service()
    # A cache from a time when the service offered 16K; the handshake replaces it.
    pelk.options.save({"output_sizes": [{"value": 8640, "label": "16K"}]})

    with pytest.raises((pelk.client.PelkError, ValueError)) as caught:
        upscale(pelk, image, output_size=output_size)

    assert str(caught.value) == message
    assert running.requests() == [ME]


@pytest.mark.parametrize(
    "flags, message, kept",
    [
        # Three images, the second fails: the third was done and paid for, so it is saved too.
        (["--fail-task", "2=这张图的内容无法处理，积分已退回"],
         "第 2 张：这张图的内容无法处理，积分已退回。其余 2 张的结果已保存到 {folder}",
         ["comfyui_1_1080p.png", "comfyui_3_1080p.png"]),
        (["--fail-task", "1=坏图", "--fail-task", "3="],
         "第 1 张：坏图；第 3 张：这张图没有处理成功。其余 1 张的结果已保存到 {folder}", ["comfyui_2_1080p.png"]),
        # All failing alike: said once.
        (["--fail-tasks", ""], "这张图没有处理成功", []),
        (["--no-outputs"], "远端报告完成但没有产物，请到 pelk.ai 的工作台确认", []),
    ],
    ids=["second-failed", "first-and-third-failed", "all-failed", "done-without-outputs"],
)
def test_every_finished_task_is_saved_before_the_failures_are_reported(
    pelk, service, comfy_ui, flags, message, kept
):
    running = service(*flags)

    with pytest.raises(pelk.client.PelkError) as caught:
        upscale(pelk, batch(3))

    assert str(caught.value) == message.format(folder=comfy_ui.output / "pelk")
    assert sorted(path.name.split("_", 2)[2] for path in (comfy_ui.output / "pelk").glob("*")) == kept
    assert sum(path.endswith("/outputs/1") for _, path in running.requests()) == len(kept)


def test_an_unreachable_service_is_reported_before_anything_else(pelk, write_config, comfy_ui):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        base_url = f"http://127.0.0.1:{probe.getsockname()[1]}"
    write_config(base_url)

    with pytest.raises(pelk.client.PelkError, match=f"^连不上 {base_url}："):
        upscale(pelk, batch(1))

    assert not comfy_ui.output.exists()
    assert not pelk.options.cache_path().exists()


def test_waiting_past_max_wait_gives_up_and_leaves_the_tasks_running(pelk, service, comfy_ui, short_waits):
    running = service("--pending-seconds", "30", poll_interval_s=0.05, max_wait_s=0.2)

    with pytest.raises(pelk.client.PelkError) as caught:
        upscale(pelk, batch(1))

    assert str(caught.value) == "等了 0 分钟还没出结果，先不等了。任务还在远端跑，可以到 pelk.ai 的工作台看结果"
    assert not any(path.endswith("/cancel") for _, path in running.requests())


def test_stop_while_two_of_three_tasks_are_pending_cancels_exactly_those_two(
    pelk, service, comfy_ui, on_progress
):
    running = service("--pending-seconds", "30")
    progress = []

    def task_paths():
        paths = (path for method, path in running.requests() if method == "GET" and "/tasks/t_" in path)
        return list(dict.fromkeys(paths))

    def after_round(bar, value):
        if value <= pelk.nodes._Progress.UPLOAD_END:
            return  # still uploading
        progress.append(value)
        if len(progress) == 1:
            # The first task is cancelled in the workbench; the plugin sees it end next round.
            running.call("POST", task_paths()[0] + "/cancel", "pk_test")
        else:
            comfy_ui.model_management.interrupted = True  # the user presses stop

    on_progress(after_round)

    with pytest.raises(comfy_ui.model_management.InterruptProcessingException):
        upscale(pelk, batch(3))

    assert progress == [18, 42]  # three queued; then one ended and two queued
    cancels_sent()
    cancels = [path for _, path in running.requests() if path.endswith("/cancel")]
    # The workbench's cancellation of the first task, then the plugin's of the other two, sent
    # together and so in any order.
    assert len(task_paths()) == 3
    assert cancels[0] == task_paths()[0] + "/cancel"
    assert sorted(cancels[1:]) == sorted(path + "/cancel" for path in task_paths()[1:])
    # Cancelled while queued, so every credit came back.
    assert running.call("GET", "/api/comfy/me", "pk_test")["balance"] == 100


def test_outputs_of_different_sizes_are_all_saved_before_the_size_message(
    pelk, scripted_server, write_config, comfy_ui
):
    scripted_run(
        scripted_server,
        [done("t1", ("/o/1", "wide.png")), done("t2", ("/o/2", "tall.png"))],
        {"/o/1": png(1440, 1080), "/o/2": png(1080, 1440)},
    )
    write_config(scripted_server.base_url, poll_interval_s=0.01)

    with pytest.raises(pelk.client.PelkError) as caught:
        upscale(pelk, batch(2))

    assert str(caught.value) == "这批图的输出尺寸不一致（原图宽高比不同），没法合成一个批次。请把它们分开跑，或者只放一张进来"
    saved = sorted(path.name for path in (comfy_ui.output / "pelk").iterdir())
    assert saved == ["t1_wide.png", "t2_tall.png"]


def test_every_output_is_saved_under_output_pelk_whatever_the_names_say(
    pelk, scripted_server, write_config, comfy_ui
):
    tasks = [
        done("../../escape", ("/o/1", "../../../etc/evil.png"), ("/o/2", "sub\\dir\\second.png")),
        done("t2", ("/o/3", "plain.png")),
    ]
    scripted_run(scripted_server, tasks, {"/o/1": png(4, 3), "/o/2": png(4, 3, (1, 2, 3)), "/o/3": png(4, 3)})
    write_config(scripted_server.base_url, poll_interval_s=0.01)
    folder = comfy_ui.output / "pelk"
    folder.mkdir(parents=True)
    (folder / "t2_plain.png").write_bytes(b"from an earlier run")

    image, saved = upscale(pelk, batch(2))

    paths = [Path(line) for line in saved.split("\n")]
    assert [path.name for path in paths] == ["____escape_evil.png", "____escape_second.png", "t2_plain.png"]
    assert sorted(folder.iterdir()) == sorted(paths)
    assert sorted(p.relative_to(comfy_ui.output.parent) for p in comfy_ui.output.parent.rglob("*.png")) == \
        sorted(p.relative_to(comfy_ui.output.parent) for p in paths)
    assert paths[2].read_bytes() == png(4, 3)  # the earlier file is overwritten
    # Three outputs from two images: one batch of three, in task and output order.
    assert tuple(image.shape) == (3, 3, 4, 3)
    assert torch.allclose(image[1, 0, 0], torch.tensor([1, 2, 3]) / 255.0)


def test_the_balance_node_checks_the_key_on_every_queue(pelk, service, comfy_ui, write_config, caplog):
    running = service()
    caplog.set_level(logging.INFO, logger="pelk")
    node = pelk.nodes.PelkCredits

    assert node().check() == {"ui": {"text": ["100"]}, "result": ("100",)}
    assert "[pelk] 当前积分 100" in caplog.messages
    assert math.isnan(node.IS_CHANGED())  # never equal to an earlier value: ComfyUI always runs it
    assert not hasattr(pelk.nodes.PelkUpscale, "IS_CHANGED")  # same inputs: ComfyUI's cached output

    write_config(running.base_url, api_key="pk_revoked")
    with pytest.raises(pelk.client.PelkError) as caught:
        node().check()
    assert (str(caught.value), caught.value.code, caught.value.status) == (
        "接入密钥无效或已被撤销，请重新登录", "invalid_key", 401)


@pytest.mark.parametrize(
    "cache",
    [None, b"\xff not json", {"output_sizes": [{"value": 8640, "label": "16K"}]}],
    ids=["no-cache", "broken-cache", "cache-with-new-size"],
)
def test_loading_and_listing_the_nodes_touches_no_network(
    import_package, plugin_dir, comfy_ui, monkeypatch, cache
):
    if cache is not None:
        data = cache if isinstance(cache, bytes) else json.dumps(cache).encode()
        (comfy_ui.user / "pelk").mkdir(parents=True)
        (comfy_ui.user / "pelk" / "options-cache.json").write_bytes(data)

    def no_network(*args, **kwargs):
        raise AssertionError("the network was used")

    monkeypatch.setattr(socket, "socket", no_network)
    monkeypatch.setattr(socket, "create_connection", no_network)

    package = import_package(plugin_dir)
    upscale_inputs = package.NODE_CLASS_MAPPINGS["PelkUpscale"].INPUT_TYPES()["required"]
    credits_inputs = package.NODE_CLASS_MAPPINGS["PelkCredits"].INPUT_TYPES()
    assert credits_inputs["required"] == {} and list(credits_inputs["optional"]) == ["after"]

    assert list(upscale_inputs) == ["image", "enhance_type", "quality", "output_size", "return_image"]
    sizes, size_options = upscale_inputs["output_size"]
    assert sizes == (["16K"] if isinstance(cache, dict) else ["1080p", "2K", "4K", "5K", "8K"])
    # 4K is the preferred default while it is offered; otherwise the first size.
    assert size_options["default"] == ("16K" if isinstance(cache, dict) else "4K")
    assert upscale_inputs["quality"][0] == ["标准", "精细"] and upscale_inputs["quality"][1]["default"] == "标准"
    assert upscale_inputs["return_image"][1]["default"] is True
    # Every input says what it is for when the pointer rests on it.
    assert all(spec[1]["tooltip"] for spec in upscale_inputs.values())


def test_a_label_with_a_lone_surrogate_leaves_both_nodes_working(pelk, scripted_server, write_config, comfy_ui):
    # Valid JSON, but no UTF-8 can hold the label; the service sends it on every handshake.
    qualities = [{"value": "x", "label": "\ud800"}, {"value": "fine", "label": "精细"}]
    scripted_server.answer("GET", "/api/comfy/me", body={"balance": 5, "options": {"qualities": qualities}})
    write_config(scripted_server.base_url)

    for _ in range(2):
        assert pelk.nodes.PelkCredits().check()["result"] == ("5",)

    assert pelk.options.labels("qualities") == ["精细"]
    assert pelk.nodes.PelkUpscale.INPUT_TYPES()["required"]["quality"][:1] == (["精细"],)


def test_a_bad_hand_edit_of_a_time_setting_stops_the_run_before_any_request(
    pelk, scripted_server, write_config, comfy_ui
):
    write_config(scripted_server.base_url, poll_interval_s=-1)

    with pytest.raises(pelk.config.ConfigError, match="poll_interval_s"):
        upscale(pelk, batch(1))

    assert scripted_server.requests == []


def memory_kib(field):
    status = Path("/proc/self/status").read_text()
    return int(status.split(field + ":")[1].split()[0])


@pytest.mark.skipif(not Path("/proc/self/clear_refs").exists(), reason="peak memory is read from Linux's /proc")
def test_results_are_decoded_straight_into_the_returned_batch(pelk, scripted_server, write_config, comfy_ui):
    height, width = 1200, 1800
    gradient = np.linspace(0, 255, width, dtype=np.uint8)[np.newaxis, :, np.newaxis].repeat(height, 0).repeat(3, 2)
    result = pelk.imaging.array_to_png(gradient)
    tasks = [done(f"t{number}", (f"/o/{number}", "result.png")) for number in range(1, 4)]
    scripted_run(scripted_server, tasks, {f"/o/{number}": result for number in range(1, 4)})
    write_config(scripted_server.base_url, poll_interval_s=0.01)
    image = batch(3)
    Path("/proc/self/clear_refs").write_text("5")  # the peak starts again from here
    before = memory_kib("VmRSS")

    returned, _ = upscale(pelk, image)

    one_image = height * width * 3 * 4 / 1024
    assert tuple(returned.shape) == (3, height, width, 3)
    assert memory_kib("VmHWM") - before <= 3 * one_image + one_image
