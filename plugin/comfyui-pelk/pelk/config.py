"""Loader of config.json, the plugin's only configuration.

The desktop program writes config.json into the plugin folder when it installs the
plugin; it can also be made by hand from config.example.json. The nodes call load()
at the start of every run and nothing is cached, so a newly written key takes effect
on the next run without restarting ComfyUI. Environment variables are never read.
state_folder() names where, outside the plugin folder, the plugin keeps what it learns.
"""

import json
import os
import sys
from pathlib import Path

import folder_paths

# The plugin folder; a plugin folder that is a symbolic link reads its target's config.json.
ROOT = Path(__file__).resolve().parent.parent
CONFIG_PATH = ROOT / "config.json"
# The plugin folder as ComfyUI loaded it, links not followed: its parent is custom_nodes.
LOADED_FROM = Path(os.path.abspath(__file__)).parent.parent
DEFAULT_BASE_URL = "https://pelk.ai"
# The shortest wait that lets a task finish at all: anything less submits, pays and gives up.
MIN_WAIT_S = 5.0


def state_folder():
    """pelk/ in ComfyUI's user folder, where the plugin keeps what it learns (the journal of
    paid tasks, the option cache), so that a new copy of the plugin folder finds it again;
    None in a ComfyUI without a user folder. ComfyUI knows it before it loads the nodes."""
    user = getattr(folder_paths, "get_user_directory", None)
    folder = user() if user else None
    return Path(folder) / "pelk" if folder else None


def other_copies():
    """Other folders beside this one in custom_nodes that hold this plugin too, which
    ComfyUI loads as well (all but those ending in ".disabled")."""
    copies = []
    try:
        siblings = sorted(LOADED_FROM.parent.iterdir())
    except OSError:
        return copies
    for folder in siblings:
        if folder.name == LOADED_FROM.name or folder.name.endswith(".disabled"):
            continue
        # Anything may sit beside the plugin, a link that loops included: a folder that cannot
        # be looked at is not a copy, and never keeps the plugin from loading.
        try:
            if (folder.resolve() != ROOT and (folder / "pelk" / "nodes.py").is_file()
                    and _is_this_plugin(folder / "pyproject.toml")):
                copies.append(folder)
        except (OSError, RuntimeError):
            continue
    return copies


def _is_this_plugin(pyproject):
    try:
        with open(pyproject, "rb") as file:
            head = file.read(4096)
    except OSError:
        return False
    return b'name = "pelk-remote-upscale"' in head


class ConfigError(RuntimeError):
    """A configuration problem, worded as one sentence that ComfyUI shows on the node."""


def load():
    """Read config.json into api_key, base_url, poll_interval_s and max_wait_s."""
    name = CONFIG_PATH.name
    if not CONFIG_PATH.is_file():
        raise ConfigError(
            f"缺少配置文件 {CONFIG_PATH}：把同目录的 config.example.json 复制一份改名，填入 pelk.ai 账号页生成的接入密钥"
        )
    try:
        # Editors on some systems save UTF-8 with a byte-order mark; it is not part of the JSON.
        text = CONFIG_PATH.read_bytes().decode("utf-8-sig")
    except UnicodeDecodeError:
        raise ConfigError(f"{name} 不是 UTF-8 编码，请用 UTF-8 重新保存：{CONFIG_PATH}") from None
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
        "poll_interval_s": _seconds(data, "poll_interval_s", 2.0, "大于 0 的秒数"),
        "max_wait_s": _seconds(data, "max_wait_s", 3600.0, f"不少于 {MIN_WAIT_S:g} 的秒数", MIN_WAIT_S),
    }


def _seconds(data, key, default, wanted, least=0.0):
    """A time setting: missing or false means the default; otherwise a finite number above
    `least` (or equal to it, when that is above 0), so that a bad hand edit is reported
    before anything is uploaded."""
    value = data.get(key) or default
    number = isinstance(value, (int, float)) and not isinstance(value, bool)
    # NaN fails every comparison; an integer too large for a float fails the last.
    if number and value > 0 and value >= least and value <= sys.float_info.max:
        return float(value)
    shown = json.dumps(value, ensure_ascii=False)
    raise ConfigError(f"{CONFIG_PATH.name} 里的 {key} 应该是{wanted}，现在是 {shown}")
