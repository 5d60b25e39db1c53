"""The stand-in service as a subprocess on a free port of 127.0.0.1, for the pytest suites."""

import os
import re
import selectors
import subprocess
import sys
from pathlib import Path

SERVER = Path(__file__).resolve().parents[2] / "service" / "server.py"
START_TIMEOUT_S = 10


class ServiceProcess:
    """Starts `server.py --port 0 --record RECORD` with the given flags. The request log goes
    to a file: a pipe nobody reads would fill up and stall the service."""

    def __init__(self, record: Path, log: Path, flags):
        with open(log, "wb") as stderr:
            self.process = subprocess.Popen(
                [sys.executable, str(SERVER), "--port", "0", "--record", str(record),
                 "--exit-on-stdin-close", *flags],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr,
                env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
        line = self._first_line()
        match = re.fullmatch(r"listening on (http://127\.0\.0\.1:\d+)\n", line)
        if not match:
            self.stop()
            raise RuntimeError(f"the service did not start: {line!r}\n{log.read_text('utf-8', 'replace')}")
        self.base_url = match[1]

    def _first_line(self) -> str:
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            if not selector.select(timeout=START_TIMEOUT_S):
                return ""
        return self.process.stdout.readline().decode("utf-8")

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdin.close()
        self.process.stdout.close()
