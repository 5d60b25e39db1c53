"""Journal of paid remote tasks, so that the same work is never paid for twice.

ComfyUI's own cache forgets its outputs when ComfyUI restarts, when another prompt ran in
between or when caching is off, and a run that was stopped or crashed after its upload had
been charged leaves a task on the service that nobody collects. The journal remembers, for
each image sent, which task it became and where its results were saved, so that running
the same image with the same options again picks up that task instead of paying anew.

An entry is found by the hash of what defines the work: the image's pixels as sent, the
three option values, the service's address and a hash of the key (never the key itself).
Each entry is a small file of its own, named by that hash, in pelk/journal/ of ComfyUI's
user folder, outside the plugin folder, so an upgrade of the plugin keeps it. Two ComfyUIs
sharing the user folder each replace whole files of their own work, so neither loses the
other's entries, and an entry only moves forward: a writer that saw an earlier state cannot
put it back over a later one.

Anything that can write the user folder can edit the journal, so every file is read with a
size limit and every entry is checked before it is used; a damaged entry only costs what it
remembered, and its file is set aside before a new one takes its place. A file that exists
but cannot be read (a scanner holding it for longer than is waited) stops the submission:
taking it for "no entry" would pay for the work again.

Whether a service honours idempotency keys is a file of its own too, learned from each
submission's answer and trusted for a day. The single journal.json of earlier versions is
read once, its entries moved into files of their own, and then renamed out of the way.
"""

import errno
import hashlib
import json
import math
import os
import re
import time
from pathlib import Path

from . import system
from .client import PelkError

FOLDER_NAME = "journal"
OLD_FILE_NAME = "journal.json"
MIGRATED_SUFFIX = ".migrated"
DAMAGED_SUFFIX = ".damaged"
SERVICE_PREFIX = "service-"
# Entries older than a week are dropped, and past this many the oldest go first.
KEEP_SECONDS = 7 * 24 * 3600
KEEP_ENTRIES = 1000
# A service that echoed the idempotency key is trusted to honour it for this long.
IDEMPOTENCY_TRUSTED_S = 24 * 3600
# One entry takes a few hundred bytes; the single file of earlier versions held up to
# KEEP_ENTRIES of them.
ENTRY_LIMIT = 64 * 1024
OLD_JOURNAL_LIMIT = 16 * 1024 * 1024
MAX_TASK_ID = 200

# What became of an image's submission: its task was created ("submitted"), its results
# were saved ("downloaded"), its answer was lost after the upload went out ("unknown"), or
# its task failed or was cancelled, so the next one is a new attempt ("ended").
SUBMITTED, DOWNLOADED, UNKNOWN, ENDED = "submitted", "downloaded", "unknown", "ended"
# How far each state is within its attempt. An "ended" entry carries the number of the next
# attempt, so it comes before everything of that attempt and after everything of the one
# that ended.
_PROGRESS = {ENDED: 0, UNKNOWN: 1, SUBMITTED: 2, DOWNLOADED: 3}

_HASH = re.compile(r"[0-9a-f]{64}")
_OWN_FILE = re.compile(rf"(?:{SERVICE_PREFIX})?[0-9a-f]{{64}}\.json(?:{DAMAGED_SUFFIX})?")
_ENTRY_FILE = re.compile(r"[0-9a-f]{64}\.json")
# What a file holds when it cannot be anything the journal wrote, and how read_regular says
# that a file is not a regular one or is larger than the journal ever writes.
_DAMAGED = object()
_NOT_A_JOURNAL_FILE = (errno.EINVAL, errno.EFBIG)


def work_hash(pixels, values, base_url, api_key):
    """The hash naming one image's work: its pixels as sent (a height x width x 3 uint8
    array), the option values, the service and the account. The pixels and not the PNG
    bytes: those differ between versions of the encoder and its settings, so two ComfyUIs
    with different libraries sharing the journal would not find each other's work."""
    key_hash = hashlib.sha256(("pelk-key\0" + api_key).encode("utf-8")).hexdigest()
    header = json.dumps([list(map(str, values)), base_url, key_hash, list(pixels.shape)], ensure_ascii=True)
    digest = hashlib.sha256(header.encode("ascii") + b"\0")
    digest.update(pixels.data)
    return digest.hexdigest()


