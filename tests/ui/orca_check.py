#!/usr/bin/python3
"""What the screen reader Orca says while the app is used by keyboard only.

Run by ctest (ui_orca_speech), or by hand under tests/ui/with_atspi.sh (Xvfb, a session bus,
the accessibility bus):

    tests/ui/with_atspi.sh /usr/bin/python3 tests/ui/orca_check.py build/src/pelk-desktop \
        [--transcript FILE]

It starts speech-dispatcher (its dummy voice: no sound device is needed), Orca with its debug
output in a file, the stand-in service and the app signed out, all in a sandbox home with two
ComfyUI installations. Then, by keys alone, it signs in (headless Chromium plays the
browser), installs and uninstalls the plugin, checks for updates three times (up to date, a
new version, the service gone), refreshes the balance with the service up and down, tabs
onto the toast that tells the refresh failed, and signs out, reading every "SPEECH OUTPUT" of
Orca's debug file. Exits 1, with the list, when an answer the user must hear was not spoken,
was spoken twice for one press, or came back unasked (the window's name on a move within it
among them); prints the whole transcript either way (and writes it to FILE).
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import traceback
from dataclasses import dataclass, field
from pathlib import Path

# Run from the source tree: leave no __pycache__ folder behind.
sys.dont_write_bytecode = True
# First: it exits with "skipped" when pyatspi is missing.
from atspi_session import ROOT, app_named, find, pump, sandbox, start_service, version, wait_for
import pyatspi

sys.path.insert(0, str(ROOT / "service"))
from pelk_service.site import built_in_manifest  # noqa: E402

# What a screen reader calls the app's window.
WINDOW_NAME = "PELK Desktop"

DUMMY_VOICE = Path("/usr/lib/speech-dispatcher-modules/sd_dummy")

# speech-dispatcher's dummy voice still opens a sound device: ALSA's null device takes the
# sound and throws it away.
SPEECHD_CONF = """\
AudioOutputMethod "alsa"
AudioALSADevice "null"
AddModule "dummy" "sd_dummy" ""
DefaultModule dummy
"""

# Orca takes everything it is not told here from its defaults. A settings file that exists is
# also what keeps it from treating the start as the user's first. Key echo is off so the
# transcript holds what the app says, not the names of the keys pressed.
ORCA_SETTINGS = {
    "general": {"enableSpeech": True, "speechServerFactory": "speechdispatcherfactory", "enableKeyEcho": False},
    "profiles": {"default": {"profile": ["Default", "default"]}},
    "pronunciations": {},
    "keybindings": {},
}

# Orca loads this file of the user's own at start. Its debug file is written through a buffer
# that is flushed only when full, so the last things spoken would reach it late or never: it
# is made to write out each line.
ORCA_CUSTOMIZATIONS = """\
from orca import debug

if debug.debugFile:
    debug.debugFile.reconfigure(line_buffering=True)
