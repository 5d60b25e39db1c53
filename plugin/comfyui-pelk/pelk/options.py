"""Option lists of the node inputs: enhance types, qualities and output sizes.

The drop-downs are built from local data only, because ComfyUI asks every node for
its inputs while starting: the built-in defaults, or the lists the service sent in
the last successful handshake, kept in .options-cache.json in the plugin folder.

A saved workflow stores the label it showed. So that it still runs after the service
renamed or dropped an option, the cache also keeps, under "retired", the rows of earlier
lists whose labels are gone, and a label is looked up in the current list, then among
the retired rows, then among the built-in defaults.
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


def _cached():
    """The cache file's object, or an empty one when it is missing or unusable."""
    try:
        cached = json.loads(CACHE_PATH.read_text(encoding="utf-8"))
    except (OSError, ValueError, RecursionError):
        # Missing, unreadable, not UTF-8 or not JSON (a write caught half-way included).
        cached = None
    return cached if isinstance(cached, dict) else {}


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

    The file is replaced whole through a temporary file beside it, so a listing never
    reads half of it."""
    temporary = None
    try:
        kept = _storable(options)
        retired = _retired(_cached(), kept)
        if retired:
            kept["retired"] = retired
        data = json.dumps(kept, ensure_ascii=False, indent=2).encode("utf-8")
        with tempfile.NamedTemporaryFile(dir=CACHE_PATH.parent, prefix=CACHE_PATH.name, suffix=".tmp",
                                         delete=False) as file:
            temporary = Path(file.name)
            file.write(data)
        os.replace(temporary, CACHE_PATH)
    except (OSError, ValueError, RecursionError):
        # The defaults, or the lists cached before, stay in use.
        if temporary is not None:
            temporary.unlink(missing_ok=True)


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
