"""Option lists of the node inputs: enhance types, qualities and output sizes.

The drop-downs are built from local data only, because ComfyUI asks every node for
its inputs while starting: the built-in defaults, or the lists the service sent in
the last successful handshake, kept in pelk/options-cache.json of ComfyUI's user folder,
beside the journal, so that a reinstalled plugin folder keeps them. Earlier versions kept
the cache in the plugin folder (.options-cache.json): while the user folder has none, that
one is read, and the next handshake carries it over. A ComfyUI without a user folder keeps
the cache in the plugin folder.

A saved workflow stores the label it showed. So that it still runs after the service
renamed or dropped an option, the cache also keeps, under "retired", the rows of earlier
lists whose labels are gone, and a label is looked up in the current list, then among
the retired rows, then among the built-in defaults. ComfyUI checks a queued prompt's
value against the list the input declares, which finds every one of those labels too
(see Choices), so a label that no list has had is refused against its own input only.
"""

import copy
import json
from pathlib import Path

from . import config, system

PLUGIN_CACHE_PATH = Path(__file__).resolve().parent.parent / ".options-cache.json"
CACHE_NAME = "options-cache.json"
# A cache takes a few kilobytes; a larger file was not written by the plugin.
CACHE_LIMIT = 1024 * 1024

# Each row: "value" is what the service is sent, "label" what the drop-down shows.
# Output sizes are pixels of the result's short side.
DEFAULTS = {
    "enhance_types": [{"value": "upscale", "label": "高清放大"}],
    "qualities": [
        {"value": "standard", "label": "标准"},
        {"value": "fine", "label": "精细"},
    ],
    "output_sizes": [
        {"value": 1080, "label": "1080p"},
        {"value": 1440, "label": "2K"},
        {"value": 2160, "label": "4K"},
        {"value": 2880, "label": "5K"},
        {"value": 4320, "label": "8K"},
    ],
}


def _usable(rows):
    return (
        isinstance(rows, list)
        and len(rows) > 0
        and all(isinstance(row, dict) and "value" in row and "label" in row for row in rows)
    )


def cache_path():
    """Where the cache is kept: beside the journal in the user folder, else in the plugin folder."""
    folder = config.state_folder()
    return PLUGIN_CACHE_PATH if folder is None else folder / CACHE_NAME


def _cached():
    """The cache file's object, or an empty one when it is missing or unusable. While the
    user folder has no cache, the one an earlier version kept in the plugin folder stands in."""
    path = cache_path()
    cached = _read(path)
    if cached is None and path != PLUGIN_CACHE_PATH:
        cached = _read(PLUGIN_CACHE_PATH)
    return cached if isinstance(cached, dict) else {}


def _read(path):
    """The JSON value in the file at `path`; None when there is no file, and False when it
    cannot be read or is not JSON in UTF-8."""
    try:
        return json.loads(system.read_regular(path, CACHE_LIMIT).decode("utf-8"))
    except FileNotFoundError:
        return None
    except (OSError, ValueError, RecursionError):
        return False


def load():
    """The three lists, read afresh: each from the cache when usable there, else the default."""
    cached = _cached()
    return {
        kind: cached[kind] if _usable(cached.get(kind)) else copy.deepcopy(default)
        for kind, default in DEFAULTS.items()
    }


def save(options):
    """Keeps the handshake's option lists for the next listing of the nodes, and the rows
    of the lists before them whose labels are gone.

    The file is replaced whole, so a listing never reads half of it."""
    path = cache_path()
    try:
        kept = _storable(options)
        retired = _retired(_cached(), kept)
        if retired:
            kept["retired"] = retired
        data = json.dumps(kept, ensure_ascii=False, indent=2).encode("utf-8")
        path.parent.mkdir(parents=True, exist_ok=True)
        system.write_atomic(path, data)
    except (OSError, ValueError, RecursionError) as error:
        # The defaults, or the lists cached before, stay in use.
        system.warning("[pelk] 选项缓存写不进 %s：%s", path, error)


def _retired(before, now):
    """Per kind, the rows of earlier lists (and of the retired rows kept before) whose
    labels the new list no longer shows; the newest row of a label wins."""
    earlier = before.get("retired") if isinstance(before.get("retired"), dict) else {}
    retired = {}
    for kind in DEFAULTS:
        current = {str(row["label"]) for row in now.get(kind, []) if _usable([row])}
        rows = {}
        for row in [*_rows(earlier.get(kind)), *_rows(before.get(kind))]:
            if str(row["label"]) not in current:
                rows[str(row["label"])] = row
        if rows:
            retired[kind] = list(rows.values())
    return retired


def _rows(rows):
    return [row for row in rows if _usable([row])] if isinstance(rows, list) else []


def _storable(options):
    """The options without what UTF-8 cannot hold (a label with a lone surrogate, say),
    row by row, so that one bad label cannot break every later handshake."""
    kept = {}
    for kind, rows in options.items():
        if isinstance(rows, list):
            rows = [row for row in rows if _encodable(row)]
        if _encodable([kind, rows]):
            kept[kind] = rows
    return kept


def _encodable(value):
    try:
        json.dumps(value, ensure_ascii=False).encode("utf-8")
    except (ValueError, RecursionError):
        return False
    return True


def labels(kind):
    return [str(row["label"]) for row in load()[kind]]


class Choices(list):
    """The labels of `kind` as a drop-down input declares them. ComfyUI checks a queued
    prompt's value against this very list with `in`, which also finds a label that only an
    earlier list had: a saved workflow's retired label passes, and a label that no list has
    had is refused as ComfyUI refuses any value not in a list, naming its input."""

    def __init__(self, kind):
        super().__init__(labels(kind))
        self.kind = kind

    def __contains__(self, label):
        return isinstance(label, str) and known(self.kind, label)


def value_of(kind, label):
    """The value of the first row of `kind` labelled `label`: in the current list, else
    among the retired rows, else among the built-in defaults."""
    for row in _lookup_rows(kind):
        if str(row["label"]) == label:
            return row["value"]
    # A saved workflow can still select a value that no list has ever had.
    raise ValueError(unknown_label(label))


def known(kind, label):
    """Whether any list, current or earlier, has had `label`."""
    return any(str(row["label"]) == label for row in _lookup_rows(kind))


def unknown_label(label):
    return f"选项「{label}」已经不在可选范围内，请在 ComfyUI 里按 R 刷新节点后重选"


def _lookup_rows(kind):
    cached = _cached()
    retired = cached.get("retired") if isinstance(cached.get("retired"), dict) else {}
    current = cached[kind] if _usable(cached.get(kind)) else DEFAULTS[kind]
    return [*current, *_rows(retired.get(kind)), *DEFAULTS[kind]]
