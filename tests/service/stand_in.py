"""Talking to the stand-in service: a started service, plain requests, multipart forms
and small images."""

import http.client
import io
import json
import re
import secrets
from dataclasses import dataclass
from email.message import Message
from pathlib import Path

from PIL import Image


@dataclass
class Reply:
    status: int
    content_type: str
    body: bytes
    headers: Message

    def json(self):
        return json.loads(self.body.decode("utf-8"))


class Service:
    """One running stand-in service; `call` sends one request and returns the whole reply.
    `log` is the file its request log and any traceback go to."""

    def __init__(self, base_url: str, record: Path, log: Path):
        self.base_url = base_url
        self.port = int(base_url.rsplit(":", 1)[1])
        self.record = record
        self.log = log

    def call(self, method, path, body=None, headers=None, key=None) -> Reply:
        headers = dict(headers or {})
        if key is not None:
            headers["X-API-Key"] = key
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            return Reply(response.status, response.getheader("Content-Type", ""), response.read(),
                         response.headers)
        finally:
            connection.close()

    def submit(self, key, files, enhance_type="upscale", quality="standard", output_size=1080,
               headers=None) -> Reply:
        fields = [("enhance_type", enhance_type), ("quality", quality), ("output_size", output_size)]
        body, content_type = multipart(fields, files)
        return self.call("POST", "/api/comfy/tasks", body, {"Content-Type": content_type, **(headers or {})},
                         key=key)

    def task(self, key, task_id) -> dict:
        reply = self.call("GET", f"/api/comfy/tasks/{task_id}", key=key)
        assert reply.status == 200, reply
        return reply.json()["task"]

    def balance(self, key) -> int:
        reply = self.call("GET", "/api/comfy/me", key=key)
        assert reply.status == 200, reply
        return reply.json()["balance"]

    def requests(self) -> list[dict]:
        """Every request recorded so far, one parsed JSON line each."""
        return [json.loads(line) for line in self.record.read_text("utf-8").splitlines()]


def multipart(fields, files, boundary=None) -> tuple[bytes, str]:
    """A multipart/form-data body as the plugin writes it: the text fields in order, then
    one part per (file name, bytes) under "files"."""
    boundary = boundary or "----pelk" + secrets.token_hex(16)
    out = bytearray()
    for name, value in fields:
        out += f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode()
    for file_name, data in files:
        out += (f'--{boundary}\r\nContent-Disposition: form-data; name="files"; filename="{file_name}"\r\n'
                "Content-Type: image/png\r\n\r\n").encode()
        out += data + b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return bytes(out), f"multipart/form-data; boundary={boundary}"


def png(width, height, mode="RGB", colour=(200, 30, 30)) -> bytes:
    image = Image.new(mode, (width, height), colour if mode != "RGBA" else (*colour, 128))
    out = io.BytesIO()
    image.save(out, "PNG")
    return out.getvalue()


def is_chinese_sentence(text) -> bool:
    return isinstance(text, str) and re.search(r"[\u4e00-\u9fff]", text) is not None
