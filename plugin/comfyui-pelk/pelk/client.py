"""HTTP client of the pelk.ai remote-compute API under /api/comfy.

Checks the key and fetches the balance and option lists, submits images as a
multipart form, queries and cancels tasks and downloads their outputs, using only
the Python standard library. Error messages from the service are one Chinese
sentence for the user and are passed through unchanged; answers of any other shape
are refused with a sentence that shows what came back.
"""

import email.utils
import functools
import http.client
import io
import json
import os
import reprlib
import time
import urllib.error
import urllib.parse
import urllib.request

API_PREFIX = "/api/comfy"
# Seconds each operation may take as a whole, from connecting to the last byte of the answer.
# A cancel is short: it runs after the user pressed stop, once for every pending task.
TIMEOUTS = {"me": 30, "submit": 600, "task": 60, "cancel": 5, "download": 600}
# Characters an output url keeps as they are; anything else (a space, non-ASCII text) is
# percent-encoded, and an escape already there stays.
URL_SAFE = "/%?&=:@!$'()*+,;~"


class PelkError(RuntimeError):
    """A failure worded as one sentence for the user.

    `code` is the machine-readable reason the service gave (or None) and `status`
    the HTTP status of the answer (or None when there was no error status).
    """

    def __init__(self, message, code=None, status=None):
        super().__init__(message)
        self.code = code
        self.status = status


class TransientError(PelkError):
    """A failure that may heal if the request is sent again: the service could not be
    reached or answered 5xx or 429. `retry_after` is the wait in seconds the service
    asked for, or None."""

    def __init__(self, message, code=None, status=None, retry_after=None):
        super().__init__(message, code, status)
        self.retry_after = retry_after


_shown = reprlib.Repr()
_shown.maxlevel, _shown.maxstring, _shown.maxother = 3, 60, 60


def shown(value):
    """A short, single-line picture of a value the service sent, for a message."""
    return _shown.repr(value)


def _origin(url):
    parts = urllib.parse.urlsplit(url)
    scheme = parts.scheme.lower()
    return scheme, (parts.hostname or "").lower(), parts.port or {"http": 80, "https": 443}.get(scheme)


class _SameOriginRedirects(urllib.request.HTTPRedirectHandler):
    """Follows redirects within the service's origin only.

    Every request carries the API key, and the URL library copies it onto the
    redirected request, so a redirect to another scheme, host or port is refused
    instead of handing the key to someone else.
    """

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        try:
            same = _origin(newurl) == _origin(req.full_url)
        except ValueError:  # a port that is not a number
            same = False
        if not same:
            fp.close()
            raise PelkError(f"服务端把请求转到了别的地址（{newurl}），为保护接入密钥没有跟过去", status=code)
        return super().redirect_request(req, fp, code, msg, headers, newurl)


class _DeadlineReader(io.RawIOBase):
    """The receiving side of a connection, each read of it armed with what is left of the deadline."""

    def __init__(self, raw, armed):
        super().__init__()
        self._raw = raw
        self._armed = armed

    def readable(self):
        return True

    def readinto(self, buffer):
        return self._armed(self._raw.readinto, buffer)

    def fileno(self):
        return self._raw.fileno()

    def close(self):
        self._raw.close()
        super().close()


class _DeadlineSocket:
    """A connected socket whose sends and receives all end by one deadline.

    The URL library's time-out applies to each read of the socket on its own, so a
    service trickling a byte at a time could hold a request for ever.
    """

    def __init__(self, sock, deadline):
        self._sock = sock
        self._deadline = deadline

    def armed(self, operation, *args):
        left = self._deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("timed out")
        self._sock.settimeout(left)
        return operation(*args)

    def sendall(self, data):
        # Since Python 3.5 a socket's time-out bounds the whole sendall.
        self.armed(self._sock.sendall, data)

    def makefile(self, mode):
        # The socket's own file keeps it open until the answer has been read, whenever
        # the connection itself is closed.
        return io.BufferedReader(_DeadlineReader(self._sock.makefile("rb", buffering=0), self.armed))

    def close(self):
        self._sock.close()


class _DeadlineConnection:
    """Mixed into an http.client connection: once connected, its socket keeps the deadline."""

    def __init__(self, *args, deadline, **kwargs):
        super().__init__(*args, **kwargs)
        self._deadline = deadline

    def connect(self):
        super().connect()
        self.sock = _DeadlineSocket(self.sock, self._deadline)