"""

# Orca's debug lines start with the time; an utterance may hold line breaks.
RECORD = re.compile(r"^\d\d:\d\d:\d\d\.\d+ - ", re.MULTILINE)
UTTERANCE = re.compile(r"SPEECH OUTPUT: '(.*)'(?: voice=\S+)?\s*(?:\{.*\})?\s*$", re.DOTALL)

# The app's sentences reach the reader with or without the full stop between two of them, and
# split into two utterances or not.
BETWEEN = r"[\s。.]*"


def pattern(phrase):
    return re.compile(BETWEEN.join(re.escape(part) for part in phrase.split("。")))


def occurrences(phrase, said):
    return [m.start() for m in pattern(phrase).finditer("\n".join(said))]


class Stop(Exception):
    """The session cannot go on; what was spoken so far is still reported."""


class Speech:
    """What Orca has spoken so far, read from its debug file as it grows."""

    def __init__(self, debug_file):
        self.debug_file = debug_file
        self.offset = 0
        self.said = []
        self.record = ""  # the last record, which further lines may still continue
        self.headings = []  # (utterances before it, what was done next)

    def spoken(self):
        if self.debug_file.exists():
            with self.debug_file.open("rb") as debug:
                debug.seek(self.offset)
                chunk = debug.read()
            whole = chunk[:chunk.rfind(b"\n") + 1]
            self.offset += len(whole)
            for line in whole.decode(errors="replace").splitlines():
                if RECORD.match(line):
                    self.said.extend(utterance(self.record))
                    self.record = line
                else:
                    self.record += "\n" + line
        return self.said + utterance(self.record)

    def since(self, mark):
        return self.spoken()[mark:]

    def settle(self, seconds=1.5, limit=30.0):
        """Waits until Orca has handled what it was sent: its debug file, where it notes every
        event, stops growing for `seconds`."""
        deadline = time.monotonic() + limit
        size, since = -1, time.monotonic()
        while time.monotonic() < deadline:
            now = self.debug_file.stat().st_size if self.debug_file.exists() else 0
            if now != size:
                size, since = now, time.monotonic()
            elif time.monotonic() - since >= seconds:
                return
            pump(0.1)

    def mark(self, heading):
        """Heads what is spoken from now on in the transcript; returns where that starts."""
        mark = len(self.spoken())
        self.headings.append((mark, heading))
        return mark

    def transcript(self):
        said = self.spoken()
        lines = []
        for number, (mark, heading) in enumerate(self.headings):
            end = self.headings[number + 1][0] if number + 1 < len(self.headings) else len(said)
            lines.append("## " + heading)
            lines.extend("  " + line for line in said[mark:end])
        return "\n".join(lines) + "\n"


def utterance(record):
    match = UTTERANCE.match(RECORD.sub("", record, count=1))
    return [match.group(1)] if match and match.group(1).strip() else []


@dataclass
class Step:
    """One press and what the user must hear after it."""
    title: str
    keys: list
    expect: list = field(default_factory=list)
    before: list = field(default_factory=list)  # (a, b): when both are spoken, a comes first
    first: str | None = None  # spoken before or with the first control after the press
    unasked: list = field(default_factory=list)  # must not be spoken again
    within: float = 20.0  # how long the expected may take
    # Pressed once the reader is quiet; not so for a press that must reach a toast before it
    # goes by itself.
    settled: bool = True


class Session:
    def __init__(self, home, env, window, speech, failures):
        self.home, self.env, self.window, self.speech, self.failures = home, env, window, speech, failures
        self.current = self.focused()
        pyatspi.Registry.registerEventListener(self.on_focus, "object:state-changed:focused")

    def focused(self):
        """The focused object, looked up in the whole tree."""
        return find(self.window, lambda n: n is not None and n.getState().contains(pyatspi.STATE_FOCUSED))

    def on_focus(self, event):
        if event.detail1:
            self.current = event.source

    def keys(self, *names):
        subprocess.run(["xdotool", "key", "--delay", "60", *names], check=True, timeout=30)

    def point_at_toasts(self):
        """Rests the pointer where the toasts stack (the window's top right corner): a toast
        under the pointer stays, however long the keyboard takes to reach it."""
        x, y, width, _ = self.window.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        subprocess.run(["xdotool", "mousemove", str(x + width - 40), str(y + 40)], check=True, timeout=30)

    def point_away(self):
        x, y, _, height = self.window.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        subprocess.run(["xdotool", "mousemove", str(x + 2), str(y + height - 2)], check=True, timeout=30)

    def focus_on(self, name, prefix=False, presses=40):
        """Tabs until the control named `name` has the focus and Orca has caught up with it."""
        def is_target(node):
            now = name_of(node)
            return now is not None and (now.startswith(name) if prefix else now == name)
        self.speech.mark("Tab to " + name)
        for _ in range(presses):
            if is_target(self.current):
                self.speech.settle()
                return
            before = self.current
            self.keys("Tab")
            if not wait_for(lambda: self.current is not before, 3):
                # A Tab that stays on the one control there is moves nothing and tells nothing.
                self.current = self.focused()
        raise Stop("no control named %r took the focus after %d presses of Tab" % (name, presses))

    def run(self, step):
        if step.settled:
            self.speech.settle()
        mark = self.speech.mark("%s  [%s]" % (step.title, " ".join(step.keys)))
        self.keys(*step.keys)
        wait_for(lambda: all(occurrences(p, self.speech.since(mark)) for p in step.expect), step.within)
        self.speech.settle()
        said = self.speech.since(mark)
        self.failures.extend("%s: %s (said: %s)" % (step.title, problem, " | ".join(said) or "nothing")
                             for problem in problems(step, said))


def name_of(node):
    """The object's name; nothing when there is none, or it is already gone."""
    try:
        return node.name if node is not None else None
    except Exception:  # pyatspi answers an object that went with an error
        return None


def problems(step, said):
    found = []
    for phrase in step.expect:
        count = len(occurrences(phrase, said))
        if count == 0:
            found.append("%r was not spoken" % phrase)
        elif count > 1:
            found.append("%r was spoken %d times" % (phrase, count))
    for first, second in step.before:
        a, b = occurrences(first, said), occurrences(second, said)
        if a and b and b[0] < a[0]:
            found.append("%r was spoken after %r" % (first, second))
    if step.first and (not said or not pattern(step.first).search(said[0])):
        found.append("%r was not spoken before or with the first control" % step.first)
    found.extend("%r was spoken again" % phrase for phrase in step.unasked if occurrences(phrase, said))
    return found


def skip_without_tools(chromium):
    for tool in ("orca", "speech-dispatcher", "xdotool", str(DUMMY_VOICE), chromium):
        if not tool or not shutil.which(tool):
            print("orca_check: no %s; skipped" % (tool or "Chromium"), file=sys.stderr)
            sys.exit(77)


def write_manifest(path, manifest_version, base):
    path.write_text(json.dumps(built_in_manifest(manifest_version, base), ensure_ascii=False))


def prepare_home(home):
    """The sandbox's runtime folder, a browser that only notes what it was asked to open, and
    the settings of speech-dispatcher and Orca. Returns the environment for all of them."""
    runtime = home / "run"
    runtime.mkdir(mode=0o700)
    bin_dir = home / "bin"
    bin_dir.mkdir()
    opener = bin_dir / "xdg-open"
    opener.write_text('#!/bin/sh\nprintf "%%s\\n" "$1" >> %s\n' % (home / "opened"))
    opener.chmod(0o755)
    speechd = home / ".config/speech-dispatcher"
    speechd.mkdir(parents=True)
    (speechd / "speechd.conf").write_text(SPEECHD_CONF)
    orca = home / ".local/share/orca"
    orca.mkdir(parents=True)
    (orca / "user-settings.conf").write_text(json.dumps(ORCA_SETTINGS))
    (orca / "orca-customizations.py").write_text(ORCA_CUSTOMIZATIONS)
    env = dict(os.environ, HOME=str(home), XDG_RUNTIME_DIR=str(runtime),
               PATH="%s:%s" % (bin_dir, os.environ["PATH"]))
    for variable in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "BROWSER"):
        env.pop(variable, None)
    return env


