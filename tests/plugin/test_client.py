"""The plugin's HTTP client against small local servers scripted per case."""

import email.utils
import re
import socket
import struct
import time
from datetime import datetime, timedelta, timezone

import pytest

ME = "/api/comfy/me"


@pytest.fixture
def client_of(pelk):
    """A client of the given base URL with the key "pk_test"."""
    return lambda base_url: pelk.client.PelkClient(base_url, "pk_test")


def header(request, name):
    return request[2].get(name)


def test_requests_carry_the_key_and_fixed_headers_without_double_slashes(scripted_server, client_of):
    scripted_server.answer("GET", ME, body={"balance": 7, "options": {}})
    scripted_server.answer("GET", "/api/comfy/tasks/t%2F1", body={"task": {"id": "t/1", "status": "pending"}})
    scripted_server.answer("POST", "/api/comfy/tasks/t1/cancel", body={"task": {"id": "t1"}})
    client = client_of(scripted_server.base_url + "//")

    assert client.me() == {"balance": 7, "options": {}}
    assert client.task("t/1")["task"]["id"] == "t/1"
    client.cancel("t1")

    assert [(method, path) for method, path, _, _ in scripted_server.requests] == [
        ("GET", ME), ("GET", "/api/comfy/tasks/t%2F1"), ("POST", "/api/comfy/tasks/t1/cancel"),
    ]
    for request in scripted_server.requests:
        assert header(request, "X-API-Key") == "pk_test"
        assert header(request, "Accept") == "application/json"
        assert header(request, "User-Agent") == "comfyui-pelk"
    cancel = scripted_server.requests[2]
    assert cancel[3] == b"" and header(cancel, "Content-Type") is None


def test_submit_sends_the_fields_then_the_files_as_one_multipart_form(scripted_server, client_of):
    items = [{"id": "t1", "status": "pending"}, {"id": "t2", "status": "pending"}]
    scripted_server.answer("POST", "/api/comfy/tasks", body={"items": items, "balance": 1})
    scripted_server.answer("POST", "/api/comfy/tasks", body={"items": items[:1], "balance": 1})
    client = client_of(scripted_server.base_url)
    images = [("comfyui_1.png", b"\x89PNG one"), ('a"b\r\nc.png', b"\x89PNG\r\ntwo")]

    assert client.submit(images, "upscale", "fine", 2160) == {"items": items, "balance": 1}
    client.submit(images[:1], "upscale", "fine", 2160)

    (_, _, headers, body), (_, _, second_headers, _) = scripted_server.requests
    match = re.fullmatch(r"multipart/form-data; boundary=(----pelk[0-9a-f]{32})", headers["Content-Type"])
    assert match, headers["Content-Type"]
    boundary = match.group(1).encode()
    assert second_headers["Content-Type"] != headers["Content-Type"]  # a fresh boundary per form
    assert body == (
        b"--" + boundary + b"\r\n"
        b'Content-Disposition: form-data; name="enhance_type"\r\n\r\nupscale\r\n'
        b"--" + boundary + b"\r\n"
        b'Content-Disposition: form-data; name="quality"\r\n\r\nfine\r\n'
        b"--" + boundary + b"\r\n"
        b'Content-Disposition: form-data; name="output_size"\r\n\r\n2160\r\n'
        b"--" + boundary + b"\r\n"
        b'Content-Disposition: form-data; name="files"; filename="comfyui_1.png"\r\n'
        b"Content-Type: image/png\r\n\r\n\x89PNG one\r\n"
        b"--" + boundary + b"\r\n"
        b'Content-Disposition: form-data; name="files"; filename="abc.png"\r\n'
        b"Content-Type: image/png\r\n\r\n\x89PNG\r\ntwo\r\n"
        b"--" + boundary + b"--\r\n"
    )


HTML_502 = b"<html><body><h1>502 Bad Gateway</h1></body></html>"


IN_A_MINUTE = object()  # a Retry-After date a minute after the request


def in_a_minute():
    return email.utils.format_datetime(datetime.now(timezone.utc) + timedelta(seconds=60), usegmt=True)


