"""HTTP plumbing: requests and responses, the route table, the request recorder and
the handler that ties them together. Endpoints never touch the socket."""

import hashlib
import json
import re
import socket
import struct
import sys
import threading
import time
import traceback
from collections.abc import Callable
from dataclasses import dataclass
from email.message import Message
from http.server import BaseHTTPRequestHandler
from pathlib import Path
from urllib.parse import parse_qsl, urlsplit

from . import multipart
from .errors import ServiceError

# Uploads of a few large images fit with room to spare; anything bigger is refused unread.
MAX_BODY_BYTES = 256 * 1024 * 1024
# Under --throttle: bodies move in chunks of this size, and a connection's receive buffer is
# held to this size.
THROTTLE_CHUNK_BYTES = 16 * 1024
THROTTLE_RECEIVE_BUFFER_BYTES = 64 * 1024


class AnswerLost(Exception):
    """Raised by an endpoint that has been served but whose answer must never reach the client."""


class TransferStopped(Exception):
    """A throttled body stopped part way because the service is shutting down."""


@dataclass(frozen=True)
class Request:
    method: str
    target: str  # path with query, as received
    headers: Message
    body: bytes

    @property
    def path(self) -> str:
        return urlsplit(self.target).path

    def query(self) -> dict[str, str]:
        """The decoded query parameters; of repeated ones, the first."""
        return _first_values(urlsplit(self.target).query)

    def form(self) -> dict[str, str]:
        """The decoded fields of an application/x-www-form-urlencoded body; of repeated
        ones, the first."""
        try:
            return _first_values(self.body.decode("utf-8"))
        except UnicodeDecodeError:
            raise ServiceError(400, "表单内容不是有效的 UTF-8") from None

    def json_object(self) -> dict:
        try:
            value = json.loads(self.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise ServiceError(400, "请求内容不是有效的 JSON") from None
        if not isinstance(value, dict):
            raise ServiceError(400, "请求内容应当是一个 JSON 对象")
        return value

    def is_multipart(self) -> bool:
        return self.headers.get_content_type() == "multipart/form-data"

    def multipart_parts(self) -> list[multipart.Part]:
        """The parts of a multipart/form-data body, in order."""
        if not self.is_multipart():
            raise ServiceError(400, "请求内容应当是 multipart/form-data 表单", "invalid_form")
        return multipart.parse(self.body, self.headers.get_param("boundary"))


def _first_values(encoded: str) -> dict[str, str]:
    values: dict[str, str] = {}
    for name, value in parse_qsl(encoded, keep_blank_values=True):
        values.setdefault(name, value)
    return values


@dataclass(frozen=True)
class Response:
    status: int
    content_type: str
    body: bytes
    headers: tuple[tuple[str, str], ...] = ()


def json_response(value, status: int = 200) -> Response:
    body = json.dumps(value, ensure_ascii=False).encode("utf-8")
    return Response(status, "application/json", body)


def error_response(status: int, message: str, code: str | None = None) -> Response:
    body = {"error": message} if code is None else {"error": message, "code": code}
    return json_response(body, status)


def html_response(html: str, status: int = 200) -> Response:
    return Response(status, "text/html; charset=utf-8", html.encode("utf-8"))


def redirect_response(location: str) -> Response:
    # A CR or LF would end the header early and let the rest of the value add headers of
    # its own, so the location is held to printable ASCII.
    if not all("!" <= char <= "~" for char in location):
        raise ValueError(f"unsafe redirect location {location!r}")
    return Response(302, "text/plain; charset=utf-8", b"", (("Location", location),))


# An endpoint gets the service, the request and the {named} segments of its path.
Endpoint = Callable[..., Response]


class Router:
    """Routes by method and path template, e.g. "/api/comfy/tasks/{task_id}"."""

    def __init__(self, routes: list[tuple[str, str, Endpoint]]):
        self._routes = [(method, _template_pattern(template), endpoint)
                        for method, template, endpoint in routes]

    def dispatch(self, service, request: Request) -> Response:
        for method, pattern, endpoint in self._routes:
            match = pattern.fullmatch(request.path)
            if match and method == request.method:
                return endpoint(service, request, **match.groupdict())
        return error_response(404, f"没有这个接口：{request.method} {request.path}")


def _template_pattern(template: str) -> re.Pattern:
    return re.compile(re.sub(r"\\{(\w+)\\}", r"(?P<\1>[^/]+)", re.escape(template)))


class Recorder:
    """Appends one JSON line per request so tests can see exactly what was sent.
    Each line is flushed at once; the file closes when the process exits.

    A multipart body that parses is written with the bytes of each uploaded file replaced
    by a note of their size, and its parts are listed under "form" as well: text fields with
    their value, files with their file name, content type, size and SHA-256."""

    def __init__(self, path: Path):
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8")

    def write(self, request: Request) -> None:
        entry = {
            "method": request.method,
            "path": request.target,
            "headers": [[name, value] for name, value in request.headers.items()],
            "body": request.body.decode("utf-8", errors="replace"),
        }
        if request.is_multipart():
            try:
                parts = request.multipart_parts()
            except ServiceError:
                pass  # recorded as received; the endpoint says what is wrong with it
            else:
                entry["body"] = _body_without_files(request.body, parts)
                entry["form"] = [_recorded_part(part) for part in parts]
        line = json.dumps(entry, ensure_ascii=False)
        with self._lock:
            self._file.write(line + "\n")
            self._file.flush()


def _body_without_files(body: bytes, parts: list[multipart.Part]) -> str:
    pieces, position = [], 0
    for part in parts:
        if part.filename is not None:
            pieces += [body[position:part.offset], f"[{len(part.data)} bytes]".encode("ascii")]
            position = part.offset + len(part.data)
    pieces.append(body[position:])
    return b"".join(pieces).decode("utf-8", errors="replace")


def _recorded_part(part: multipart.Part) -> dict:
    if part.filename is None:
        return {"name": part.name, "value": part.data.decode("utf-8", errors="replace")}
    return {"name": part.name, "filename": part.filename, "content_type": part.content_type,
            "size": len(part.data), "sha256": hashlib.sha256(part.data).hexdigest()}


class Pace:
    """Spaces one transfer out to about `rate` bytes per second, counted from its start.
    A shutdown ends the waiting early."""

    def __init__(self, rate: int, stopping: threading.Event):
        self._rate = rate
        self._stopping = stopping
        self._start = time.monotonic()

    def wait(self, moved: int) -> None:
        """Waits until `moved` bytes are due."""
        delay = self._start + moved / self._rate - time.monotonic()
        if delay > 0 and self._stopping.wait(delay):
            raise TransferStopped


class Handler(BaseHTTPRequestHandler):
    """Reads one request, records it, lets the router answer it and writes the answer.
    The server object carries `service` (with `router`, `config` and `stopping`) and
    `recorder` (or None)."""

    protocol_version = "HTTP/1.1"
    server_version = "pelk-stand-in"

    def version_string(self) -> str:
        return self.server_version

    def setup(self) -> None:
        if self.server.service.config.throttle is not None:
            # Keeps what the kernel takes in ahead of the throttled reads small, so the pace of
            # an upload is set by the reads rather than by how much the loopback can hold.
            self.request.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, THROTTLE_RECEIVE_BUFFER_BYTES)
        super().setup()

    def _handle(self) -> None:
        try:
            self._serve()
        except AnswerLost:
            self._reset()
        except ConnectionError:
            # Said in the log, as nothing else shows that the request ended here.
            self.close_connection = True
            self.log_message('"%s" cut short, the client went away', self.requestline)
        except TransferStopped:
            # The service is stopping: nobody is left to answer.
            self.close_connection = True

    def _serve(self) -> None:
        try:
            request = Request(self.command, self.path, self.headers, self._read_body())
        except ServiceError as error:
            self.close_connection = True
            self._send(error_response(error.status, error.message, error.code))
            return
        if self.server.recorder:
            self.server.recorder.write(request)
        self._send(self._answer(request))

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = do_HEAD = _handle

    def _answer(self, request: Request) -> Response:
        service = self.server.service
        try:
            return service.router.dispatch(service, request)
        except ServiceError as error:
            return error_response(error.status, error.message, error.code)
        except AnswerLost:
            raise
        except Exception:
            traceback.print_exc(file=sys.stderr)
            return error_response(500, "服务内部出错了，请稍后再试")

    def _read_body(self) -> bytes:
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        if not (length.isascii() and length.isdigit()):
            raise ServiceError(400, "请求的 Content-Length 不是有效的数字")
        if int(length) > MAX_BODY_BYTES:
            raise ServiceError(413, f"请求内容太大，最多接收 {MAX_BODY_BYTES // (1024 * 1024)} MB",
                               "body_too_large")
        return self._receive(int(length))

    def _receive(self, length: int) -> bytes:
        service = self.server.service
        if service.config.throttle is None:
            return self.rfile.read(length)
        pace = Pace(service.config.throttle, service.stopping)
        body = bytearray()
        while len(body) < length:
            chunk = self.rfile.read(min(THROTTLE_CHUNK_BYTES, length - len(body)))
            if not chunk:
                break  # cut short, the body is what came, as without a throttle
            body += chunk
            pace.wait(len(body))
        return bytes(body)

    def _send(self, response: Response) -> None:
        self.send_response(response.status)
        self.send_header("Content-Type", response.content_type)
        self.send_header("Content-Length", str(len(response.body)))
        for name, value in response.headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self._write(response.body)

    def _write(self, body: bytes) -> None:
        service = self.server.service
        if service.config.throttle is None:
            self.wfile.write(body)
            return
        pace = Pace(service.config.throttle, service.stopping)
        for offset in range(0, len(body), THROTTLE_CHUNK_BYTES):
            pace.wait(offset)
            self.wfile.write(body[offset:offset + THROTTLE_CHUNK_BYTES])

    def _reset(self) -> None:
        """Ends the connection with a reset and not a byte of answer, as when the network
        loses the answer on its way."""
        self.log_message('"%s" served, answer dropped', self.requestline)
        self.close_connection = True
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        # The reader shares the socket: closed first, it lets the close below be the real one,
        # before the usual end of a connection would send a polite FIN.
        self.rfile.close()
        self.connection.close()
