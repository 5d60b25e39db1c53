"""Loader of config.json, the plugin's only configuration.

The desktop program writes config.json into the plugin folder when it installs the
plugin; it can also be made by hand from config.example.json. The nodes call load()
at the start of every run and nothing is cached, so a newly written key takes effect
on the next run without restarting ComfyUI. Environment variables are never read.
"""

import json
import sys
from pathlib import Path

# The plugin folder; a plugin folder that is a symbolic link reads its target's config.json.
ROOT = Path(__file__).resolve().parent.parent
CONFIG_PATH = ROOT / "config.json"
DEFAULT_BASE_URL = "https://pelk.ai"


class ConfigError(RuntimeError):
    """A configuration problem, worded as one sentence that ComfyUI shows on the node."""


def load():
    """Read config.json into api_key, base_url, poll_interval_s and max_wait_s.

    A file that is not valid UTF-8 raises the underlying decoding error.
    """
    name = CONFIG_PATH.name
    if not CONFIG_PATH.is_file():
        raise ConfigError(
            f"缺少配置文件 {name}：把同目录的 config.example.json 复制一份改名，填入 pelk.ai 账号页生成的接入密钥"
        )
    text = CONFIG_PATH.read_text(encoding="utf-8")
    try:
        data = json.loads(text)
    except json.JSONDecodeError as error:
        raise ConfigError(f"{name} 不是合法的 JSON：{error}") from error
    if not isinstance(data, dict):
        raise ConfigError(f"{name} 的内容应该是一个 JSON 对象")

    # The example file's placeholder begins with "<", so an unedited copy counts as empty.
    api_key = str(data.get("api_key") or "").strip()
    if not api_key or api_key.startswith("<"):
        raise ConfigError(f"{name} 里还没有填 api_key：在 pelk.ai 的账号页生成一把")

    return {
        "api_key": api_key,
        "base_url": str(data.get("base_url") or DEFAULT_BASE_URL).rstrip("/"),
        "poll_interval_s": _seconds(data, "poll_interval_s", 2.0),
        "max_wait_s": _seconds(data, "max_wait_s", 3600.0),
    }


def _seconds(data, key, default):
    """A time setting: missing or false means the default; otherwise a finite number above 0,
    so that a bad hand edit is reported before anything is uploaded."""
    value = data.get(key) or default
    # NaN fails both comparisons; an integer too large for a float fails the second.
    if isinstance(value, (int, float)) and not isinstance(value, bool) and 0 < value <= sys.float_info.max:
        return float(value)
    shown = json.dumps(value, ensure_ascii=False)
    raise ConfigError(f"{CONFIG_PATH.name} 里的 {key} 应该是大于 0 的秒数，现在是 {shown}")
