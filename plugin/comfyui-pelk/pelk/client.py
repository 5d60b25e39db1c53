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
import socket
import struct
import time
import urllib.error
import urllib.parse
import urllib.request

from . import system

API_PREFIX = "/api/comfy"
# Seconds each operation may take as a whole, from connecting to the last byte of the answer.
# A cancel is short: it runs after the user pressed stop, all pending tasks at once.
TIMEOUTS = {"me": 30, "submit": 600, "task": 60, "cancel": 2, "download": 600}
# The longest a request goes without looking whether the user pressed stop.
STOP_CHECK_S = 0.1
# Bytes handed to the socket at a time, and read from an answer at a time.
CHUNK = 256 * 1024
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
    """The receiving side of a connection, each read of it armed with what is left of the
    deadline. It reads the socket itself: the socket's own file refuses every read after
    one has timed out, and a read here times out often, to look at the user's stop. That
    file is still held, as it keeps the socket open until the answer has been read,
    whenever the connection itself is closed."""

    def __init__(self, sock, armed):
        super().__init__()
        self._holder = sock.makefile("rb", buffering=0)
        self._sock = sock
        self._armed = armed

    def readable(self):
        return True

    def readinto(self, buffer):
        return self._armed(self._sock.recv_into, buffer)

    def fileno(self):
        return self._sock.fileno()

    def close(self):
        self._holder.close()
        super().close()


class _Watch:
    """What one request is watched by: its deadline, the user's stop and the count of bytes
    sent. `check_stop` raises when the user pressed stop (None: nothing to look at), and is
    looked at once the whole request has gone out only when `stop_once_sent`;
    `on_sent(count)` hears of every piece handed to the socket."""

    def __init__(self, deadline, check_stop=None, on_sent=None, stop_once_sent=True):
        self.deadline = deadline
        self.check_stop = check_stop
        self.on_sent = on_sent
        self.stop_once_sent = stop_once_sent
        # Set once the whole request has gone out and the answer is awaited.
        self.request_done = False
        self._next_check = 0.0

    def watching(self):
        """Whether the user's stop is looked at now."""
        return self.check_stop is not None and (self.stop_once_sent or not self.request_done)

    def stop_if_asked(self):
        if self.watching():
            self._next_check = time.monotonic() + STOP_CHECK_S
            self.check_stop()

    def due(self):
        return self.watching() and time.monotonic() >= self._next_check


class _DeadlineSocket:
    """A connected socket whose sends and receives all end by one deadline and give way
    to the user's stop within STOP_CHECK_S.

    The URL library's time-out applies to each read of the socket on its own, so a
    service trickling a byte at a time could hold a request for ever; and a blocking
    send or receive would hold a stop until the service moved.
    """

    def __init__(self, sock, watch):
        self._sock = sock
        self._watch = watch

    def armed(self, operation, *args):
        watch = self._watch
        while True:
            if watch.due():
                self._stop_if_asked()
            left = watch.deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("timed out")
            self._sock.settimeout(min(left, STOP_CHECK_S) if watch.watching() else left)
            try:
                return operation(*args)
            except TimeoutError:
                # Nothing moved in this slice; a send or receive that timed out took
                # nothing, so it is tried again after looking at the stop.
                if not watch.watching():
                    raise
                self._stop_if_asked()

    def _stop_if_asked(self):
        try:
            self._watch.stop_if_asked()
        except BaseException:
            # Abandoned: the connection is reset rather than closed, so that what the system
            # still holds of an upload is thrown away instead of reaching the service, which
            # would take the whole submission and charge it. Once all of it has been handed
            # over, the service or a proxy in between may hold it already, which no reset takes
            # back: a submission is abandoned only before that (see stopped_while_sending).
            self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, _reset_on_close())
            self._sock.close()
            raise

    def sendall(self, data):
        view = memoryview(data).cast("B")
        while view:
            sent = self.armed(self._sock.send, view[:CHUNK])
            view = view[sent:]
            if self._watch.on_sent:
                self._watch.on_sent(sent)

    def makefile(self, mode):
        # The connection asks for the answer's file only after sending the whole request.
        self._watch.request_done = True
        return io.BufferedReader(_DeadlineReader(self._sock, self.armed))

    def close(self):
        self._sock.close()


def _reset_on_close():
    """The SO_LINGER value that makes closing a socket reset its connection: the system's own
    `linger` switched on with no time to linger, two unsigned shorts on Windows, two ints
    elsewhere."""
    return struct.pack("HH" if system.WINDOWS else "ii", 1, 0)


