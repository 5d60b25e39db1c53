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

import os
import subprocess
import sys
import tempfile
from pathlib import Path

# Run from the source tree: leave no __pycache__ folder behind.
sys.dont_write_bytecode = True
# First: it exits with "skipped" when pyatspi is missing.
from atspi_session import KEY, ROOT, app_named, find, named, pump, sandbox, start_service, version, wait_for
import pyatspi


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
        service, base = start_service(home, ["--manifest-version", version(), "--key", f"{KEY}=1000"])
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