class _DeadlineHTTPConnection(_DeadlineConnection, http.client.HTTPConnection):
    pass


class _DeadlineHTTPSConnection(_DeadlineConnection, http.client.HTTPSConnection):
    pass


class _DeadlineHTTPHandler(urllib.request.HTTPHandler):
    def __init__(self, deadline):
        super().__init__()
        self._deadline = deadline

    def http_open(self, req):
        return self.do_open(functools.partial(_DeadlineHTTPConnection, deadline=self._deadline), req)


class _DeadlineHTTPSHandler(urllib.request.HTTPSHandler):
    def __init__(self, deadline):
        super().__init__()
        self._deadline = deadline

    def https_open(self, req):
        connection = functools.partial(_DeadlineHTTPSConnection, deadline=self._deadline)
        return self.do_open(connection, req, context=self._context)


def _multipart(fields, files):
    """The body and content type of a multipart form: text fields first, then the files."""
    boundary = "----pelk" + os.urandom(16).hex()
    dash = b"--" + boundary.encode("ascii")
    body = bytearray()
    for name, value in fields:
        body += dash + b"\r\n"
        body += f'Content-Disposition: form-data; name="{name}"\r\n\r\n'.encode("utf-8")
        body += str(value).encode("utf-8") + b"\r\n"
    for filename, data in files:
        # A quote or line break in the name would end the header value early.
        clean = "".join(char for char in filename if char not in '"\r\n')
        body += dash + b"\r\n"
        body += f'Content-Disposition: form-data; name="files"; filename="{clean}"\r\n'.encode("utf-8")
        body += b"Content-Type: image/png\r\n\r\n"
        body += data + b"\r\n"
    body += dash + b"--\r\n"
    return bytes(body), f"multipart/form-data; boundary={boundary}"


class PelkClient:
    """One node run's connection settings; keeps no connection between requests."""

    def __init__(self, base_url, api_key, timeout=120.0):
        self.base_url = base_url.rstrip("/")
        self.api_key = api_key
        self.timeout = timeout

    def me(self):
        """Checks the key; returns the balance and the option lists."""
        return self._json("GET", API_PREFIX + "/me", timeout=TIMEOUTS["me"])

    def submit(self, images, enhance_type, quality, output_size):
        """Uploads (file name, PNG bytes) pairs; returns "items" (one task each, in upload
        order, with distinct ids) and "balance"."""
        fields = [("enhance_type", enhance_type), ("quality", quality), ("output_size", output_size)]
        body, content_type = _multipart(fields, images)
        answer = self._json("POST", API_PREFIX + "/tasks", body, content_type, timeout=TIMEOUTS["submit"])
        _check_items(answer, len(images))
        return answer

    def task(self, task_id):
        """Returns an object whose "task" member is the task's current state: the task
        asked about, with a text status and, once done, a list of outputs."""
        answer = self._json("GET", f"{API_PREFIX}/tasks/{_segment(task_id)}", timeout=TIMEOUTS["task"])
        _check_task(answer, task_id)
        return answer

    def cancel(self, task_id):
        return self._json("POST", f"{API_PREFIX}/tasks/{_segment(task_id)}/cancel", timeout=TIMEOUTS["cancel"])

    def download(self, url):
        """The bytes of an output, given its "url" relative to the base URL."""
        # Only a path on the service itself: an absolute or scheme-relative address
        # would send the key to whatever host the answer named.
        if not isinstance(url, str) or not url.startswith("/") or url.startswith("//") or not url.isprintable():
            raise PelkError(f"服务端给的产物地址不是本站的路径，没有下载：{shown(url)}")
        return self._request("GET", urllib.parse.quote(url, safe=URL_SAFE), timeout=TIMEOUTS["download"])[0]

    def _json(self, method, path, body=None, content_type=None, timeout=None):
        data = self._request(method, path, body, content_type, timeout)[0]
        try:
            value = json.loads(data.decode("utf-8"))
        except (ValueError, RecursionError) as error:
            raise PelkError(f"服务端返回了无法解析的内容：{error}") from None
        if not isinstance(value, dict):
            raise PelkError(f"服务端返回了无法解析的内容：应为 JSON 对象，收到的是 {type(value).__name__}")
        return value

    def _request(self, method, path, body=None, content_type=None, timeout=None):
        """Sends one request; returns the body and content type of a successful answer."""
        timeout = self.timeout if timeout is None else timeout
        deadline = time.monotonic() + timeout
        headers = {"X-API-Key": self.api_key, "Accept": "application/json", "User-Agent": "comfyui-pelk"}
        if content_type:
            headers["Content-Type"] = content_type
        opener = urllib.request.build_opener(
            _SameOriginRedirects, _DeadlineHTTPHandler(deadline), _DeadlineHTTPSHandler(deadline))
        try:
            request = urllib.request.Request(self.base_url + path, data=body, headers=headers, method=method)
            with opener.open(request, timeout=timeout) as response:
                return response.read(), response.headers.get("Content-Type", "")
        except urllib.error.HTTPError as error:
            raise _status_error(error) from None
        except urllib.error.URLError as error:
            raise self._unreachable(error.reason) from None
        except (OSError, http.client.HTTPException) as error:
            # Reset, cut short or out of time once the answer had begun.
            raise self._unreachable(error) from None
        except ValueError:
            # The URL library's own text may quote a header value, and so the key.
            raise PelkError(f"请求发不出去：服务地址 {self.base_url} 或接入密钥的格式不对") from None

    def _unreachable(self, reason):
        return TransientError(f"连不上 {self.base_url}：{reason}")