class Journal:
    """The journal in `folder`/journal (folder None: no folder to keep it in, so nothing is
    kept). `write_failed` tells whether a change could not be written since it was opened."""

    def __init__(self, folder):
        self.folder = None if folder is None else Path(folder) / FOLDER_NAME
        self.write_failed = False
        if folder is not None:
            self._migrate(Path(folder) / OLD_FILE_NAME)

    def entry(self, work):
        """The entry of a work hash, or None when there is none or it is damaged."""
        if self.folder is None:
            return None
        entry = self._read_or_stop(self._entry_path(work), ENTRY_LIMIT)
        return entry if _usable(entry) else None

    def honours_idempotency(self, service):
        """Whether `service` (a hash of its address) has shown within a day that it replays a
        repeated submission instead of charging it again. Not knowing counts as no."""
        if self.folder is None:
            return False
        try:
            fact = _read(self._service_path(service), ENTRY_LIMIT)
        except OSError:
            return False
        return (isinstance(fact, dict) and fact.get("honours") is True and _is_time(fact.get("time"))
                and 0 <= time.time() - fact["time"] < IDEMPOTENCY_TRUSTED_S)

    def idempotency_seen(self, service, honoured):
        """Keeps whether a submission's answer from `service` just now honoured its idempotency
        key, in place of what was known before. Never raises."""
        if self.folder is not None:
            self._write(self._service_path(service), {"honours": bool(honoured), "time": time.time()})

    def record(self, changes):
        """Applies `changes` (work hash -> entry), stamped with the time. Never raises: the
        run goes on after a change that could not be written, which is said in the console
        and sets `write_failed`. Entries that have grown too old or too many are dropped."""
        if self.folder is None:
            return
        now = time.time()
        for work, entry in changes.items():
            self._advance(work, {**entry, "time": now})
        self._prune(now)

    def _advance(self, work, entry):
        """Writes `entry` unless the file holds a later state of the work already."""
        path = self._entry_path(work)
        try:
            current = _read(path, ENTRY_LIMIT)
        except OSError as error:
            # Writing without knowing what is there could take a later state back.
            self._failed(path, error)
            return
        if current is not None and not _usable(current):
            try:
                system.held(os.replace, path, path.with_name(path.name + DAMAGED_SUFFIX))
            except OSError as error:
                self._failed(path, error)
                return
        elif current is not None and _progress(entry) < _progress(current):
            return
        self._write(path, entry)

    def _write(self, path, data):
        try:
            path.parent.mkdir(parents=True, exist_ok=True)
            system.write_atomic(path, json.dumps(data, ensure_ascii=True).encode("ascii"))
        except Exception as error:
            # The results are saved all the same; only the protection against a second
            # charge for this work is lost, which the node and the console say.
            self._failed(path, error)

    def _failed(self, path, error):
        self.write_failed = True
        system.warning("[pelk] 任务记录写不进 %s：%s", path, error)

    def _read_or_stop(self, path, limit):
        try:
            return _read(path, limit)
        except OSError as error:
            raise PelkError(f"读不了任务记录 {path}（{error.strerror or error}），为免重复扣费，这次没有提交，请稍后再试") from None

    def _prune(self, now):
        """Drops the files older than KEEP_SECONDS, then the oldest entries past KEEP_ENTRIES,
        by the times the files were written, so that no file has to be read."""
        try:
            with os.scandir(self.folder) as listing:
                found = [item for item in listing if _OWN_FILE.fullmatch(item.name)]
        except OSError:
            return
        entries = []
        for item in found:
            try:
                if not item.is_file(follow_symlinks=False):
                    continue
                written = item.stat(follow_symlinks=False).st_mtime
            except OSError:
                continue
            if now - written >= KEEP_SECONDS:
                system.remove_quietly(item.path)
            elif _ENTRY_FILE.fullmatch(item.name):
                entries.append((written, item.path))
        entries.sort(reverse=True)
        for _, path in entries[KEEP_ENTRIES:]:
            system.remove_quietly(path)

    def _migrate(self, old):
        """Moves the entries of the single journal file of earlier versions into files of
        their own, each with its time, then renames that file so it is not read again. What
        it knew of services is not taken over: it did not say since when."""
        data = self._read_or_stop(old, OLD_JOURNAL_LIMIT)
        if data is None:
            return
        entries = data.get("entries") if isinstance(data, dict) else None
        for work, entry in (entries.items() if isinstance(entries, dict) else ()):
            if _HASH.fullmatch(work) and _usable(entry):
                self._advance(work, entry)
        if self.write_failed:
            return  # tried again next time; what was moved already stays as it is
        try:
            system.held(os.replace, old, old.with_name(old.name + MIGRATED_SUFFIX))
        except OSError as error:
            system.warning("[pelk] 旧的任务记录 %s 没能改名：%s", old, error)
        self._prune(time.time())

    def _entry_path(self, work):
        return self.folder / f"{work}.json"

    def _service_path(self, service):
        return self.folder / f"{SERVICE_PREFIX}{service}.json"


def _read(path, limit):
    """The JSON value in the file at `path`; None when there is no file, _DAMAGED when it
    cannot be a file the journal wrote (too large, not a regular file, not JSON). Any other
    OSError: the file is there but could not be read."""
    try:
        data = system.read_regular(path, limit)
    except FileNotFoundError:
        return None
    except OSError as error:
        if error.errno in _NOT_A_JOURNAL_FILE:
            return _DAMAGED
        raise
    try:
        return json.loads(data.decode("utf-8"))
    except (ValueError, RecursionError):
        return _DAMAGED


def _usable(entry):
    """Whether `entry` holds what the nodes rely on, in the types they expect."""
    if not (isinstance(entry, dict) and entry.get("state") in _PROGRESS and _is_time(entry.get("time"))):
        return False
    attempt = entry.get("attempt", 0)
    if not (isinstance(attempt, int) and not isinstance(attempt, bool) and attempt >= 0):
        return False
    if entry["state"] in (SUBMITTED, DOWNLOADED) and not _is_task_id(entry.get("task")):
        return False
    return entry["state"] != DOWNLOADED or _are_saved_files(entry.get("saved"))


def _is_time(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def _is_task_id(value):
    return isinstance(value, str) and 0 < len(value) <= MAX_TASK_ID and value.isprintable()


def _are_saved_files(saved):
    return isinstance(saved, list) and len(saved) > 0 and all(
        isinstance(item, dict) and isinstance(item.get("path"), str) and item["path"]
        and "\0" not in item["path"] and isinstance(item.get("sha256"), str) and _HASH.fullmatch(item["sha256"])
        for item in saved)


def _progress(entry):
    return entry.get("attempt", 0), _PROGRESS[entry["state"]]
