"""The remote-compute endpoints of the stand-in service, over HTTP against a real process."""

import hashlib
import http.client
import io
import json
import random
import socket
import struct
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
from PIL import Image

from service_process import SERVER
from stand_in import is_chinese_sentence, multipart, png
from waiting import wait_for

KEY = "pk_test"
START = 50
# Let tasks end as soon as they are looked at, for tests that only care about the end.
AT_ONCE = ("--pending-seconds", "0", "--running-seconds", "0")
# Keep tasks in one state for the whole test.
HELD_PENDING = ("--pending-seconds", "60")
HELD_RUNNING = ("--pending-seconds", "0", "--running-seconds", "60")


def keyed(*flags):
    return ("--key", f"{KEY}={START}", *flags)


def assert_refusal(reply, status, code):
    assert reply.status == status, reply
    assert reply.content_type == "application/json"
    body = reply.json()
    assert body["code"] == code, body
    assert is_chinese_sentence(body["error"]), body


# Prices per image from the service's price list.
@pytest.mark.parametrize("count, quality, output_size, price", [
    (1, "standard", 1080, 2),
    (2, "fine", 2160, 10),
    (3, "standard", 4320, 12),
])
def test_submission_charges_each_image_and_answers_one_pending_task_per_image_in_order(
        start_service, count, quality, output_size, price):
    service = start_service(*keyed(*HELD_PENDING))
    names = [f"comfyui_{i}.png" for i in range(1, count + 1)]
    reply = service.submit(KEY, [(name, png(8, 6)) for name in names],
                           quality=quality, output_size=output_size)

    assert reply.status == 200, reply
    answer = reply.json()
    assert answer["balance"] == START - count * price
    assert service.balance(KEY) == START - count * price
    items = answer["items"]
    assert [item["name"] for item in items] == names
    assert len({item["id"] for item in items}) == count
    for item in items:
        assert item["status"] == "pending"
        assert (item["quality"], item["output_size"], item["credits"]) == (quality, output_size, price)
        assert item["outputs"] == []
        assert service.task(KEY, item["id"])["status"] == "pending"


IMAGE = png(8, 6)


@pytest.mark.parametrize("case, files, fields, status, code", [
    ("four files", [(f"{i}.png", IMAGE) for i in range(4)], {}, 400, "too_many_files"),
    ("no file", [], {}, 400, "no_files"),
    ("quality missing", [("a.png", IMAGE)], {"quality": None}, 400, "missing_field"),
    ("size not offered", [("a.png", IMAGE)], {"output_size": "1000"}, 400, "invalid_option"),
    ("size written differently", [("a.png", IMAGE)], {"output_size": "1080.0"}, 400, "invalid_option"),
    ("enhance type unknown", [("a.png", IMAGE)], {"enhance_type": "denoise"}, 400, "invalid_option"),
    ("not an image", [("a.png", b"\x89PNG\r\n\x1a\nnot really")], {}, 400, "invalid_image"),
    ("cut-off image", [("a.png", png(40, 40)[:-30])], {}, 400, "invalid_image"),
    # 1 × 100 at 8K would come out 4320 × 432000.
    ("too long a strip", [("a.png", png(1, 100))], {"output_size": "4320"}, 400, "image_too_large"),
    # 3 × 24 credits is more than the 50 there are.
    ("balance too low", [(f"{i}.png", IMAGE) for i in range(3)],
     {"quality": "fine", "output_size": "4320"}, 402, "insufficient_credits"),
])
def test_refused_submissions_take_no_credits(start_service, case, files, fields, status, code):
    service = start_service(*keyed())
    values = {"enhance_type": "upscale", "quality": "standard", "output_size": "1080", **fields}
    body, content_type = multipart([(k, v) for k, v in values.items() if v is not None], files)
    reply = service.call("POST", "/api/comfy/tasks", body, {"Content-Type": content_type}, key=KEY)

    assert_refusal(reply, status, code)
    assert service.balance(KEY) == START


def test_a_refusal_of_the_last_image_takes_nothing_for_the_first_ones(start_service):
    service = start_service(*keyed())
    reply = service.submit(KEY, [("ok.png", IMAGE), ("ok2.png", IMAGE), ("bad.png", b"GIF89a")])
    assert_refusal(reply, 400, "invalid_image")
    assert "第 3 张" in reply.json()["error"] and "bad.png" in reply.json()["error"]
    assert service.balance(KEY) == START


