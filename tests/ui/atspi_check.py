#!/usr/bin/python3
"""What a screen reader gets from the running app, read through AT-SPI with pyatspi.

Run by ctest (ui_atspi_screen_reader), or by hand under tests/ui/with_atspi.sh (Xvfb, a
session bus, the accessibility bus):

    tests/ui/with_atspi.sh /usr/bin/python3 tests/ui/atspi_check.py build/src/pelk-desktop

It starts the stand-in service and the app signed in, in a sandbox home with two ComfyUI
installations, then:
  1. names the top-level window;
  2. on the About page, counts the AT-SPI events of one press of 检查更新 (object: and
     window:; at most 20), fails when a source was gone by the time it was handled, and
     shows the one that carries the answer a screen reader speaks (a notification starting
     to show);
  3. on the ComfyUI page, installs the plugin into the first installation, opens the
     uninstall dialog, dumps the tree and presses "安装插件 · …" of the second one behind it.
Exits 1 when one of these does not come out as it should.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

try:
    import pyatspi
    from gi.repository import GLib
except ImportError:
    print("atspi_check: no pyatspi; skipped", file=sys.stderr)
    sys.exit(77)

ROOT = Path(__file__).resolve().parents[2]
KEY = "pk_live_0123456789abcdef"


def version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\([^)]*VERSION\s+([0-9.]+)", text).group(1)


def start_service(home):
    out = home / "service.out"
    service = subprocess.Popen(
        [sys.executable, str(ROOT / "service/server.py"), "--port", "0", "--manifest-version", version(),
         "--key", f"{KEY}=1000"],
        stdout=out.open("w"), stderr=(home / "service.log").open("w"))
    for _ in range(100):
        match = re.search(r"listening on (\S+)", out.read_text())
        if match:
            return service, match.group(1)
        time.sleep(0.1)
    sys.exit("the stand-in service did not start")


def sandbox(home, base):
    for root in ("ComfyUI", "Documents/ComfyUI"):
        (home / root / "custom_nodes").mkdir(parents=True)
        (home / root / "main.py").write_text("# a sample ComfyUI\n")
    data = home / ".config/pelk-desktop"
    data.mkdir(parents=True, mode=0o700)
    account = {"email": "xiaoman@example.com", "name": "林小满", "key_prefix": KEY[:12]}
    settings = {"base_url": base, "account": account,
                "extra_comfy_roots": [str(home / "ComfyUI"), str(home / "Documents/ComfyUI")],
                "skipped_version": None}
    (data / "settings.json").write_text(json.dumps(settings, ensure_ascii=False))
    credentials = data / "credentials"
    credentials.write_text(KEY)
    credentials.chmod(0o600)


def pump(seconds):
    """Runs the main loop for a while, so events are handled and the app answers."""
    loop = GLib.MainLoop()
    GLib.timeout_add(int(seconds * 1000), loop.quit)
    loop.run()


def wait_for(condition, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = condition()
        if found:
            return found
        pump(0.1)
    return None


def app_named(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.name == name:
            return app
    return None


def find(node, test):
    return pyatspi.utils.findDescendant(node, test, breadth_first=True)


def named(node, name, prefix=False):
    return find(node, lambda n: n is not None and (n.name.startswith(name) if prefix else n.name == name))


def press(node):
    """True when the object took the press, False when it refused it."""
    action = node.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    if "Press" not in names:
        return False
    try:
        return bool(action.doAction(names.index("Press")))
    except Exception:  # the app answers a refused press with an error
        return False


def dump(node, depth=0, lines=None):
    lines = [] if lines is None else lines
    states = node.getState()
    flags = [name for name, state in (("modal", pyatspi.STATE_MODAL), ("focused", pyatspi.STATE_FOCUSED),
                                      ("showing", pyatspi.STATE_SHOWING)) if states.contains(state)]
    try:
        action = node.queryAction()
        actions = [action.getName(i) for i in range(action.nActions)]
    except NotImplementedError:
        actions = []
    if states.contains(pyatspi.STATE_SHOWING) or depth == 0:
        lines.append("%s%s %r %s %s" % ("  " * depth, node.getRoleName(), node.name, ",".join(flags),
                                         "actions=" + ",".join(actions) if actions else ""))
        for child in node:
            if child is not None:
                dump(child, depth + 1, lines)
    return lines


class Events:
    def __init__(self):
        self.seen = []
        self.recording = False
        pyatspi.Registry.registerEventListener(self.on_event, "object:", "window:")

    def on_event(self, event):
        if not self.recording:
            return
        source = event.source
        try:
            gone = source.getState().contains(pyatspi.STATE_DEFUNCT)
            role, name = source.getRoleName(), source.name
        except Exception:
            gone, role, name = True, "?", "?"
        self.seen.append((event.type, event.detail1, role, name, gone))


def main():
    binary = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build/src/pelk-desktop").resolve()
    failures = []
    with tempfile.TemporaryDirectory(prefix="pelk-atspi-") as folder:
        home = Path(folder)
        service, base = start_service(home)
        sandbox(home, base)
        env = dict(os.environ, HOME=str(home))
        env.pop("XDG_CONFIG_HOME", None)
        app_process = subprocess.Popen([str(binary)], env=env)
        try:
            events = Events()
            app = wait_for(lambda: app_named("pelk-desktop"))
            if app is None:
                sys.exit("the app did not appear on the accessibility bus")
            window = wait_for(lambda: app.getChildAtIndex(0) if app.childCount else None)
            print("window: role=%s name=%r" % (window.getRoleName(), window.name))
            if window.name != "PELK Desktop":
                failures.append("the window is not named PELK Desktop")

            # 2. One press of 检查更新.
            press(wait_for(lambda: named(window, "关于")))
            check = wait_for(lambda: named(window, "检查更新"))
            wait_for(lambda: named(window, "已是最新版本") or named(window, "暂时查不到版本信息"))
            pump(1.0)
            events.recording = True
            press(check)
            answer = wait_for(lambda: next((e for e in events.seen if e[0] == "object:state-changed:showing"
                                            and e[1] == 1 and e[2] == "notification"), None))
            pump(1.5)
            events.recording = False
            gone = [e for e in events.seen if e[4]]
            print("events of one press of 检查更新: %d, for objects already gone: %d" % (len(events.seen), len(gone)))
            for event in events.seen:
                print("  %s detail1=%s %s %r%s" % (event[0], event[1], event[2], event[3], " GONE" if event[4] else ""))
            print("spoken answer: %s" % (answer,))
            # The reader handles events some time after the app sent them: a widget that went is
            # kept a while before it is deleted, so none of them may be gone by then.
            if len(events.seen) > 20 or not answer or gone:
                failures.append("the press of 检查更新 was told in more than 20 events, about objects already "
                                "gone, or its answer was not spoken")

            # 3. The uninstall dialog on the ComfyUI page.
            press(named(window, "ComfyUI 接入"))
            first = wait_for(lambda: named(window, "安装插件 · ", prefix=True))
            install_names = [n.name for n in pyatspi.utils.findAllDescendants(
                window, lambda n: n is not None and n.name.startswith("安装插件 · "))]
            print("install buttons: %s" % install_names)
            press(first)
            uninstall = wait_for(lambda: named(window, "卸载 · ", prefix=True), 30)
            press(uninstall)
            dialog = wait_for(lambda: find(window, lambda n: n is not None and n.getRole() == pyatspi.ROLE_DIALOG))
            print("\n".join(dump(window)))
            behind = named(window, "安装插件 · ", prefix=True)
            took = press(behind)
            print("press on %r behind the dialog: %s" % (behind.name, "taken" if took else "refused"))
            if dialog is None or not dialog.getState().contains(pyatspi.STATE_MODAL) or took:
                failures.append("the dialog is not modal, or the page behind it took a press")
        finally:
            app_process.terminate()
            app_process.wait(10)
            service.terminate()
            service.wait(10)
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
