"""A console that cannot print Chinese never fails a node: ComfyUI's output redirected to a
file or a pipe on Windows takes the system's code page, which on a Western system is cp1252."""

import io
import logging
import sys

import pytest

from runs import batch, cancels_sent, upscale
from test_stop import User


@pytest.fixture
def western_console(monkeypatch):
    """Call it in the test: the "pelk" logger then prints to a cp1252 stream, and stderr is on
    cp1252 too, where the logging module reports a line it could not print, quoting the
    Chinese source line. (pytest puts its own stderr back before each test's body runs.)"""
    def cp1252():
        return io.TextIOWrapper(io.BytesIO(), encoding="cp1252")

    logger = logging.getLogger("pelk")
    handler = logging.StreamHandler(cp1252())

    def switch_on():
        logger.addHandler(handler)
        monkeypatch.setattr(logger, "level", logging.INFO)
        monkeypatch.setattr(sys, "stderr", cp1252())

    yield switch_on
    logger.removeHandler(handler)


def test_the_balance_node_reports_the_balance(pelk, service, comfy_ui, western_console):
    service()
    western_console()
    assert pelk.nodes.PelkCredits().check()["result"] == ("100",)


def test_an_upscale_runs_to_its_end(pelk, service, comfy_ui, western_console):
    service()
    western_console()
    _, saved = upscale(pelk, batch(1))
    assert saved.endswith(".png")


def test_a_cancel_that_fails_is_still_said_on_the_node(pelk, service, comfy_ui, on_progress, western_console):
    service("--stall", "cancel=30", "--pending-seconds", "30")
    user = User(comfy_ui, moment=lambda value: value > pelk.nodes._Progress.UPLOAD_END)
    on_progress(user)
    western_console()

    user.landed_after(lambda: upscale(pelk, batch(1)))
    cancels_sent()

    assert comfy_ui.server.sent == [
        ("pelk.text", {"node": "7", "text": ["1 个任务没能取消，可能仍会扣费，请到网页工作台查看"]})]

