"""Reading multipart/form-data bodies, the form in which tasks are submitted.

The body comes from the network, so the reader is strict and bounded: a limited number of
parts, a limited header block per part, UTF-8 headers and a closing delimiter. File names are
kept as text for the answer only; nothing here touches the file system."""

import re
from dataclasses import dataclass

from .errors import ServiceError

MAX_PARTS = 32
MAX_HEADER_BYTES = 8 * 1024

# RFC 2046: 1 to 70 characters from a small set, not ending in a space.
_BOUNDARY = re.compile(r"[0-9A-Za-z'()+_,\-./:=? ]{0,69}[0-9A-Za-z'()+_,\-./:=?]")
# One parameter of Content-Disposition: name=value or name="value". Form writers leave
# backslashes as they are and drop or percent-encode quotes, so a quoted value ends at the
# next quote and a backslash is an ordinary character (a Windows path stays whole).
_PARAM = re.compile(r';\s*([^\s=;]+)\s*=\s*("[^"]*"|[^;]*)')


@dataclass(frozen=True)
class Part:
    name: str
    filename: str | None  # None for a text field
    content_type: str | None
    data: bytes
    offset: int  # where `data` starts in the body

    def text(self) -> str:
        try:
            return self.data.decode("utf-8")
        except UnicodeDecodeError:
            raise _malformed(f"表单字段 {self.name} 的内容不是有效的 UTF-8") from None


def parse(body: bytes, boundary: str | None) -> list[Part]:
    """The parts of `body`, in order. Raises ServiceError 400 for anything malformed."""
    if not boundary:
        raise _malformed("表单的 Content-Type 缺少 boundary 参数")
    if not _BOUNDARY.fullmatch(boundary):
        raise _malformed("表单的 boundary 参数不合规范")
    delimiter = b"--" + boundary.encode("ascii")
    if body.startswith(delimiter):
        position = len(delimiter)
    else:
        found = body.find(b"\r\n" + delimiter)
        if found < 0:
            raise _malformed("表单里找不到分隔行，可能不是 multipart/form-data 格式")
        position = found + 2 + len(delimiter)
    parts: list[Part] = []
    while not body.startswith(b"--", position):
        if len(parts) == MAX_PARTS:
            raise _malformed(f"表单最多 {MAX_PARTS} 段，这次的更多")
        if not body.startswith(b"\r\n", position):
            raise _malformed("表单的分隔行后面应当紧跟换行")
        position += 2
        headers, data_start = _header_block(body, position, len(parts) + 1)
        data_end = body.find(b"\r\n" + delimiter, data_start)
        if data_end < 0:
            raise _malformed("表单不完整：缺少结尾的分隔行")
        parts.append(_part(headers, body[data_start:data_end], data_start, len(parts) + 1))
        position = data_end + 2 + len(delimiter)
    return parts


def _header_block(body: bytes, start: int, number: int) -> tuple[list[str], int]:
    """The header lines of the part starting at `start`, and where its data begins."""
    if body.startswith(b"\r\n", start):
        return [], start + 2
    end = body.find(b"\r\n\r\n", start, start + MAX_HEADER_BYTES + 4)
    if end < 0:
        raise _malformed(f"表单第 {number} 段的头部没有结束，或超过了 {MAX_HEADER_BYTES} 字节")
    try:
        return body[start:end].decode("utf-8").split("\r\n"), end + 4
    except UnicodeDecodeError:
        raise _malformed(f"表单第 {number} 段的头部不是有效的 UTF-8") from None


def _part(lines: list[str], data: bytes, offset: int, number: int) -> Part:
    headers: dict[str, str] = {}
    for line in lines:
        name, colon, value = line.partition(":")
        if not colon or not name.strip():
            raise _malformed(f"表单第 {number} 段有一行头部不是“名称: 值”的形式")
        headers[name.strip().lower()] = value.strip()
    disposition = headers.get("content-disposition", "")
    kind, _, rest = disposition.partition(";")
    params = {match[1].lower(): _unquote(match[2].strip()) for match in _PARAM.finditer(";" + rest)}
    if kind.strip().lower() != "form-data" or not params.get("name"):
        raise _malformed(f"表单第 {number} 段缺少 Content-Disposition: form-data 和字段名")
    return Part(name=params["name"], filename=params.get("filename"),
                content_type=headers.get("content-type"), data=data, offset=offset)


def _unquote(value: str) -> str:
    if len(value) >= 2 and value.startswith('"') and value.endswith('"'):
        return value[1:-1]
    return value


def _malformed(message: str) -> ServiceError:
    return ServiceError(400, message, "invalid_form")
