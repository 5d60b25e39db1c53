"""Option lists of the node inputs: enhance types, qualities and output sizes.

The drop-downs are built from local data only, because ComfyUI asks every node for
its inputs while starting: the built-in defaults, or the lists the service sent in
the last successful handshake, kept in .options-cache.json in the plugin folder.
"""

import copy
import json
import os
import tempfile
from pathlib import Path

CACHE_PATH = Path(__file__).resolve().parent.parent / ".options-cache.json"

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


def load():
    """The three lists, read afresh: each from the cache when usable there, else the default."""
    try:
        cached = json.loads(CACHE_PATH.read_text(encoding="utf-8"))
    except (OSError, ValueError):
        # Missing, unreadable, not UTF-8 or not JSON (a write caught half-way included).
        cached = None
    if not isinstance(cached, dict):
        cached = {}
    return {
        kind: cached[kind] if _usable(cached.get(kind)) else copy.deepcopy(default)
        for kind, default in DEFAULTS.items()
    }


def save(options):
    """Keeps the handshake's option lists for the next listing of the nodes.

    The file is replaced whole through a temporary file beside it, so a listing never
    reads half of it."""
    temporary = None
    try:
        data = json.dumps(_storable(options), ensure_ascii=False, indent=2).encode("utf-8")
        with tempfile.NamedTemporaryFile(dir=CACHE_PATH.parent, prefix=CACHE_PATH.name, suffix=".tmp",
                                         delete=False) as file:
            temporary = Path(file.name)
            file.write(data)
        os.replace(temporary, CACHE_PATH)
    except (OSError, ValueError, RecursionError):
        # The defaults, or the lists cached before, stay in use.
        if temporary is not None:
            temporary.unlink(missing_ok=True)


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


def value_of(kind, label):
    """The value of the first row of `kind` labelled `label`."""
    for row in load()[kind]:
        if str(row["label"]) == label:
            return row["value"]
    # A saved workflow can still select a value that the service has since dropped.
    raise ValueError(f"选项「{label}」已经不在可选范围内，请在 ComfyUI 里按 R 刷新节点后重选")
