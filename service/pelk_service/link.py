"""The desktop sign-in page. PELK Desktop sends the browser here; the user approves or
denies, and the browser goes back to the desktop's loopback listener carrying a one-time
code bound to the desktop's PKCE challenge, or an error sentence."""

import re
import secrets
from dataclasses import dataclass
from html import escape
from urllib.parse import quote, urlsplit, urlunsplit

from .site import page
from .web import Request, Response, html_response, redirect_response

DENIED = "你在浏览器里拒绝了这次授权"
UNNAMED_DEVICE = "未命名的设备"

# A code may only travel to the user's own computer: plain http to a loopback host with an
# explicit port, compared as the browser will read it (no user part, no backslash tricks).
_LOOPBACK_HOST = re.compile(r"(?:localhost|127\.0\.0\.1):([0-9]{1,5})", re.IGNORECASE)
# An S256 challenge: base64url of a SHA-256 digest, without padding.
_CHALLENGE = re.compile(r"[A-Za-z0-9_-]{43}")


@dataclass(frozen=True)
class Link:
    """A checked sign-in request, as the desktop sent it."""
    redirect_uri: str
    state: str
    code_challenge: str
    device: str

    def fields(self) -> dict[str, str]:
        return {"redirect_uri": self.redirect_uri, "state": self.state,
                "code_challenge": self.code_challenge, "device": self.device}


def show(service, request: Request) -> Response:
    link = _checked(request.query())
    if isinstance(link, Response):
        return link
    if service.config.link_answer == "approve":
        return _approve(service, link)
    if service.config.link_answer == "deny":
        return _deny(link)
    return _consent_page(service, link)


def approve(service, request: Request) -> Response:
    link = _checked(request.form())
    return link if isinstance(link, Response) else _approve(service, link)


def deny(service, request: Request) -> Response:
    link = _checked(request.form())
    return link if isinstance(link, Response) else _deny(link)


def _approve(service, link: Link) -> Response:
    code = secrets.token_urlsafe(24)
    service.store.register_code(code, link.code_challenge)
    return _back_to_desktop(link, {"code": code})


def _deny(link: Link) -> Response:
    return _back_to_desktop(link, {"error": DENIED})


def _back_to_desktop(link: Link, answer: dict[str, str]) -> Response:
    parts = urlsplit(link.redirect_uri)
    added = "&".join(f"{name}={quote(value, safe='')}"
                     for name, value in {**answer, "state": link.state}.items())
    query = f"{parts.query}&{added}" if parts.query else added
    return redirect_response(urlunsplit(parts._replace(query=query)))


def _checked(fields: dict[str, str]) -> Link | Response:
    """The sign-in request, or the page that tells the user what is wrong with it."""
    redirect_uri = fields.get("redirect_uri", "")
    state = fields.get("state", "")
    challenge = fields.get("code_challenge", "")
    problems = []
    if not redirect_uri:
        problems.append("缺少 redirect_uri：不知道授权后该回到哪里。")
    elif not _is_loopback(redirect_uri):
        problems.append("redirect_uri 只能是本机地址 http://localhost:端口/… 或 "
                        f"http://127.0.0.1:端口/…，收到的是“{redirect_uri}”。")
    if not state:
        problems.append("缺少 state。")
    if not challenge:
        problems.append("缺少 code_challenge。")
    elif not _CHALLENGE.fullmatch(challenge):
        problems.append("code_challenge 应当是 43 个 base64url 字符（S256）。")
    if problems:
        return _refusal_page(problems)
    return Link(redirect_uri=redirect_uri, state=state, code_challenge=challenge,
                device=fields.get("device", ""))


def _is_loopback(uri: str) -> bool:
    if not all("!" <= char <= "~" for char in uri) or "#" in uri:
        return False
    parts = urlsplit(uri)
    host = _LOOPBACK_HOST.fullmatch(parts.netloc)
    return parts.scheme == "http" and host is not None and 0 < int(host[1]) <= 65535


def _consent_page(service, link: Link) -> Response:
    config = service.config
    device = escape(link.device or UNNAMED_DEVICE)
    hidden = "".join(f'\n  <input type="hidden" name="{name}" value="{escape(value)}">'
                     for name, value in link.fields().items())
    body = page("授权 PELK Desktop", f"""
<p>设备“{device}”上的 PELK Desktop 请求登录你的账号 {escape(config.account_name)}（{escape(config.account_email)}）。</p>
<p>授权后，这台电脑会拿到一把接入密钥，用来查看积分和提交高清放大任务。密钥可以随时在账号页撤销。</p>
<p>完成后浏览器会回到 {escape(link.redirect_uri)}。</p>
<form method="post" action="/desktop/link/approve">{hidden}
  <button type="submit">授权登录</button>
</form>
<form method="post" action="/desktop/link/deny">{hidden}
  <button type="submit">拒绝</button>
</form>""")
    # The approve button must not be clickable through another site's frame.
    return Response(200, "text/html; charset=utf-8", body.encode("utf-8"),
                    (("X-Frame-Options", "DENY"),))


def _refusal_page(problems: list[str]) -> Response:
    items = "".join(f"\n  <li>{escape(problem)}</li>" for problem in problems)
    return html_response(page("无法授权", f"""
<p>这个登录链接有问题，没法继续授权：</p>
<ul>{items}
</ul>
<p>请回到 PELK Desktop 重新登录。</p>"""), status=400)
