"""Shared fixtures: a fresh copy of the carried plugin folder and a way to import it,
the stand-ins of ComfyUI the plugin runs against, small scripted HTTP servers and the
stand-in service."""

import importlib.util
import itertools
import json
import shutil
import sys
import threading
import time
import urllib.request
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from types import SimpleNamespace

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from service_process import ServiceProcess  # noqa: E402

PLUGIN_SRC = Path(__file__).resolve().parents[2] / "plugin" / "comfyui-pelk"

_serial = itertools.count()


@pytest.fixture
def plugin_src():
    """The plugin folder in the source tree, as the program carries it."""
    return PLUGIN_SRC


@pytest.fixture
def plugin_dir(tmp_path):
    """A copy of the plugin folder as installed under custom_nodes, without local leftovers."""
    dest = tmp_path / "custom_nodes" / "comfyui-pelk"
    shutil.copytree(
        PLUGIN_SRC,
        dest,
        ignore=shutil.ignore_patterns("__pycache__", "config.json", ".options-cache.json"),
    )
    return dest


@pytest.fixture
def import_package():
    """Import a package folder under a name of its own, so each test gets fresh module state.

    Like ComfyUI, this loads the folder by its path, not by a name on sys.path; the
    modules are dropped from sys.modules at the end of the test.
    """
    names = []

    def _import(folder):
        name = f"plugin_under_test_{next(_serial)}"
        spec = importlib.util.spec_from_file_location(
            name, folder / "__init__.py", submodule_search_locations=[str(folder)]
        )
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        names.append(name)
        spec.loader.exec_module(module)
        return module

    yield _import
    for key in list(sys.modules):
        if key.split(".", 1)[0] in names:
            del sys.modules[key]


# ComfyUI's own modules, as the plugin expects to find them on sys.path inside ComfyUI.
STUBS = Path(__file__).resolve().parent / "comfy_stubs"
sys.path.insert(0, str(STUBS))

import comfy.model_management  # noqa: E402
import comfy.utils  # noqa: E402
import folder_paths  # noqa: E402
import server  # noqa: E402


@pytest.fixture
def comfy_ui(tmp_path, monkeypatch):
    """The stand-ins of ComfyUI reset for one test; the output folder is tmp_path/output,
    the user folder tmp_path/user, and `server.sent` what the nodes told the page."""
    output = tmp_path / "output"
    user = tmp_path / "user"
    monkeypatch.setattr(folder_paths, "output_directory", str(output))
    monkeypatch.setattr(folder_paths, "user_directory", str(user))
    monkeypatch.setattr(comfy.model_management, "interrupted", False)
    monkeypatch.setattr(comfy.utils.ProgressBar, "created", [])
    monkeypatch.setattr(server.PromptServer, "instance", server.PromptServer())
    yield SimpleNamespace(
        output=output,
        user=user,
        model_management=comfy.model_management,
        ProgressBar=comfy.utils.ProgressBar,
        server=server.PromptServer.instance,
    )
    # A stop leaves the plugin's threads to end on their own (a save finishing, cancels going
    # out); they end here, before the next test's folders take the place of these.
    for thread in threading.enumerate():
        if thread.name.startswith("pelk-"):
            thread.join(30)


@pytest.fixture
def on_progress(comfy_ui, monkeypatch):
    """Calls a test's callback(bar, value) after each progress update the plugin makes,
    as a user watching the bar would act (pressing stop, say)."""

    def _install(callback):
        record = comfy_ui.ProgressBar.update_absolute

        def update(bar, value, total=None):
            record(bar, value, total)
            callback(bar, value)

        monkeypatch.setattr(comfy_ui.ProgressBar, "update_absolute", update)

    return _install


@pytest.fixture
def pelk(import_package, plugin_dir, comfy_ui):
    """The inner package of a freshly imported copy of the plugin, with its modules."""
    package = import_package(plugin_dir)
    return package.pelk


@pytest.fixture
def short_waits(pelk, monkeypatch):
    """Lets config.json allow waits below the five seconds a real run needs, so that tests
    of giving up do not take that long."""
    monkeypatch.setattr(pelk.config, "MIN_WAIT_S", 0.0)


@pytest.fixture
def write_config(plugin_dir):
    """Writes config.json into the copied plugin folder, as the desktop program does."""

    def _write(base_url, api_key="pk_test", poll_interval_s=0.05, max_wait_s=30):
        settings = {"api_key": api_key, "base_url": base_url,
                    "poll_interval_s": poll_interval_s, "max_wait_s": max_wait_s}
        (plugin_dir / "config.json").write_text(json.dumps(settings, indent=2), encoding="utf-8")

    return _write


@dataclass
class Answer:
    """One scripted answer. `drop` closes the connection without answering; `trickle` sends
    the whole answer a byte at a time, that many seconds apart, and `trickle_body` only its
    body, after the status line and headers in one piece."""
    status: int
    headers: dict
    body: bytes
    drop: bool = False
    trickle: float = 0.0
    trickle_body: float = 0.0


