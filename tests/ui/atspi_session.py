"""What the accessibility checks share: the sandbox home, the stand-in service, and waiting on
the app through AT-SPI. Exits 77 (ctest's "skipped") when pyatspi is missing."""

import json
import re
import subprocess
import sys
import time
from pathlib import Path

try:
    import pyatspi
    from gi.repository import GLib
except ImportError:
    print("atspi_session: no pyatspi; skipped", file=sys.stderr)
    sys.exit(77)

ROOT = Path(__file__).resolve().parents[2]
KEY = "pk_live_0123456789abcdef"


def version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\([^)]*VERSION\s+([0-9.]+)", text).group(1)


def start_service(home, flags, port=0):
    """The stand-in service with `flags`; returns it and its base URL."""
    out = home / "service.out"
    service = subprocess.Popen(
        [sys.executable, str(ROOT / "service/server.py"), "--port", str(port), *flags],
        stdout=out.open("w"), stderr=(home / "service.log").open("a"))
    for _ in range(100):
        match = re.search(r"listening on (\S+)", out.read_text())
        if match:
            return service, match.group(1)
        time.sleep(0.1)
    sys.exit("the stand-in service did not start")


def sandbox(home, base, signed_in=True):
    """Two ComfyUI installations and the app's settings; with the account and its key when
    `signed_in`."""
    for root in ("ComfyUI", "Documents/ComfyUI"):
        (home / root / "custom_nodes").mkdir(parents=True)
        (home / root / "main.py").write_text("# a sample ComfyUI\n")
    data = home / ".config/pelk-desktop"
    data.mkdir(parents=True, mode=0o700)
    account = {"email": "xiaoman@example.com", "name": "林小满", "key_prefix": KEY[:12]}
    settings = {"base_url": base, "account": account if signed_in else None,
                "extra_comfy_roots": [str(home / "ComfyUI"), str(home / "Documents/ComfyUI")],
                "skipped_version": None}
    (data / "settings.json").write_text(json.dumps(settings, ensure_ascii=False))
    if signed_in:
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