def start_speech(home, env, speech, started):
    socket = home / "run/speech-dispatcher/speechd.sock"
    started.append(subprocess.Popen(["speech-dispatcher", "--run-single", "--timeout", "0"], env=env,
                                    stdout=subprocess.DEVNULL, stderr=(home / "speechd.log").open("w")))
    if not wait_for(socket.exists, 30):
        raise Stop("speech-dispatcher did not open %s" % socket)
    out = home / "orca.out"
    orca = subprocess.Popen(["orca", "--debug-file=%s" % speech.debug_file], env=env, stdout=out.open("w"),
                            stderr=subprocess.STDOUT)
    started.append(orca)
    if not wait_for(lambda: speech.spoken() or orca.poll() is not None, 60) or orca.poll() is not None:
        raise Stop("Orca did not start speaking:\n%s" % out.read_text())


def focus_window(app_process):
    """Gives the app's window the keyboard, as a window manager would on start."""
    found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(app_process.pid)],
                           capture_output=True, text=True, timeout=30)
    window = found.stdout.split()[0]
    subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True, timeout=30)


def sign_in_in_browser(home, env, chromium):
    """Headless Chromium opens what the app gave the browser and follows it to the end. It is
    kept off the accessibility bus, where the reader would follow it instead of the app."""
    opened = wait_for(lambda: (home / "opened").exists() and (home / "opened").read_text().split(), 30)
    if not opened:
        raise Stop("the app did not open the browser")
    unseen = {name: value for name, value in env.items() if name not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY")}
    unseen["NO_AT_BRIDGE"] = "1"
    subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--user-data-dir=%s" % (home / "chromium"), "--dump-dom", opened[-1]],
                   env=unseen, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=90)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?", default=str(ROOT / "build/src/pelk-desktop"))
    parser.add_argument("--transcript", type=Path, help="also write the transcript to this file")
    parser.add_argument("--chromium", default=shutil.which("chromium") or "", help="the browser that signs in")
    args = parser.parse_args()
    skip_without_tools(args.chromium)
    started = []
    failures = []
    with tempfile.TemporaryDirectory(prefix="pelk-orca-") as folder:
        home = Path(folder)
        env = prepare_home(home)
        speech = Speech(home / "orca-debug.out")
        speech.mark("start")
        manifest = home / "version.json"
        write_manifest(manifest, version(), "http://127.0.0.1")
        try:
            start_speech(home, env, speech, started)
            service, base = start_service(home, ["--manifest", str(manifest), "--auto-approve", "--balance", "1000"])
            started.append(service)
            write_manifest(manifest, version(), base)
            sandbox(home, base, signed_in=False)
            app_process = subprocess.Popen([str(Path(args.binary).resolve())], env=env,
                                           stderr=(home / "app.log").open("w"))
            started.append(app_process)
            app = wait_for(lambda: app_named("pelk-desktop"), 30)
            if app is None:
                raise Stop("the app did not appear on the accessibility bus")
            window = wait_for(lambda: app.getChildAtIndex(0) if app.childCount else None)
            focus_window(app_process)
            session = Session(home, env, window, speech, failures)
            drive(session, service, manifest, base, args.chromium)
        except Stop as stop:
            failures.append("stopped: %s" % stop)
        except Exception:  # still report what was spoken up to here
            failures.append("stopped: " + traceback.format_exc())
        finally:
            for process in reversed(started):
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
        transcript = speech.transcript()
    print(transcript)
    if args.transcript:
        args.transcript.write_text(transcript)
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