@pytest.mark.parametrize(
    "status, body, headers, message, code, retry_after",
    [
        (401, {"error": "接入密钥无效或已被撤销，请重新登录", "code": "invalid_key"}, {},
         "接入密钥无效或已被撤销，请重新登录", "invalid_key", "never"),
        (402, {"error": "积分不够了"}, {}, "积分不够了", None, "never"),
        (404, {"error": "", "code": "not_found"}, {}, "请求失败（HTTP 404）", "not_found", "never"),
        (500, ["not", "an", "object"], {}, "请求失败（HTTP 500）", None, None),
        (502, HTML_502, {}, "请求失败（HTTP 502）", None, None),
        (503, b"\xff\xfe not utf-8", {"Retry-After": "7"}, "请求失败（HTTP 503）", None, 7.0),
        (400, b"", {}, "请求失败（HTTP 400）", None, "never"),
        (429, {"error": "请求太频繁了，请稍后再试"}, {"Retry-After": IN_A_MINUTE},
         "请求太频繁了，请稍后再试", None, 60.0),
        (503, b"", {"Retry-After": "soon"}, "请求失败（HTTP 503）", None, None),
    ],
    ids=["sentence-and-code", "sentence-only", "empty-sentence", "json-array", "html-502", "not-utf8",
         "empty", "429-with-date", "unreadable-retry-after"],
)
def test_error_statuses_become_one_sentence_with_code_and_status(
    scripted_server, client_of, pelk, status, body, headers, message, code, retry_after
):
    headers = {name: in_a_minute() if value is IN_A_MINUTE else value for name, value in headers.items()}
    scripted_server.answer("GET", ME, status=status, body=body, headers=headers)

    with pytest.raises(pelk.client.PelkError) as caught:
        client_of(scripted_server.base_url).me()

    assert (str(caught.value), caught.value.code, caught.value.status) == (message, code, status)
    # The URL library's exception stays out of what ComfyUI shows under the node.
    assert caught.value.__cause__ is None and caught.value.__suppress_context__
    # 5xx and 429 may heal, with the wait the service asked for; other statuses will not.
    if retry_after == "never":
        assert not isinstance(caught.value, pelk.client.TransientError)
    else:
        assert isinstance(caught.value, pelk.client.TransientError)
        assert caught.value.retry_after == (pytest.approx(retry_after, abs=2) if retry_after else None)


@pytest.mark.parametrize(
    "body", [b"{not json", b"\xff\xfe\x00", b'"a text"'], ids=["syntax", "not-utf8", "not-object"]
)
def test_a_successful_answer_that_is_not_a_json_object_is_refused(scripted_server, client_of, pelk, body):
    scripted_server.answer("GET", ME, body=body, headers={"Content-Type": "application/json"})

    with pytest.raises(pelk.client.PelkError, match="^服务端返回了无法解析的内容：") as caught:
        client_of(scripted_server.base_url).me()

    assert caught.value.status is None


def test_an_unreachable_service_names_the_base_url_and_the_reason(client_of, pelk):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]  # closed again before the request: nobody listens
    base_url = f"http://127.0.0.1:{port}"

    with pytest.raises(pelk.client.PelkError) as caught:
        client_of(base_url + "/").me()

    assert str(caught.value).startswith(f"连不上 {base_url}：")
    assert "refused" in str(caught.value).lower()
    assert (caught.value.code, caught.value.status) == (None, None)


def test_a_redirect_within_the_origin_is_followed_with_the_key(scripted_server, client_of):
    scripted_server.answer("GET", ME, status=302, headers={"Location": "/api/comfy/me/v2"})
    scripted_server.answer("GET", "/api/comfy/me/v2", body={"balance": 3})

    assert client_of(scripted_server.base_url).me() == {"balance": 3}

    assert [request[1] for request in scripted_server.requests] == [ME, "/api/comfy/me/v2"]
    assert header(scripted_server.requests[1], "X-API-Key") == "pk_test"


@pytest.mark.parametrize("target", ["other-port", "other-host", "other-scheme", "bad-port"])
def test_a_redirect_to_another_origin_is_refused_before_the_key_leaves(
    scripted_server_factory, client_of, pelk, target
):
    service, elsewhere = scripted_server_factory(), scripted_server_factory()
    elsewhere.answer("GET", "/steal", body={"balance": 0})
    location = {
        "other-port": f"{elsewhere.base_url}/steal",
        # Same port, other host name: another origin although it reaches the same socket.
        "other-host": f"http://localhost:{service.port}/steal",
        "other-scheme": f"https://127.0.0.1:{service.port}/steal",
        "bad-port": f"http://127.0.0.1:{service.port}x/steal",
    }[target]
    service.answer("GET", ME, status=302, headers={"Location": location})

    with pytest.raises(pelk.client.PelkError) as caught:
        client_of(service.base_url).me()

    assert location in str(caught.value) and "接入密钥" in str(caught.value)
    assert [request[1] for request in service.requests] == [ME]
    assert elsewhere.requests == []