def _system_proxy(url):
    """The proxy the URL library would send a request to `url` through, found as it finds it
    (the environment, and on Windows the registry), or None when the request goes straight
    to the service."""
    request = urllib.request.Request(url)
    proxy = urllib.request.getproxies().get(request.type)
    return None if not proxy or urllib.request.proxy_bypass(request.host) else proxy


def _without_password(proxy):
    """A proxy's address as it may be shown: without the user and password it may hold."""
    parts = urllib.parse.urlsplit(proxy if "://" in proxy else "http://" + proxy)
    return urllib.parse.urlunsplit((parts.scheme, parts.netloc.rpartition("@")[2], "", "", ""))


class _DeadlineConnection:
    """Mixed into an http.client connection: once connected, its socket keeps the watch."""

    def __init__(self, *args, watch, **kwargs):
        super().__init__(*args, **kwargs)
        self._watch = watch

    def connect(self):
        super().connect()
        self.sock = _DeadlineSocket(self.sock, self._watch)


class _DeadlineHTTPConnection(_DeadlineConnection, http.client.HTTPConnection):
    pass


class _DeadlineHTTPSConnection(_DeadlineConnection, http.client.HTTPSConnection):
    pass


class _DeadlineHTTPHandler(urllib.request.HTTPHandler):
    def __init__(self, watch):
        super().__init__()
        self._watch = watch

    def http_open(self, req):
        return self.do_open(functools.partial(_DeadlineHTTPConnection, watch=self._watch), req)


class _DeadlineHTTPSHandler(urllib.request.HTTPSHandler):
    def __init__(self, watch):
        super().__init__()
        self._watch = watch

    def https_open(self, req):
        connection = functools.partial(_DeadlineHTTPSConnection, watch=self._watch)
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
    """One node run's connection settings; keeps no connection between requests.

    `check_stop`, when given, is called while a request waits on the service and raises
    to abandon it at once (the user pressed stop); with `stop_once_sent` false, only while
    the request is still being sent. After each request, `request_sent` tells whether the
    whole request went out, and so whether the service may have acted on it even when no
    answer came back.

    Requests go through the proxy the system sets, if any; messages then name it, as it
    may be the proxy that failed or answered."""

    def __init__(self, base_url, api_key, timeout=120.0, check_stop=None, stop_once_sent=True):
        self.base_url = base_url.rstrip("/")
        self.api_key = api_key
        self.timeout = timeout
        self.check_stop = check_stop
        self.stop_once_sent = stop_once_sent
        self.proxy = _system_proxy(self.base_url)
        self.request_sent = False
        self.honours_idempotency = False

    def without_stop(self):
        """The same client for requests that must go out after the user pressed stop."""
        return PelkClient(self.base_url, self.api_key, self.timeout)

    def stopped_while_sending(self, check_stop):
        """The same client for a submission sent on a worker thread, where `check_stop` raises
        to abandon it only while it is still being sent. Once all of it is out the service may
        charge it, so its answer is read whatever the user does (within the time-out), to
        learn which tasks were made."""
        return PelkClient(self.base_url, self.api_key, self.timeout, check_stop, stop_once_sent=False)

    def me(self):
        """Checks the key; returns the balance and the option lists."""
        return self._json("GET", API_PREFIX + "/me", timeout=TIMEOUTS["me"])

    def submit(self, images, enhance_type, quality, output_size, idempotency_key=None, on_sent=None):
        """Uploads (file name, PNG bytes) pairs; returns "items" (one task each, in upload
        order, with distinct ids) and "balance".

        The same idempotency key sent again makes a service that honours it answer with
        the tasks it made the first time instead of charging again; such a service echoes
        the key in its answer, which sets `honours_idempotency`."""
        fields = [("enhance_type", enhance_type), ("quality", quality), ("output_size", output_size)]
        body, content_type = _multipart(fields, images)
        headers = {"Idempotency-Key": idempotency_key} if idempotency_key else {}
        reply = self._request("POST", API_PREFIX + "/tasks", body, content_type, TIMEOUTS["submit"],
                              headers=headers, on_sent=on_sent)
        answer = _decoded(reply.body)
        _check_items(answer, len(images))
        self.honours_idempotency = bool(idempotency_key) and reply.headers.get("Idempotency-Key") == idempotency_key
        return answer

    def task(self, task_id, deadline=None):
        """Returns an object whose "task" member is the task's current state: the task
        asked about, with a text status and, once done, a list of outputs."""
        path = f"{API_PREFIX}/tasks/{_segment(task_id)}"
        answer = self._json("GET", path, timeout=TIMEOUTS["task"], deadline=deadline)
        _check_task(answer, task_id)
        return answer

    def cancel(self, task_id):
        return self._json("POST", f"{API_PREFIX}/tasks/{_segment(task_id)}/cancel", timeout=TIMEOUTS["cancel"])

    def download(self, url, deadline=None, on_received=None):
        """The bytes of an output, given its "url" relative to the base URL.
        `on_received(piece, total)` hears of each piece read (total: the announced length,
        or None)."""
        # Only a path on the service itself: an absolute or scheme-relative address
        # would send the key to whatever host the answer named.
        if not isinstance(url, str) or not url.startswith("/") or url.startswith("//") or not url.isprintable():
            raise PelkError(f"服务端给的产物地址不是本站的路径，没有下载：{shown(url)}")
        path = urllib.parse.quote(url, safe=URL_SAFE)
        return self._request("GET", path, timeout=TIMEOUTS["download"], deadline=deadline,
                             on_received=on_received).body

    def _json(self, method, path, body=None, content_type=None, timeout=None, deadline=None):
        return _decoded(self._request(method, path, body, content_type, timeout, deadline=deadline).body)

    def _request(self, method, path, body=None, content_type=None, timeout=None, deadline=None,
                 headers=None, on_sent=None, on_received=None):
        """Sends one request; returns the body, content type and headers of a successful
        answer. The request ends by its own time-out or by `deadline`, whichever is first."""
        timeout = self.timeout if timeout is None else timeout
        ends = time.monotonic() + timeout if deadline is None else min(deadline, time.monotonic() + timeout)
        watch = _Watch(ends, self.check_stop, on_sent, self.stop_once_sent)
        self.request_sent = False
        headers = {"X-API-Key": self.api_key, "Accept": "application/json", "User-Agent": "comfyui-pelk",
                   **(headers or {})}
        if content_type:
            headers["Content-Type"] = content_type
        proxies = {urllib.parse.urlsplit(self.base_url).scheme: self.proxy} if self.proxy else {}
        opener = urllib.request.build_opener(urllib.request.ProxyHandler(proxies), _SameOriginRedirects,
                                             _DeadlineHTTPHandler(watch), _DeadlineHTTPSHandler(watch))
        try:
            request = urllib.request.Request(self.base_url + path, data=body, headers=headers, method=method)
            with opener.open(request, timeout=max(0.001, ends - time.monotonic())) as response:
                data = _read_all(response, on_received)
                return Reply(data, response.headers.get("Content-Type", ""), response.headers)
        except urllib.error.HTTPError as error:
            raise _status_error(error, self._via()) from None
        except urllib.error.URLError as error:
            raise self._unreachable(error.reason) from None
        except (OSError, http.client.HTTPException) as error:
            # Reset, cut short or out of time once the answer had begun.
            raise self._unreachable(error) from None
        except ValueError:
            # The URL library's own text may quote a header value, and so the key.
            raise PelkError(f"请求发不出去：服务地址 {self.base_url} 或接入密钥的格式不对") from None
        finally:
            self.request_sent = watch.request_done

    def _unreachable(self, reason):
        return TransientError(f"连不上 {self.base_url}{self._via()}：{reason}")

    def _via(self):
        return f"（经代理 {_without_password(self.proxy)}）" if self.proxy else ""