B = "----pelkb0undary"


@pytest.mark.parametrize("case, content_type, body", [
    ("JSON instead of a form", "application/json", b'{"enhance_type": "upscale"}'),
    ("no boundary", "multipart/form-data", b"--x\r\n\r\n--x--\r\n"),
    ("boundary not found", f"multipart/form-data; boundary={B}", b"enhance_type=upscale"),
    ("no closing delimiter", f"multipart/form-data; boundary={B}",
     f'--{B}\r\nContent-Disposition: form-data; name="quality"\r\n\r\nstandard\r\n'.encode()),
    ("header block never ends", f"multipart/form-data; boundary={B}",
     f'--{B}\r\nContent-Disposition: form-data; name="quality"'.encode() + b"x" * 10000),
    ("part without a name", f"multipart/form-data; boundary={B}",
     f"--{B}\r\nContent-Disposition: form-data\r\n\r\nstandard\r\n--{B}--\r\n".encode()),
    ("header line without colon", f"multipart/form-data; boundary={B}",
     f"--{B}\r\nContent-Disposition form-data\r\n\r\nstandard\r\n--{B}--\r\n".encode()),
    ("header not UTF-8", f"multipart/form-data; boundary={B}",
     f'--{B}\r\nContent-Disposition: form-data; name="files"; filename="'.encode() + b"\xff\xfe"
     + f'"\r\n\r\nabc\r\n--{B}--\r\n'.encode()),
    ("field value not UTF-8", f"multipart/form-data; boundary={B}",
     f'--{B}\r\nContent-Disposition: form-data; name="enhance_type"\r\n\r\n'.encode() + b"\xff"
     + f"\r\n--{B}--\r\n".encode()),
    ("too many parts", f"multipart/form-data; boundary={B}",
     f'--{B}\r\nContent-Disposition: form-data; name="x"\r\n\r\n1\r\n'.encode() * 40 + f"--{B}--\r\n".encode()),
])
def test_malformed_forms_are_refused_with_a_sentence_saying_what_is_wrong(start_service, case, content_type, body):
    service = start_service(*keyed())
    reply = service.call("POST", "/api/comfy/tasks", body, {"Content-Type": content_type}, key=KEY)
    assert_refusal(reply, 400, "invalid_form")
    assert service.balance(KEY) == START


def test_a_form_with_a_preamble_quoted_boundary_and_a_quoted_semicolon_in_a_file_name_is_read(start_service):
    service = start_service(*keyed(*HELD_PENDING))
    body, _ = multipart([("enhance_type", "upscale"), ("quality", "fine"), ("output_size", 1440)],
                        [("a;b.png", IMAGE)], boundary=B)
    reply = service.call("POST", "/api/comfy/tasks", b"preamble to ignore\r\n" + body,
                         {"Content-Type": f'multipart/form-data; boundary="{B}"'}, key=KEY)
    assert reply.status == 200, reply
    [item] = reply.json()["items"]
    assert (item["name"], item["quality"], item["output_size"]) == ("a;b.png", "fine", 1440)


def test_an_announced_body_over_the_limit_is_refused_unread(start_service):
    service = start_service(*keyed())
    connection = http.client.HTTPConnection("127.0.0.1", service.port, timeout=10)
    connection.putrequest("POST", "/api/comfy/tasks")
    connection.putheader("X-API-Key", KEY)
    connection.putheader("Content-Length", str(300 * 1024 * 1024))
    connection.endheaders()
    response = connection.getresponse()
    assert response.status == 413
    body = json.loads(response.read())
    connection.close()
    assert body["code"] == "body_too_large" and is_chinese_sentence(body["error"])