def test_download_returns_the_raw_bytes_of_a_path_on_the_service(scripted_server, client_of):
    scripted_server.answer(
        "GET", "/outputs/t1/result.png", body=b"\x89PNG raw", headers={"Content-Type": "image/png"})

    assert client_of(scripted_server.base_url + "/").download("/outputs/t1/result.png") == b"\x89PNG raw"
    assert header(scripted_server.requests[0], "X-API-Key") == "pk_test"


@pytest.mark.parametrize(
    "url",
    ["https://elsewhere.example/x.png", "//elsewhere.example/x.png", "outputs/x.png", "", None],
    ids=["absolute", "scheme-relative", "relative", "empty", "missing"],
)
def test_download_refuses_an_address_that_is_not_a_path_on_the_service(scripted_server, client_of, pelk, url):
    with pytest.raises(pelk.client.PelkError, match="不是本站的路径"):
        client_of(scripted_server.base_url).download(url)

    assert scripted_server.requests == []


TASK = "/api/comfy/tasks/t1"


@pytest.mark.parametrize(
    "manner", [{"trickle": 0.05}, {"trickle_body": 0.05}], ids=["slow-headers", "slow-body"])
def test_a_trickling_answer_ends_at_the_operation_deadline(scripted_server, client_of, pelk, monkeypatch, manner):
    # Each byte comes well within the time-out, but the whole answer would take over 10 s.
    monkeypatch.setitem(pelk.client.TIMEOUTS, "me", 0.5)
    scripted_server.answer("GET", ME, body={"balance": 7, "padding": "x" * 200}, **manner)
    started = time.monotonic()

    with pytest.raises(pelk.client.TransientError) as caught:
        client_of(scripted_server.base_url).me()

    assert time.monotonic() - started < 1.5
    assert str(caught.value) == f"连不上 {scripted_server.base_url}：timed out"


@pytest.mark.parametrize(
    "manner", [{"drop": True}, {"headers": {"Content-Length": "100"}, "body": b'{"balance"'}],
    ids=["closed-without-answer", "body-cut-short"])
def test_a_broken_connection_is_one_sentence_that_may_heal(scripted_server, client_of, pelk, manner):
    scripted_server.answer("GET", ME, **manner)

    with pytest.raises(pelk.client.TransientError) as caught:
        client_of(scripted_server.base_url).me()

    assert str(caught.value).startswith(f"连不上 {scripted_server.base_url}：")


@pytest.mark.parametrize(
    "url, path",
    [
        ("/o/a b.png", "/o/a%20b.png"),
        ("/o/猫.png", "/o/%E7%8C%AB.png"),
        ("/o/a%20b.png?v=1&x=y", "/o/a%20b.png?v=1&x=y"),
    ],
    ids=["space", "non-ascii", "already-encoded"],
)
def test_download_percent_encodes_what_a_url_may_not_hold(scripted_server, client_of, url, path):
    scripted_server.answer("GET", path, body=b"\x89PNG raw", headers={"Content-Type": "image/png"})

    assert client_of(scripted_server.base_url).download(url) == b"\x89PNG raw"
    assert scripted_server.paths() == [path]


def test_a_key_that_cannot_be_sent_stays_out_of_the_message(scripted_server, pelk):
    client = pelk.client.PelkClient(scripted_server.base_url, "pk_secret\r\nX-Evil: 1")

    with pytest.raises(pelk.client.PelkError) as caught:
        client.me()

    assert "pk_secret" not in str(caught.value) and "格式不对" in str(caught.value)
    assert scripted_server.requests == []


@pytest.mark.parametrize("windows, layout", [(True, "HH"), (False, "ii")], ids=["windows", "elsewhere"])
def test_a_stopped_request_resets_its_connection_with_the_systems_own_linger(pelk, monkeypatch, windows, layout):
    # Windows' linger is two unsigned shorts; eight bytes of two ints only read right there
    # by the accident of byte order.
    monkeypatch.setattr(pelk.system, "WINDOWS", windows)

    assert struct.unpack(layout, pelk.client._reset_on_close()) == (1, 0)


def test_a_failure_through_the_systems_proxy_names_the_proxy_without_its_password(client_of, pelk, monkeypatch):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]  # closed again before the request: the proxy is down
    for name in ("no_proxy", "NO_PROXY", "HTTP_PROXY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("http_proxy", f"http://artist:secret@127.0.0.1:{port}")

    with pytest.raises(pelk.client.TransientError) as caught:
        client_of("http://service.invalid").me()

    assert str(caught.value).startswith(f"连不上 http://service.invalid（经代理 http://127.0.0.1:{port}）：")
    assert "secret" not in str(caught.value)
