"""What differs between the systems the plugin runs on, kept in one place.

On Windows, where most ComfyUI users run it, a virus scanner, the search indexer or a sync
client (OneDrive) holds a new file for a moment; while it does, opening, replacing or
deleting that file fails with PermissionError. The standard `tempfile` takes that same error
for a name collision and keeps trying new names, without end in a folder that refuses new
files. Windows also changes some names (trailing dots and spaces go, device names such as
CON are reserved) and, without long paths, limits a whole path to 259 characters. And a
console on a code page other than UTF-8 cannot print Chinese, which must never fail a node.

Elsewhere a PermissionError means no access, which waiting does not cure, and names stay as
they are.
"""

import errno
import logging
import os
import secrets
import stat
import time
from pathlib import Path

# Read at each call, so that tests can give a Linux run Windows' behaviour.
WINDOWS = os.name == "nt"
# How long a file held by another program is waited for, and the first pause between tries.
HELD_FOR_S = 2.0
FIRST_PAUSE_S = 0.02
# Names tried for a temporary file before giving up on its folder.
TEMPORARY_TRIES = 8
TEMPORARY_PREFIX, TEMPORARY_SUFFIX = ".pelk-", ".part"
# Windows' limit on a whole path without long-path support, in UTF-16 code units.
MAX_PATH = 259
_DEVICE_NAMES = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$",
                 *(f"{port}{number}" for port in ("COM", "LPT") for number in [*"123456789", "¹", "²", "³"])}

_log = logging.getLogger("pelk")


def say(level, message, *args):
    """Logs under "pelk" and never raises. A console that cannot encode Chinese (ComfyUI's
    output redirected on code page 1252, say) makes logging's own error report raise; the
    line is then logged again with everything beyond ASCII escaped, and if even that fails it
    is dropped: a console line is never worth a failed node."""
    try:
        _log.log(level, message, *args)
    except Exception:
        try:
            text = message % args if args else message
            _log.log(level, "%s", text.encode("ascii", "backslashreplace").decode("ascii"))
        except Exception:
            pass


def info(message, *args):
    say(logging.INFO, message, *args)


def warning(message, *args):
    say(logging.WARNING, message, *args)


def held(operation, *args):
    """operation(*args), tried again while another program holds the file: on Windows a
    PermissionError is retried with growing pauses for about HELD_FOR_S."""
    give_up = time.monotonic() + HELD_FOR_S
    pause = FIRST_PAUSE_S
    while True:
        try:
            return operation(*args)
        except PermissionError:
            if not WINDOWS or time.monotonic() + pause > give_up:
                raise
        time.sleep(pause)
        pause = min(pause * 2, 0.25)


def remove_quietly(path):
    """Deletes a file of ours, waiting a moment for a scanner; a cleanup never raises."""
    try:
        held(os.unlink, path)
    except OSError:
        pass


def read_regular(path, limit):
    """The bytes of the regular file at `path`, at most `limit` of them, waiting a moment for
    a file another program holds. FileNotFoundError when there is none; any other OSError
    when it cannot be read, is not a regular file (a FIFO or a device is never read, so it
    cannot hang the run) or is larger than `limit`."""
    flags = os.O_RDONLY | getattr(os, "O_BINARY", 0) | getattr(os, "O_NONBLOCK", 0)
    descriptor = held(os.open, path, flags)
    with os.fdopen(descriptor, "rb") as file:
        info = os.fstat(file.fileno())
        if not stat.S_ISREG(info.st_mode):
            raise OSError(errno.EINVAL, "不是普通文件", str(path))
        if info.st_size > limit:
            raise OSError(errno.EFBIG, f"超过了 {limit} 字节的上限", str(path))
        data = file.read(limit + 1)
    if len(data) > limit:
        raise OSError(errno.EFBIG, f"超过了 {limit} 字节的上限", str(path))
    return data


def write_atomic(path, data):
    """Replaces the file at `path` with `data` through a temporary file beside it, so that a
    reader never sees half of it and a failed write leaves the old file whole. A link at
    `path` is replaced, not followed."""
    path = Path(path)
    temporary, descriptor = _new_temporary(path.parent)
    try:
        with os.fdopen(descriptor, "wb") as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        held(os.replace, temporary, path)
    except BaseException:
        remove_quietly(temporary)
        raise


def _new_temporary(folder):
    """A new, empty file of our own in `folder` and its open descriptor. Only a name that is
    taken already is tried again; a folder that refuses new files ends it after a few tries."""
    flags = (os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
             | getattr(os, "O_NOFOLLOW", 0))
    failure = None
    for _ in range(TEMPORARY_TRIES):
        temporary = Path(folder) / f"{TEMPORARY_PREFIX}{secrets.token_hex(8)}{TEMPORARY_SUFFIX}"
        try:
            return temporary, os.open(temporary, flags, 0o600)
        except FileExistsError as error:
            failure = error
        except PermissionError as error:
            # Windows also says this for a name that is taken, or about to be deleted.
            if not WINDOWS:
                raise
            failure = error
    raise OSError(errno.EEXIST, f"在这个文件夹里建不了临时文件（试了 {TEMPORARY_TRIES} 个名字：{failure.strerror}）",
                  str(folder))


def sweep_temporaries(folder, older_than_s):
    """Deletes the temporary files a run that was killed in a save left in `folder`. Only
    those older than `older_than_s` go: a younger one may be another ComfyUI's save still
    under way."""
    try:
        entries = list(os.scandir(folder))
    except OSError:
        return
    now = time.time()
    for entry in entries:
        if not (entry.name.startswith(TEMPORARY_PREFIX) and entry.name.endswith(TEMPORARY_SUFFIX)):
            continue
        try:
            if entry.is_file(follow_symlinks=False) and now - entry.stat(follow_symlinks=False).st_mtime > older_than_s:
                remove_quietly(entry.path)
        except OSError:
            continue


def windows_name(name):
    """A file name that Windows keeps as given: without trailing dots and spaces, which it
    drops (so "a.png." would overwrite "a.png"), and off its device names ("CON.1_x" opens the
    console). Elsewhere the name is returned as it is."""
    if not WINDOWS:
        return name
    name = name.rstrip(". ") or "_"
    if name.split(".", 1)[0].rstrip(" ").upper() in _DEVICE_NAMES:
        name = "_" + name
    return name


def name_room(folder):
    """How many UTF-16 code units a file name in `folder` may have on Windows without long
    paths (None elsewhere: no limit beyond the file system's own)."""
    if not WINDOWS:
        return None
    return MAX_PATH - _utf16_length(os.path.join(str(folder), ""))


def _utf16_length(text):
    return len(text.encode("utf-16-le", "surrogatepass")) // 2