def test_tasks_go_from_pending_to_running_to_done_as_time_passes(start_service):
    service = start_service(*keyed("--pending-seconds", "0.6", "--running-seconds", "0.6"))
    submitted = time.monotonic()
    [item] = service.submit(KEY, [("a.png", IMAGE)]).json()["items"]
    seen = [("pending", 0.0)]
    progress = {"pending": [item["progress"]], "running": [], "done": []}
    while seen[-1][0] != "done" and time.monotonic() - submitted < 10:
        time.sleep(0.05)
        task = service.task(KEY, item["id"])
        progress[task["status"]].append(task["progress"])
        if task["status"] != seen[-1][0]:
            seen.append((task["status"], time.monotonic() - submitted))
    assert [status for status, _ in seen] == ["pending", "running", "done"]
    assert seen[1][1] >= 0.6 and seen[2][1] >= 1.2
    # Progress in percent: none while queued, rising with the time running, whole at the end.
    assert set(progress["pending"]) == {0} and set(progress["done"]) == {100}
    assert progress["running"] == sorted(progress["running"]) and len(set(progress["running"])) > 3
    assert all(0 <= figure <= 99 for figure in progress["running"])


@pytest.mark.parametrize("size, mode, output_size, expected", [
    ((300, 200), "RGB", 1080, (1620, 1080)),
    ((200, 300), "RGB", 1440, (1440, 2160)),
    ((64, 64), "RGB", 1080, (1080, 1080)),
    ((3000, 2000), "RGB", 1080, (1620, 1080)),  # larger than asked: made smaller
    ((30, 20), "RGBA", 1080, (1620, 1080)),
    ((30, 20), "L", 1080, (1620, 1080)),
])
def test_done_task_output_is_a_png_scaled_to_the_short_side_with_the_aspect_kept(
        start_service, size, mode, output_size, expected):
    service = start_service(*keyed(*AT_ONCE))
    # Left half red, right half blue, so a flipped or garbled result shows.
    source = Image.new(mode, size, "red" if mode != "L" else 60)
    source.paste("blue" if mode != "L" else 200, (size[0] // 2, 0, size[0], size[1]))
    data = io.BytesIO()
    source.save(data, "PNG")
    [item] = service.submit(KEY, [("comfyui_1.png", data.getvalue())], output_size=output_size).json()["items"]

    task = service.task(KEY, item["id"])
    assert task["status"] == "done"
    [output] = task["outputs"]
    assert output["url"].startswith("/") and not output["url"].startswith("//")
    reply = service.call("GET", output["url"], key=KEY)
    assert reply.status == 200 and reply.content_type == "image/png"
    assert reply.body.startswith(b"\x89PNG\r\n\x1a\n")
    result = Image.open(io.BytesIO(reply.body))
    assert result.format == "PNG" and result.size == expected
    assert result.mode == ("RGBA" if mode == "RGBA" else "RGB")
    rgb = result.convert("RGB")
    left, right = rgb.getpixel((expected[0] // 4, expected[1] // 2)), rgb.getpixel((expected[0] * 3 // 4, 0))
    if mode == "L":
        assert left[0] < 100 < right[0]
    else:
        assert left[0] > 200 > left[2] and right[2] > 200 > right[0]
    # A second download gives the same file.
    assert service.call("GET", output["url"], key=KEY).body == reply.body


def test_prepared_results_are_photo_like_pngs_of_each_task_size_made_once_per_size(start_service):
    service = start_service(*keyed(*AT_ONCE, "--prepared-results"))
    sources = [("red.png", png(300, 200, colour=(255, 0, 0))), ("blue.png", png(300, 200, colour=(0, 0, 255))),
               ("tall.png", png(200, 300))]
    items = service.submit(KEY, sources, output_size=1080).json()["items"]

    results = []
    for item in items:
        reply = service.call("GET", service.task(KEY, item["id"])["outputs"][0]["url"], key=KEY)
        assert reply.status == 200 and reply.content_type == "image/png"
        results.append(reply.body)
    images = [Image.open(io.BytesIO(result)) for result in results]
    assert [(image.format, image.mode, image.size) for image in images] == [
        ("PNG", "RGB", (1620, 1080)), ("PNG", "RGB", (1620, 1080)), ("PNG", "RGB", (1080, 1620))]
    # Not made from each source: two sources of one size get the same bytes.
    assert results[0] == results[1]
    # Neither flat nor one colour per channel: every channel spans most of the range.
    assert all(high - low > 150 for low, high in images[2].getextrema())


def test_output_names_come_from_the_final_part_of_the_uploaded_name(start_service):
    service = start_service(*keyed(*AT_ONCE))
    uploads = ["comfyui_1.png", "../../etc/passwd.png", "C:\\图片\\猫 咪.webp"]
    items = service.submit(KEY, [(name, IMAGE) for name in uploads], output_size=2160).json()["items"]
    outputs = [service.task(KEY, item["id"])["outputs"][0] for item in items]
    assert [output["name"] for output in outputs] == ["comfyui_1_4K.png", "passwd_4K.png", "猫_咪_4K.png"]
    assert [output["url"] for output in outputs] == [f"/api/comfy/tasks/{item['id']}/outputs/1" for item in items]


@pytest.mark.parametrize("flags, expected_status, refunded", [
    (HELD_PENDING, "cancelled", True),
    (HELD_RUNNING, "cancelled", False),
    (AT_ONCE, "done", False),  # too late: an ended task stays as it ended
])
def test_cancelling_refunds_only_a_task_still_waiting_in_the_queue(start_service, flags, expected_status, refunded):
    service = start_service(*keyed(*flags))
    items = service.submit(KEY, [("a.png", IMAGE), ("b.png", IMAGE)], quality="fine").json()["items"]
    assert service.balance(KEY) == START - 8

    reply = service.call("POST", f"/api/comfy/tasks/{items[0]['id']}/cancel", b"", key=KEY)
    assert reply.status == 200, reply
    assert reply.json()["task"]["status"] == expected_status
    task = service.task(KEY, items[0]["id"])
    assert (task["status"], task["refunded"]) == (expected_status, refunded)
    assert service.balance(KEY) == START - 8 + (4 if refunded else 0)
    # The other task of the submission goes on untouched, and cancelling twice refunds once.
    assert service.task(KEY, items[1]["id"])["status"] != "cancelled"
    service.call("POST", f"/api/comfy/tasks/{items[0]['id']}/cancel", b"", key=KEY)
    assert service.balance(KEY) == START - 8 + (4 if refunded else 0)


def test_a_cancelled_task_stays_cancelled_and_has_nothing_to_download(start_service):
    service = start_service(*keyed("--pending-seconds", "0.3", "--running-seconds", "0"))
    item, sibling = service.submit(KEY, [("a.png", IMAGE), ("b.png", IMAGE)]).json()["items"]
    service.call("POST", f"/api/comfy/tasks/{item['id']}/cancel", b"", key=KEY)
    # Made at the same moment, the sibling ending shows the cancelled task's time in the queue is over.
    wait_for(lambda: service.task(KEY, sibling["id"])["status"] == "done", "the task not cancelled to end")
    task = service.task(KEY, item["id"])
    assert (task["status"], task["outputs"]) == ("cancelled", [])
    reply = service.call("GET", f"/api/comfy/tasks/{item['id']}/outputs/1", key=KEY)
    assert_refusal(reply, 404, "output_not_found")


@pytest.mark.parametrize("message", ["显存不足，这张图没能处理完", ""])
def test_failed_task_carries_its_message_and_gives_the_credits_back(start_service, message):
    service = start_service(*keyed("--pending-seconds", "0", "--running-seconds", "0.2",
                                   "--fail-tasks", message))
    [item] = service.submit(KEY, [("a.png", IMAGE)], output_size=2160).json()["items"]
    assert service.balance(KEY) == START - 5
    # The balance shows the refund even before anyone looked at the task.
    wait_for(lambda: service.balance(KEY) == START, "the failed task's credits to come back")
    task = service.task(KEY, item["id"])
    assert (task["status"], task["error"], task["outputs"], task["refunded"]) == ("failed", message, [], True)
    assert service.balance(KEY) == START


def test_a_numbered_failure_hits_that_task_counted_across_submissions(start_service):
    service = start_service(*keyed(*AT_ONCE, "--fail-task", "2=第二张失败了"))
    first = service.submit(KEY, [("1.png", IMAGE)]).json()["items"]
    second = service.submit(KEY, [("2.png", IMAGE), ("3.png", IMAGE)]).json()["items"]
    tasks = [service.task(KEY, item["id"]) for item in first + second]
    assert [(task["status"], task["error"]) for task in tasks] == [
        ("done", ""), ("failed", "第二张失败了"), ("done", "")]
    assert service.balance(KEY) == START - 2 * 2


def test_with_no_outputs_a_task_ends_done_with_an_empty_list(start_service):
    service = start_service(*keyed(*AT_ONCE, "--no-outputs"))
    [item] = service.submit(KEY, [("a.png", IMAGE)]).json()["items"]
    task = service.task(KEY, item["id"])
    assert (task["status"], task["outputs"]) == ("done", [])
    assert service.balance(KEY) == START - 2
    assert_refusal(service.call("GET", f"/api/comfy/tasks/{item['id']}/outputs/1", key=KEY), 404, "output_not_found")


def test_task_lookups_are_refused_with_their_own_status(start_service):
    service = start_service("--key", f"{KEY}={START}", "--key", "pk_other=50", *HELD_PENDING)
    [item] = service.submit(KEY, [("a.png", IMAGE)]).json()["items"]
    task = f"/api/comfy/tasks/{item['id']}"
    cases = [
        ("GET", task, None, 401, "missing_key"),
        ("GET", task, "pk_unknown", 401, "invalid_key"),
        ("GET", "/api/comfy/tasks/t_0000000000000000", KEY, 404, "task_not_found"),
        ("GET", task, "pk_other", 404, "task_not_found"),
        ("POST", task + "/cancel", "pk_other", 404, "task_not_found"),
        ("POST", "/api/comfy/tasks/t_0000000000000000/cancel", KEY, 404, "task_not_found"),
        ("GET", task + "/outputs/1", KEY, 409, "output_not_ready"),
        ("GET", task + "/outputs/1", "pk_other", 404, "task_not_found"),
        ("POST", "/api/comfy/tasks", None, 401, "missing_key"),
        ("POST", "/api/comfy/tasks", "pk_unknown", 401, "invalid_key"),
    ]
    for method, path, key, status, code in cases:
        reply = service.call(method, path, b"" if method == "POST" else None, key=key)
        assert_refusal(reply, status, code)
    # The other account's attempts changed nothing.
    assert service.task(KEY, item["id"])["status"] == "pending"
    assert service.balance("pk_other") == 50


@pytest.mark.parametrize("number", ["2", "0", "01", "1x", "%31"])
def test_only_existing_output_numbers_can_be_downloaded(start_service, number):
    service = start_service(*keyed(*AT_ONCE))
    [item] = service.submit(KEY, [("a.png", IMAGE)]).json()["items"]
    reply = service.call("GET", f"/api/comfy/tasks/{item['id']}/outputs/{number}", key=KEY)
    assert_refusal(reply, 404, "output_not_found")


@pytest.mark.parametrize("flag, method, path, status, content_type, body", [
    ("submit=503", "POST", "/api/comfy/tasks", 503, "application/json",
     {"error": "远端暂时无法处理这个请求，请稍后再试", "code": "injected_failure"}),
    ("submit=502:html", "POST", "/api/comfy/tasks", 502, "text/html", None),
    ("me=500:code", "GET", "/api/comfy/me", 500, "application/json", {"code": "injected_failure"}),
    ("task=500:array", "GET", "/api/comfy/tasks/t_1", 500, "application/json",
     ["远端暂时无法处理这个请求，请稍后再试"]),
    ("task=200:html", "GET", "/api/comfy/tasks/t_1", 200, "text/html", None),
    ("cancel=502:empty", "POST", "/api/comfy/tasks/t_1/cancel", 502, "text/plain", b""),
    ("download=404", "GET", "/api/comfy/tasks/t_1/outputs/1", 404, "application/json",
     {"error": "远端暂时无法处理这个请求，请稍后再试", "code": "injected_failure"}),
])
def test_injected_answers_replace_the_endpoint(start_service, flag, method, path, status, content_type, body):
    service = start_service(*keyed("--inject", flag))
    request_body = multipart([], [("a.png", IMAGE)])[0] if method == "POST" else None
    reply = service.call(method, path, request_body, key=KEY)
    assert (reply.status, reply.content_type) == (status, content_type)
    if content_type == "text/html":
        assert reply.body.startswith(b"<html>") and str(status).encode() in reply.body
    elif body == b"":
        assert reply.body == b""
    else:
        assert reply.json() == body
    if not flag.startswith("me"):
        assert service.balance(KEY) == START  # nothing charged behind an injected answer


def test_an_injection_leaves_the_other_endpoints_alone(start_service):
    service = start_service(*keyed(*AT_ONCE, "--inject", "download=502:html"))
    [item] = service.submit(KEY, [("a.png", IMAGE)]).json()["items"]
    task = service.task(KEY, item["id"])
    assert task["status"] == "done"
    assert service.call("GET", task["outputs"][0]["url"], key=KEY).status == 502


@pytest.mark.parametrize("flag", ["--inject=upload=500", "--inject=me=99", "--inject=me=500:xml",
                                  "--fail-task=0=x", "--pending-seconds=-1", "--running-seconds=nan",
                                  "--drop-answer=upload=1", "--drop-answer=submit=0", "--stall=task=-1",
                                  "--throttle=0", "--throttle=1.5"])
def test_flags_out_of_range_stop_the_service_before_it_listens(flag):
    result = subprocess.run([sys.executable, str(SERVER), "--port", "0", flag],
                            capture_output=True, timeout=30)
    assert result.returncode == 2
    assert result.stdout == b""


def test_record_lists_form_fields_and_file_sizes_instead_of_the_image_bytes(start_service):
    service = start_service(*keyed(*HELD_PENDING))
    images = [png(20, 10), png(30, 30)]
    fields = [("enhance_type", "upscale"), ("quality", "fine"), ("output_size", 2160)]
    body, content_type = multipart(fields, [("comfyui_1.png", images[0]), ("图 2.png", images[1])], boundary=B)
    assert service.call("POST", "/api/comfy/tasks", body, {"Content-Type": content_type}, key=KEY).status == 200
    broken = b"--x\r\nno end"
    service.call("POST", "/api/comfy/tasks", broken, {"Content-Type": "multipart/form-data; boundary=x"}, key=KEY)

    recorded, refused = service.requests()
    assert recorded["form"] == [
        {"name": "enhance_type", "value": "upscale"},
        {"name": "quality", "value": "fine"},
        {"name": "output_size", "value": "2160"},
        {"name": "files", "filename": "comfyui_1.png", "content_type": "image/png",
         "size": len(images[0]), "sha256": hashlib.sha256(images[0]).hexdigest()},
        {"name": "files", "filename": "图 2.png", "content_type": "image/png",
         "size": len(images[1]), "sha256": hashlib.sha256(images[1]).hexdigest()},
    ]
    # The framing stays as sent, byte for byte, with each file's bytes replaced by their size.
    expected = body.replace(images[0], f"[{len(images[0])} bytes]".encode())
    expected = expected.replace(images[1], f"[{len(images[1])} bytes]".encode())
    assert recorded["body"] == expected.decode("utf-8")
    # A body that does not parse is recorded as it came.
    assert "form" not in refused and refused["body"] == broken.decode()


# Submissions carrying an Idempotency-Key, so a client that lost an answer can send again.

def idempotent(value):
    return {"Idempotency-Key": value}


# A UUID as clients send, the longest key allowed, and every kind of printable character.
@pytest.mark.parametrize("value", ["6f1d2c1e-3b7a-4c5e-9d1a-0b2c3d4e5f60", "k" * 200, "a b~!\"{}"])
def test_a_repeated_idempotency_key_answers_the_first_tasks_as_they_are_now_without_a_second_charge(
        start_service, value):
    service = start_service(*keyed("--pending-seconds", "0.3", "--running-seconds", "60"))
    files = [("a.png", IMAGE), ("b.png", IMAGE)]
    first = service.submit(KEY, files, headers=idempotent(value))
    assert first.status == 200, first
    wait_for(lambda: {service.task(KEY, item["id"])["status"] for item in first.json()["items"]} == {"running"},
             "the first tasks to leave the queue")
    again = service.submit(KEY, files, headers=idempotent(value))

    assert again.status == 200, again
    assert [reply.headers.get("Idempotency-Key") for reply in (first, again)] == [value, value]
    assert [item["id"] for item in again.json()["items"]] == [item["id"] for item in first.json()["items"]]
    # The repeat shows the tasks as they are by then, not a copy of the first answer.
    assert [item["status"] for item in first.json()["items"]] == ["pending", "pending"]
    assert [item["status"] for item in again.json()["items"]] == ["running", "running"]
    assert first.json()["balance"] == again.json()["balance"] == service.balance(KEY) == START - 4


@pytest.mark.parametrize("case, key, value, repeat", [
    ("same account, same key", KEY, "retry-1", True),
    ("another account, same key", "pk_other", "retry-1", False),
    ("same account, another key", KEY, "retry-2", False),
    ("same account, no key", KEY, None, False),
])
def test_only_the_same_account_with_the_same_idempotency_key_gets_the_first_tasks_back(
        start_service, case, key, value, repeat):
    service = start_service(*keyed(*HELD_PENDING, "--key", f"pk_other={START}"))
    [first] = service.submit(KEY, [("a.png", IMAGE)], headers=idempotent("retry-1")).json()["items"]
    second = service.submit(key, [("a.png", IMAGE)], headers=None if value is None else idempotent(value))

    assert second.status == 200, second
    assert second.headers.get("Idempotency-Key") == value
    [item] = second.json()["items"]
    assert (item["id"] == first["id"]) == repeat
    charged = {KEY: 2, "pk_other": 0}
    if not repeat:
        charged[key] += 2
    assert {account: START - service.balance(account) for account in charged} == charged


def test_a_service_ignoring_idempotency_keys_charges_every_submission_and_echoes_none(start_service):
    service = start_service(*keyed(*HELD_PENDING, "--ignore-idempotency"))
    # Not even a key it would refuse is looked at.
    replies = [service.submit(KEY, [("a.png", IMAGE)], headers=idempotent(value))
               for value in ("retry-1", "retry-1", "")]

    assert [reply.status for reply in replies] == [200, 200, 200]
    assert [reply.headers.get("Idempotency-Key") for reply in replies] == [None, None, None]
    assert len({reply.json()["items"][0]["id"] for reply in replies}) == 3
    assert service.balance(KEY) == START - 3 * 2


@pytest.mark.parametrize("value", ["", "k" * 201, "caf\xe9", "a\x01b", "tab\there", "del\x7f"])
def test_an_idempotency_key_that_is_not_1_to_200_printable_ascii_characters_is_refused(start_service, value):
    service = start_service(*keyed(*HELD_PENDING))
    reply = service.submit(KEY, [("a.png", IMAGE)], headers=idempotent(value))
    assert_refusal(reply, 400, "invalid_idempotency_key")
    assert reply.headers.get("Idempotency-Key") is None
    assert service.balance(KEY) == START


# Answers lost on the way, late answers and slow transfers.

def test_a_submission_whose_answer_was_dropped_is_charged_and_its_repeat_gets_its_tasks(start_service):
    service = start_service(*keyed("--pending-seconds", "0.3", "--running-seconds", "60",
                                   "--drop-answer", "submit=1"))
    # ConnectionResetError covers both a reset and a close without a status line.
    with pytest.raises(ConnectionResetError):
        service.submit(KEY, [("a.png", IMAGE)], headers=idempotent("retry-1"))
    assert service.balance(KEY) == START - 2

    def repeat():
        reply = service.submit(KEY, [("a.png", IMAGE)], headers=idempotent("retry-1"))
        assert reply.status == 200, reply
        assert reply.headers.get("Idempotency-Key") == "retry-1"
        assert reply.json()["balance"] == START - 2
        [item] = reply.json()["items"]
        return item["status"] == "running"

    # Running: the task is the one the lost submission made, as one a repeat made would still
    # be queued.
    wait_for(repeat, "a repeat to find the lost submission's task running")
    assert service.balance(KEY) == START - 2
    assert "Traceback" not in service.log.read_text("utf-8")


def test_answers_are_dropped_for_the_first_requests_only_counted_across_connections(start_service):
    service = start_service(*keyed("--drop-answer", "me=2"))
    for _ in range(2):
        with pytest.raises(ConnectionResetError):
            service.call("GET", "/api/comfy/me", key=KEY)
    assert [service.balance(KEY) for _ in range(2)] == [START, START]
    assert [request["path"] for request in service.requests()] == ["/api/comfy/me"] * 4


def test_a_stalled_endpoint_records_the_request_at_once_and_answers_it_late(start_service):
    service = start_service(*keyed(*HELD_PENDING, "--stall", "task=1"))
    [item] = service.submit(KEY, [("a.png", IMAGE)]).json()["items"]
    with ThreadPoolExecutor(1) as pool:
        started = time.monotonic()
        late = pool.submit(service.task, KEY, item["id"])
        wait_for(lambda: service.requests()[-1]["path"] == f"/api/comfy/tasks/{item['id']}",
                 "the stalled query to be recorded")
        # Other endpoints answer in the meantime.
        service.balance(KEY)
        assert time.monotonic() - started < 0.8
        assert late.result()["status"] == "pending"
        elapsed = time.monotonic() - started
    assert 1.0 <= elapsed < 2.0


RATE = 1024 * 1024  # bytes per second


def noise_png(side) -> bytes:
    """A PNG of random pixels, which hardly compresses: about 3 bytes a pixel."""
    image = Image.frombytes("RGB", (side, side), random.Random(side).randbytes(side * side * 3))
    out = io.BytesIO()
    image.save(out, "PNG")
    return out.getvalue()


def timed(call):
    started = time.monotonic()
    result = call()
    return result, time.monotonic() - started


def assert_paced(size, seconds):
    assert 0.85 * size / RATE <= seconds < size / RATE + 1.5, (size, seconds)


def test_a_throttle_paces_an_upload_and_a_download_at_its_rate(start_service):
    service = start_service(*keyed(*AT_ONCE, "--throttle", str(RATE)))
    body, content_type = multipart([("enhance_type", "upscale"), ("quality", "standard"), ("output_size", 1080)],
                                   [("big.png", noise_png(600))])
    reply, seconds = timed(lambda: service.call("POST", "/api/comfy/tasks", body, {"Content-Type": content_type},
                                                key=KEY))
    assert reply.status == 200, reply
    assert len(body) > 1_000_000
    assert_paced(len(body), seconds)

    # A 16 × 16 noise upscaled to 1080 × 1080 comes out at about 1 MB.
    [item] = service.submit(KEY, [("small.png", noise_png(16))]).json()["items"]
    url = service.task(KEY, item["id"])["outputs"][0]["url"]
    reply, seconds = timed(lambda: service.call("GET", url, key=KEY))
    assert reply.status == 200 and len(reply.body) > 500_000
    assert_paced(len(reply.body), seconds)


def test_a_client_leaving_part_way_through_a_throttled_transfer_leaves_the_service_quiet(start_service):
    service = start_service(*keyed(*AT_ONCE, "--throttle", str(RATE)))
    [item] = service.submit(KEY, [("small.png", noise_png(16))]).json()["items"]
    url = service.task(KEY, item["id"])["outputs"][0]["url"]

    # Gone with most of a download still to come ...
    connection = http.client.HTTPConnection("127.0.0.1", service.port, timeout=10)
    connection.request("GET", url, headers={"X-API-Key": KEY})
    connection.getresponse().read(100_000)
    connection.close()
    # ... and with most of an upload still to send, the connection reset.
    with socket.create_connection(("127.0.0.1", service.port), timeout=10) as upload:
        upload.sendall(f"POST /api/comfy/tasks HTTP/1.1\r\nHost: x\r\nX-API-Key: {KEY}\r\n"
                       "Content-Type: multipart/form-data; boundary=x\r\n"
                       f"Content-Length: {1_000_000}\r\n\r\n".encode() + b"-" * 100_000)
        time.sleep(0.2)
        upload.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

    # The service logs each request a client left; a traceback in its place would mean it did
    # not take the leaving in its stride.
    left = [f'"{method} {path} HTTP/1.1" cut short, the client went away'
            for method, path in (("GET", url), ("POST", "/api/comfy/tasks"))]

    def both_ended():
        log = service.log.read_text("utf-8")
        return log if "Traceback" in log or all(line in log for line in left) else None

    assert "Traceback" not in wait_for(both_ended, "the service to log that both clients went away")
    assert service.balance(KEY) == START - 2
