"""The service's static site: the desktop update manifest and the small HTML pages."""

import json
from html import escape

from .catalog import OPTIONS, PRICES
from .web import Request, Response, html_response

# Fixed so screenshots and tests see the same manifest every day.
PUBLISHED_AT = "2025-06-01"


def version_manifest(service, request: Request) -> Response:
    config = service.config
    if config.manifest is not None:
        body = config.manifest.read_bytes()
    else:
        body = json.dumps(built_in_manifest(config.manifest_version, service.base_url),
                          ensure_ascii=False, indent=2).encode("utf-8")
    return Response(200, "application/json", body)


def built_in_manifest(version: str, base_url: str) -> dict:
    return {
        "version": version,
        "notes": f"PELK Desktop {version}：修复若干问题，登录和版本检查更稳定。",
        "published_at": PUBLISHED_AT,
        "downloads": {
            "macos": f"{base_url}/downloads/pelk-desktop-{version}.dmg",
            "windows": f"{base_url}/downloads/pelk-desktop-{version}.exe",
            "linux": f"{base_url}/downloads/pelk-desktop_{version}_amd64.deb",
        },
        "page": f"{base_url}/download",
    }


def pricing(service, request: Request) -> Response:
    qualities = OPTIONS["qualities"]
    head = "".join(f"<th>{escape(row['label'])}</th>" for row in qualities)
    rows = "".join(
        f"\n  <tr><td>{escape(size['label'])}</td>"
        + "".join(f"<td>{PRICES[size['value']][quality['value']]} 积分</td>" for quality in qualities)
        + "</tr>"
        for size in OPTIONS["output_sizes"])
    return html_response(page("积分与价格", f"""
<p>远端高清放大按张计费，积分在提交时扣除。处理失败的任务会退回积分；还在排队时取消的任务也会退回，开始处理后再取消则不退。</p>
<table>
  <tr><th>输出尺寸</th>{head}</tr>{rows}
</table>"""))


def privacy(service, request: Request) -> Response:
    return html_response(page("隐私说明", """
<p>我们只保存完成任务所需的内容：账号的邮箱和昵称、接入密钥，以及你提交的图片和处理结果。</p>
<p>图片和结果在任务结束 7 天后删除；接入密钥可以随时在账号页撤销。</p>
<p>我们不会把你的图片用于训练，也不会交给第三方。</p>"""))


def page(title: str, content: str) -> str:
    """A whole page of the site; `title` is inserted as it is, `content` is HTML."""
    return f"""<!doctype html>
<html lang="zh-CN">
<head><meta charset="utf-8"><title>{title} · pelk.ai</title></head>
<body>
<h1>{title}</h1>{content}
</body>
</html>
"""