def _segment(task_id):
    return urllib.parse.quote(str(task_id), safe="")


def _status_error(error):
    try:
        payload = json.loads(error.read().decode("utf-8"))
    except (OSError, ValueError, RecursionError, http.client.HTTPException):
        payload = None
    finally:
        error.close()
    if not isinstance(payload, dict):
        payload = {}
    message = str(payload.get("error") or "") or f"请求失败（HTTP {error.code}）"
    code = None if payload.get("code") is None else str(payload["code"])
    if error.code >= 500 or error.code == 429:
        return TransientError(message, code, error.code, _retry_after(error.headers.get("Retry-After")))
    return PelkError(message, code, error.code)


def _retry_after(value):
    """Seconds from a Retry-After header (a number of seconds or an HTTP date), or None."""
    if not value:
        return None
    if value.strip().isdigit():
        return float(value.strip())
    try:
        when = email.utils.parsedate_to_datetime(value)
    except (TypeError, ValueError):
        return None
    return max(0.0, when.timestamp() - time.time()) if when.tzinfo else None


def _check_items(answer, count):
    """The submission answer holds one task per uploaded image, each with an id of its own."""
    items = answer.get("items")
    if not isinstance(items, list) or not all(isinstance(item, dict) for item in items):
        raise PelkError(f"服务端的提交回答里没有任务列表：{shown(answer)}")
    ids = [item.get("id") for item in items]
    for task_id in ids:
        _check_id(task_id)
    if len(ids) != count or len(set(ids)) != count:
        raise PelkError(f"提交了 {count} 张图，服务端回的任务却是 {shown(ids)}，对不上。请到 pelk.ai 的工作台确认扣费和结果")


def _check_id(task_id):
    # A control character or a lone surrogate could not travel in a URL or a file name.
    if not isinstance(task_id, str) or not task_id or not task_id.isprintable():
        raise PelkError(f"服务端给的任务编号不能用：{shown(task_id)}")


def _check_task(answer, task_id):
    task = answer.get("task")
    if not isinstance(task, dict):
        raise PelkError(f"服务端回的任务状态里没有任务：{shown(answer)}")
    if task.get("id") != task_id:
        raise PelkError(f"服务端回的任务状态对不上：问的是 {shown(task_id)}，回的是 {shown(task.get('id'))}")
    if not isinstance(task.get("status"), str):
        raise PelkError(f"服务端回的任务状态不是文字：{shown(task.get('status'))}")
    if task["status"] == "done":
        _check_outputs(task.get("outputs"))


def _check_outputs(outputs):
    """A done task's outputs: missing or a list of objects, each with a url and a name."""
    if outputs is None:
        return
    if not isinstance(outputs, list):
        raise PelkError(f"服务端回的产物列表不是列表：{shown(outputs)}")
    for output in outputs:
        if not (isinstance(output, dict) and isinstance(output.get("url"), str)
                and isinstance(output.get("name"), str) and output["name"]):
            raise PelkError(f"服务端回的产物缺少 url 或 name：{shown(output)}")
