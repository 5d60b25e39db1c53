"""Shared fixtures: the stand-in service as a subprocess on a free port."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from service_process import ServiceProcess  # noqa: E402
from stand_in import Service  # noqa: E402


@pytest.fixture
def start_service(tmp_path):
    """Starts the service with the given extra flags; every service started is stopped at the
    end of the test."""
    processes = []

    def _start(*flags) -> Service:
        record = tmp_path / f"requests-{len(processes)}.jsonl"
        log = tmp_path / f"service-{len(processes)}.log"
        try:
            process = ServiceProcess(record, log, flags)
        except RuntimeError as error:
            pytest.fail(str(error))
        processes.append(process)
        return Service(process.base_url, record, log)

    yield _start
    for process in processes:
        process.stop()
