"""Journal of paid remote tasks, so that the same work is never paid for twice.

ComfyUI's own cache forgets its outputs when ComfyUI restarts, when another prompt ran in
between or when caching is off, and a run that was stopped or crashed after its upload had
been charged leaves a task on the service that nobody collects. The journal remembers, for
each image sent, which task it became and where its results were saved, so that running
the same image with the same options again picks up that task instead of paying anew.

An entry is found by the hash of what defines the work: the image's bytes as sent, the
three option values, the service's address and a hash of the key (never the key itself).
It lives in ComfyUI's user folder, outside the plugin folder, so an upgrade of the plugin
keeps it. Every change rewrites the file through a temporary file beside it.
"""

import hashlib
import json
import logging
import os
import tempfile
import time
from pathlib import Path

FILE_NAME = "journal.json"
# Entries older than a week are dropped, and past this many the oldest go first.
KEEP_SECONDS = 7 * 24 * 3600
KEEP_ENTRIES = 1000

# What became of an image's submission: its task was created ("submitted"), its results
# were saved ("downloaded"), its answer was lost after the upload went out ("unknown"), or
# its task failed or was cancelled, so the next one is a new attempt ("ended").
SUBMITTED, DOWNLOADED, UNKNOWN, ENDED = "submitted", "downloaded", "unknown", "ended"

log = logging.getLogger("pelk")


def work_hash(image, values, base_url, api_key):
    """The hash naming one image's work: its bytes as sent, the option values, the service
    and the account."""
    key_hash = hashlib.sha256(("pelk-key\0" + api_key).encode("utf-8")).hexdigest()
    header = json.dumps([list(map(str, values)), base_url, key_hash], ensure_ascii=True)
    digest = hashlib.sha256(header.encode("ascii") + b"\0")
    digest.update(image)
    return digest.hexdigest()


class Journal:
    """The journal file in `folder` (None: no folder to keep it in, so nothing is kept)."""

    def __init__(self, folder):
        self.path = None if folder is None else Path(folder) / FILE_NAME

    def entry(self, work):
        """The entry of a work hash, or None."""
        entry = self._read()["entries"].get(work)
        return entry if _usable(entry) else None

    def honours_idempotency(self, service):
        """Whether `service` (a hash of its address) has shown that it replays a repeated
        submission instead of charging it again."""
        return bool(self._read()["idempotent"].get(service))

    def record(self, changes, idempotent_service=None):
        """Applies `changes` (work hash -> entry, or None to forget it) in one write."""
        if self.path is None:
            return
        data = self._read()
        now = time.time()
        for work, entry in changes.items():
            if entry is None:
                data["entries"].pop(work, None)
            else:
                data["entries"][work] = {**entry, "time": now}
        if idempotent_service:
            data["idempotent"][idempotent_service] = True
        data["entries"] = _pruned(data["entries"], now)
        self._write(data)

    def _read(self):
        empty = {"entries": {}, "idempotent": {}}
        if self.path is None:
            return empty
        try:
            data = json.loads(self.path.read_text(encoding="utf-8"))
        except FileNotFoundError:
            return empty
        except (OSError, ValueError, RecursionError) as error:
            # A damaged journal only costs what it remembered; the run goes on without it.
            log.warning("[pelk] 读不了任务记录 %s（%s），当作空的", self.path, error)
            return empty
        if not isinstance(data, dict):
            return empty
        entries = data.get("entries")
        idempotent = data.get("idempotent")
        return {
            "entries": {work: entry for work, entry in entries.items() if _usable(entry)}
            if isinstance(entries, dict) else {},
            "idempotent": idempotent if isinstance(idempotent, dict) else {},
        }

    def _write(self, data):
        temporary = None
        try:
            self.path.parent.mkdir(parents=True, exist_ok=True)
            text = json.dumps(data, ensure_ascii=False, indent=1)
            with tempfile.NamedTemporaryFile("w", encoding="utf-8", dir=self.path.parent,
                                             prefix=FILE_NAME, suffix=".tmp", delete=False) as file:
                temporary = Path(file.name)
                file.write(text)
                file.flush()
                os.fsync(file.fileno())
            os.replace(temporary, self.path)
        except OSError as error:
            # The results are saved all the same; only the protection against a second
            # charge for this work is lost, so it is said in the console.
            log.warning("[pelk] 任务记录写不进 %s：%s", self.path, error)
            if temporary is not None:
                temporary.unlink(missing_ok=True)


def _usable(entry):
    return (isinstance(entry, dict) and entry.get("state") in (SUBMITTED, DOWNLOADED, UNKNOWN, ENDED)
            and isinstance(entry.get("time"), (int, float)))


def _pruned(entries, now):
    fresh = [(work, entry) for work, entry in entries.items() if now - entry["time"] < KEEP_SECONDS]
    fresh.sort(key=lambda item: item[1]["time"], reverse=True)
    return dict(fresh[:KEEP_ENTRIES])
