"""HTTP client of the pelk.ai remote-compute API under /api/comfy.

Checks the key and fetches the balance and option lists, submits images as a
multipart form, queries and cancels tasks and downloads their outputs, using only
the Python standard library. Error messages from the service are one Chinese
sentence for the user and are passed through unchanged.
"""

import json
import os
import urllib.error
import urllib.parse
import urllib.request

API_PREFIX = "/api/comfy"


class PelkError(RuntimeError):
    """A failure worded as one sentence for the user.

    `code` is the machine-readable reason the service gave (or None) and `status`
    the HTTP status of the answer (or None when there was no error status).
    """

    def __init__(self, message, code=None, status=None):
        super().__init__(message)
        self.code = code
        self.status = status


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
        self._opener = urllib.request.build_opener(_SameOriginRedirects)

    def me(self):
        """Checks the key; returns the balance and the option lists."""
        return self._json("GET", API_PREFIX + "/me", timeout=30)

    def submit(self, images, enhance_type, quality, output_size):
        """Uploads (file name, PNG bytes) pairs; returns "items" (one task each) and "balance"."""
        fields = [("enhance_type", enhance_type), ("quality", quality), ("output_size", output_size)]
        body, content_type = _multipart(fields, images)
        return self._json("POST", API_PREFIX + "/tasks", body, content_type, timeout=600)

    def task(self, task_id):
        """Returns an object whose "task" member is the task's current state."""
        return self._json("GET", f"{API_PREFIX}/tasks/{_segment(task_id)}", timeout=60)

    def cancel(self, task_id):
        return self._json("POST", f"{API_PREFIX}/tasks/{_segment(task_id)}/cancel", timeout=30)

    def download(self, url):
        """The bytes of an output, given its "url" relative to the base URL."""
        # Only a path on the service itself: an absolute or scheme-relative address
        # would send the key to whatever host the answer named.
        if not isinstance(url, str) or not url.startswith("/") or url.startswith("//"):
            raise PelkError(f"服务端给的产物地址不是本站的路径，没有下载：{url}")
        return self._request("GET", url, timeout=600)[0]

    def _json(self, method, path, body=None, content_type=None, timeout=None):
        data = self._request(method, path, body, content_type, timeout)[0]
        try:
            value = json.loads(data.decode("utf-8"))
        except ValueError as error:
            raise PelkError(f"服务端返回了无法解析的内容：{error}") from None
        if not isinstance(value, dict):
            raise PelkError(f"服务端返回了无法解析的内容：应为 JSON 对象，收到的是 {type(value).__name__}")
        return value

    def _request(self, method, path, body=None, content_type=None, timeout=None):
        """Sends one request; returns the body and content type of a successful answer."""
        headers = {"X-API-Key": self.api_key, "Accept": "application/json", "User-Agent": "comfyui-pelk"}
        if content_type:
            headers["Content-Type"] = content_type
        request = urllib.request.Request(self.base_url + path, data=body, headers=headers, method=method)
        try:
            with self._opener.open(request, timeout=self.timeout if timeout is None else timeout) as response:
                return response.read(), response.headers.get("Content-Type", "")
        except urllib.error.HTTPError as error:
            raise _status_error(error) from None
        except urllib.error.URLError as error:
            raise PelkError(f"连不上 {self.base_url}：{error.reason}") from None


def _segment(task_id):
    return urllib.parse.quote(str(task_id), safe="")


def _status_error(error):
    try:
        payload = json.loads(error.read().decode("utf-8"))
    except (OSError, ValueError):
        payload = None
    finally:
        error.close()
    if not isinstance(payload, dict):
        payload = {}
    code = payload.get("code")
    return PelkError(
        str(payload.get("error") or "") or f"请求失败（HTTP {error.code}）",
        code=None if code is None else str(code),
        status=error.code,
    )