class Reply:
    """A successful answer: its body, content type and headers."""

    def __init__(self, body, content_type, headers):
        self.body = body
        self.content_type = content_type
        self.headers = headers


def _read_all(response, on_received):
    """The answer's body, read a piece at a time so that its progress can be shown."""
    if on_received is None:
        return response.read()
    length = response.headers.get("Content-Length")
    total = int(length) if length and length.isdigit() else None
    pieces = []
    while True:
        piece = response.read(CHUNK)
        if not piece:
            return b"".join(pieces)
        pieces.append(piece)
        on_received(piece, total)


def _decoded(data):
    """A JSON object from an answer's bytes; PelkError for anything else."""
    try:
        value = json.loads(data.decode("utf-8"))
    except (ValueError, RecursionError) as error:
        raise PelkError(f"服务端返回了无法解析的内容：{error}") from None
    if not isinstance(value, dict):
        raise PelkError(f"服务端返回了无法解析的内容：应为 JSON 对象，收到的是 {type(value).__name__}")
    return value


def _segment(task_id):
    return urllib.parse.quote(str(task_id), safe="")


def _status_error(error, via):
    try:
        payload = json.loads(error.read().decode("utf-8"))
    except (OSError, ValueError, RecursionError, http.client.HTTPException):
        payload = None
    finally:
        error.close()
    if not isinstance(payload, dict):
        payload = {}
    message = str(payload.get("error") or "") or f"请求失败（HTTP {error.code}）{via}"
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
