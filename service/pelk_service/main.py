"""Starting and stopping the stand-in service."""

import os
import signal
import sys
import threading
from dataclasses import dataclass
from http.server import ThreadingHTTPServer

from . import account, link, site, tasks
from .config import Config, parse
from .faults import LostAnswers, faulty
from .store import Store
from .tasks import TaskBoard
from .web import Handler, Recorder, Router

ROUTES = [
    ("GET", "/desktop/version.json", site.version_manifest),
    ("GET", "/pricing", site.pricing),
    ("GET", "/privacy", site.privacy),
    ("GET", "/desktop/link", link.show),
    ("POST", "/desktop/link/approve", link.approve),
    ("POST", "/desktop/link/deny", link.deny),
    ("POST", "/api/desktop/token", account.exchange_token),
    ("GET", "/api/comfy/me", faulty("me", account.me)),
    ("POST", "/api/comfy/tasks", faulty("submit", tasks.submit)),
    ("GET", "/api/comfy/tasks/{task_id}", faulty("task", tasks.show)),
    ("POST", "/api/comfy/tasks/{task_id}/cancel", faulty("cancel", tasks.cancel)),
    ("GET", "/api/comfy/tasks/{task_id}/outputs/{number}", faulty("download", tasks.download)),
    ("POST", "/_test/codes", account.register_code),
]


@dataclass(frozen=True)
class Service:
    config: Config
    store: Store
    tasks: TaskBoard
    router: Router
    base_url: str
    lost_answers: LostAnswers
    # Set when the service starts shutting down; stalls and throttled transfers end at once.
    stopping: threading.Event


STOP_SIGNALS = {signal.SIGTERM, signal.SIGINT}


def main(argv: list[str]) -> int:
    config = parse(argv)
    # Blocked before any thread starts, so every thread inherits the mask and the signals
    # wait for the sigwait below instead of interrupting whatever code happens to run.
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    server = ThreadingHTTPServer(("127.0.0.1", config.port), Handler)
    server.recorder = Recorder(config.record) if config.record else None
    server.service = _service(config, server.server_address[1])
    serving = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1})
    serving.start()
    if config.exit_on_stdin_close:
        threading.Thread(target=_stop_when_stdin_closes, daemon=True).start()
    print(f"listening on {server.service.base_url}", flush=True)
    signal.sigwait(STOP_SIGNALS)
    server.service.stopping.set()
    server.shutdown()
    serving.join()
    server.server_close()
    return 0


def _service(config: Config, port: int) -> Service:
    store = Store(keys=config.keys, codes=config.codes, email=config.account_email,
                  name=config.account_name, starting_balance=config.balance)
    return Service(config=config, store=store, tasks=TaskBoard(store, config), router=Router(ROUTES),
                   base_url=f"http://127.0.0.1:{port}", lost_answers=LostAnswers(config.drop_answer),
                   stopping=threading.Event())


def _stop_when_stdin_closes() -> None:
    # The raw descriptor, not sys.stdin: a daemon thread blocked inside a buffered reader
    # holds its lock and makes the interpreter abort at exit.
    while os.read(sys.stdin.fileno(), 4096):
        pass
    os.kill(os.getpid(), signal.SIGTERM)