class ScriptedServer:
    """A local HTTP server that answers each (method, path) as a test scripts it and
    records every request it receives as (method, path, headers, body), with the moment
    each arrived (time.monotonic) in `arrivals`."""

    def __init__(self):
        self.answers = {}
        self.requests = []
        self.arrivals = []
        self._closing = threading.Event()
        server = self

        class Handler(BaseHTTPRequestHandler):
            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                server.requests.append((self.command, self.path, self.headers, body))
                server.arrivals.append(time.monotonic())
                answer = server._next_answer(self.command, self.path)
                if answer.drop:
                    self.close_connection = True
                elif answer.trickle or answer.trickle_body:
                    self._trickle(answer)
                else:
                    self.send_response(answer.status)
                    for name, value in answer.headers.items():
                        self.send_header(name, value)
                    self.send_header("Content-Length", str(len(answer.body)))
                    self.end_headers()
                    self.wfile.write(answer.body)

            def _trickle(self, answer):
                head = f"HTTP/1.1 {answer.status} Scripted\r\nContent-Length: {len(answer.body)}\r\n"
                head += "".join(f"{name}: {value}\r\n" for name, value in answer.headers.items())
                head = (head + "\r\n").encode("latin-1")
                self.close_connection = True
                if answer.trickle_body:
                    self.wfile.write(head)
                    head = b""
                for byte in head + answer.body:
                    if server._closing.wait(answer.trickle or answer.trickle_body):
                        return
                    try:
                        self.wfile.write(bytes([byte]))
                    except OSError:
                        return  # the client gave up

            do_GET = do_POST = _handle

            def log_message(self, *args):
                pass

        self._http = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self._http.server_address[1]
        self.base_url = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(
            target=self._http.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True)
        self._thread.start()

    def answer(self, method, path, status=200, body=b"", headers=None, **manner):
        """Scripts the next answer to method + path: body is bytes, or a value sent as JSON
        (escaped to ASCII, so that it may hold what UTF-8 cannot); `manner` is drop, trickle or
        trickle_body (see Answer). Answers scripted for one route are given in order; the last
        one repeats."""
        if not isinstance(body, bytes):
            body = json.dumps(body).encode("ascii")
            headers = {"Content-Type": "application/json", **(headers or {})}
        self.answers.setdefault((method, path), []).append(Answer(status, headers or {}, body, **manner))

    def paths(self):
        """The paths requested so far, in order."""
        return [path for _, path, _, _ in self.requests]

    def _next_answer(self, method, path):
        queue = self.answers.get((method, path))
        if not queue:
            return Answer(404, {}, b'{"error": "no such route"}')
        return queue.pop(0) if len(queue) > 1 else queue[0]

    def close(self):
        self._closing.set()
        self._http.shutdown()
        self._http.server_close()
        self._thread.join()


@pytest.fixture
def scripted_server():
    server = ScriptedServer()
    yield server
    server.close()


@pytest.fixture
def scripted_server_factory():
    """More scripted servers, each on a port (an origin) of its own."""
    servers = []

    def _make():
        servers.append(ScriptedServer())
        return servers[-1]

    yield _make
    for scripted in servers:
        scripted.close()


class StandInService:
    """The stand-in service running on a free port of 127.0.0.1, recording every request."""

    def __init__(self, record, log, flags):
        self.record = record
        try:
            self._process = ServiceProcess(record, log, flags)
        except RuntimeError as error:
            pytest.fail(str(error))
        self.base_url = self._process.base_url

    def requests(self):
        """Every request received so far as (method, path), in arrival order."""
        lines = self.record.read_text(encoding="utf-8").splitlines()
        return [(entry["method"], entry["path"]) for entry in map(json.loads, lines)]

    def call(self, method, path, key):
        """One request of the test's own (not the plugin's); the decoded JSON answer."""
        request = urllib.request.Request(self.base_url + path, method=method, headers={"X-API-Key": key})
        with urllib.request.urlopen(request, timeout=10) as response:
            return json.loads(response.read().decode("utf-8"))

    def stop(self):
        self._process.stop()


@pytest.fixture
def start_service(tmp_path):
    """Starts the stand-in service with the key "pk_test" (balance 100) and the given flags."""
    services = []

    def _start(*flags):
        record = tmp_path / f"requests-{len(services)}.jsonl"
        log = tmp_path / f"service-{len(services)}.log"
        services.append(StandInService(record, log, ["--key", "pk_test=100", *flags]))
        return services[-1]

    yield _start
    for service in services:
        service.stop()


@pytest.fixture
def service(start_service, write_config):
    """Starts the stand-in service with the given flags and points config.json at it."""

    def _start(*flags, **settings):
        running = start_service(*flags)
        write_config(running.base_url, **settings)
        return running

    return _start