def newer(current):
    major, rest = current.split(".", 1)
    return "%d.%s" % (int(major) + 1, rest)


def drive(session, service, manifest, base, chromium):
    """The keyboard session, from signed out to signed out."""
    window = session.window
    speech = session.speech
    speech.settle()

    session.focus_on("用浏览器登录")
    session.run(Step("sign in", ["Return"], expect=["正在等待浏览器里的授权"]))
    sign_in_in_browser(session.home, session.env, chromium)
    if not wait_for(lambda: find(window, lambda n: n is not None and n.name.startswith("安装插件 · ")), 60):
        raise Stop("the sign-in did not finish")
    speech.mark("signed in")
    speech.settle()

    session.focus_on("安装插件 · ", prefix=True)
    session.run(Step("install", ["Return"], expect=["插件已装好。回到 ComfyUI 重启一次就能看到 pelk 节点"], within=60))
    session.focus_on("卸载 · ", prefix=True)
    session.run(Step("uninstall dialog", ["Return"],
                     expect=["里的插件文件夹（连同它的配置）移到废纸篓，需要时可以从那里还原"]))
    session.focus_on("卸载")
    session.run(Step("uninstall", ["Return"]))

    session.focus_on("安装插件 · ", prefix=True)
    session.run(Step("account page from page content", ["ctrl+2"], first="账号"))
    session.focus_on("刷新")
    session.run(Step("refresh", ["Return"], expect=["余额已更新：1000 积分"]))

    session.run(Step("About page", ["ctrl+3"]))
    session.focus_on("检查更新")
    session.run(Step("update check, up to date", ["Return"], expect=["已是最新版本"]))
    offered = newer(version())
    write_manifest(manifest, offered, base)
    session.run(Step("update check, new version", ["Return"], expect=["有新版本 v" + offered],
                     before=[("有新版本 v" + offered, "跳过这版")]))
    session.focus_on("跳过这版")
    session.run(Step("skip this version", ["Return"]))
    service.terminate()
    service.wait(10)
    session.focus_on("检查更新")
    session.run(Step("update check, service gone", ["Return"], expect=["暂时查不到版本信息"]))
    session.run(Step("ComfyUI page", ["ctrl+1"]))
    answers = ["已是最新版本", "有新版本", "暂时查不到版本信息"]
    session.run(Step("back to the About page", ["ctrl+3"], unasked=answers))

    session.run(Step("account page", ["ctrl+2"]))
    session.focus_on("刷新")
    session.point_at_toasts()
    session.run(Step("refresh, service gone", ["Return"], expect=["余额没有刷新"]))
    # Two Tabs from 刷新: the page's last control, 充值, then the toast. Moving onto the toast
    # stays in the window, so the window's name is not announced again.
    session.run(Step("Tab into the toast", ["Tab", "Tab"], expect=["余额没有刷新"], unasked=[WINDOW_NAME],
                     settled=False))
    session.point_away()
    session.focus_on("退出登录")
    session.run(Step("sign out", ["Return"]))


if __name__ == "__main__":
    sys.exit(main())
