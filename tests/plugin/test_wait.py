"""The waiting loop over submitted tasks, on a fake clock with a scripted client."""

import logging

import pytest

from runs import cancels_sent

DEFAULTS = {"poll_interval_s": 2.0, "max_wait_s": 3600.0}


class FakeClock:
    """Stands in for the time module: sleeping moves the clock on at once, and then calls
    `after_sleep` (when set), as a user acting meanwhile would."""

    def __init__(self):
        self.now = 1000.0
        self.after_sleep = None

    def monotonic(self):
        return self.now

    def sleep(self, seconds):
        self.now += seconds
        if self.after_sleep:
            self.after_sleep()


class FakeClient:
    """Answers each status query with the next of the task's scripted states (the last one
    repeats) and records the queries with the time they came at, and the cancellations.
    A state is a status, a dict of the task's fields, or an exception to raise."""

    def __init__(self, clock, pelk, states):
        self.clock, self.pelk = clock, pelk
        self.states = {task_id: list(seq) for task_id, seq in states.items()}
        self.queries, self.cancelled = [], []
        self.on_query = None
        self.failing_cancels = {}  # task id -> what its cancel raises

    def task(self, task_id, deadline=None):
        self.queries.append((self.clock.now, task_id))
        if self.on_query:
            self.on_query(task_id)
        seq = self.states[task_id]
        status = seq.pop(0) if len(seq) > 1 else seq[0]
        if isinstance(status, Exception):
            raise status
        return {"task": {"id": task_id, **(status if isinstance(status, dict) else {"status": status})}}

    def without_stop(self):
        return self

    def cancel(self, task_id):
        self.cancelled.append(task_id)
        if task_id in self.failing_cancels:
            raise self.failing_cancels[task_id]
        return {}


@pytest.fixture
def clock(pelk, monkeypatch):
    fake = FakeClock()
    monkeypatch.setattr(pelk.nodes, "time", fake)
    return fake


def submitted(*ids):
    return [{"id": task_id, "status": "pending"} for task_id in ids]


def wait(pelk, client, settings, tasks):
    """One run's wait, as the upscale node starts it once the tasks are submitted."""
    try:
        numbers = {task["id"]: number for number, task in enumerate(tasks, start=1)}
        return pelk.nodes._wait(client, pelk.nodes._Run(settings), tasks, pelk.nodes._Progress(), numbers)
    finally:
        cancels_sent()


def test_progress_estimates_from_states_and_finished_tasks_return_in_submission_order(
    pelk, clock, comfy_ui
):
    client = FakeClient(clock, pelk, {
        "a": ["pending", "running", "running", "running", "done"],
        "b": ["pending", "running", "done"],
        "c": ["pending", "pending", "pending", "failed"],
    })

    settings = {"poll_interval_s": 60.0, "max_wait_s": 3600.0}

    finished = wait(pelk, client, settings, submitted("a", "b", "c"))

    assert [(task["id"], task["status"]) for task in finished] == [
        ("a", "done"), ("b", "done"), ("c", "failed"),
    ]
    # The wait fills the bar from 10 (uploaded) to 90 (all ended; the downloads fill the rest),
    # and a figure is sent only when it rises. 60 s: three queued, 10 each; 120 s: two seen
    # running for the first time and one queued, the same; 180 s: one running for 60 s
    # (10 + 89 * (1 - e^-2)), one done, one queued; 240 s: two ended and one running for
    # 120 s; 300 s: all ended.
    (bar,) = comfy_ui.ProgressBar.created
    assert bar.total == 100
    assert bar.updates == [(18, 100), (62, 100), (89, 100), (90, 100)]
    # The first query comes one interval after the submission; ended tasks are asked no more.
    assert client.queries[:3] == [(1060.0, "a"), (1060.0, "b"), (1060.0, "c")]
    assert [task_id for _, task_id in client.queries[9:]] == ["a", "c", "a"]


def test_with_the_defaults_the_run_gives_up_after_an_hour_and_leaves_the_tasks_running(pelk, clock, comfy_ui):
    client = FakeClient(clock, pelk, {"a": ["running"]})

    with pytest.raises(pelk.client.PelkError) as caught:
        wait(pelk, client, DEFAULTS, submitted("a"))

    assert str(caught.value) == "等了 60 分钟还没出结果，先不等了。任务还在远端跑，可以到 pelk.ai 的工作台看结果"
    # Queries at 2, 4, ..., 3600 s; the round that starts at the hour gives up without one.
    assert len(client.queries) == 1800 and client.queries[-1][0] == 1000.0 + 3600.0
    assert client.cancelled == []
    assert comfy_ui.ProgressBar.created[0].updates[-1] == (89, 100)


@pytest.mark.parametrize(
    "interval, limit, queries",
    [
        (60.0, 5.0, [1005.0]),  # the sleep ends at the limit, not a minute later
        (2.0, 5.0, [1002.0, 1004.0, 1005.0]),
    ],
)
def test_no_sleep_passes_the_limit(pelk, clock, comfy_ui, interval, limit, queries):
    client = FakeClient(clock, pelk, {"a": ["running"]})

    with pytest.raises(pelk.client.PelkError, match="^等了 0 分钟还没出结果"):
        wait(pelk, client, {"poll_interval_s": interval, "max_wait_s": limit}, submitted("a"))

    assert [moment for moment, _ in client.queries] == queries and clock.now == 1000.0 + limit


@pytest.mark.parametrize(
    "failure",
    [pytest.param("unreachable", id="service-down"), pytest.param(503, id="answering-503")],
)
def test_a_service_that_gives_no_usable_answer_for_two_minutes_ends_the_wait_with_the_cause(
    pelk, clock, comfy_ui, failure
):
    cause = ("连不上 https://pelk.ai：[Errno 111] Connection refused" if failure == "unreachable"
             else "请求失败（HTTP 503）")
    error = pelk.client.TransientError(cause, status=None if failure == "unreachable" else 503)
    client = FakeClient(clock, pelk, {"a": ["running", error]})

    with pytest.raises(pelk.client.PelkError) as caught:
        wait(pelk, client, DEFAULTS, submitted("a"))

    assert str(caught.value) == (f"{cause}。2 分钟都没等到服务的正常回答，先不等了。"
                                 "任务还在远端跑，可以到 pelk.ai 的工作台看结果")
    # The last usable answer came at 2 s; the first failure at 4 s, the give-up two minutes on.
    assert 1000.0 + 2.0 + 120.0 <= clock.now < 1000.0 + 2.0 + 124.0


@pytest.mark.parametrize("moment", ["between-rounds", "between-queries"])
@pytest.mark.parametrize("failure", ["service-error", "time-out"])
def test_stop_cancels_every_queued_task_even_when_a_cancel_fails_and_leaves_running_ones(
    pelk, clock, comfy_ui, on_progress, caplog, moment, failure
):
    caplog.set_level(logging.INFO, logger="pelk")
    client = FakeClient(clock, pelk, {"a": ["done"], "b": ["pending"], "c": ["running"], "d": ["pending"]})
    refusal = pelk.client.PelkError("取消失败", status=500)
    client.failing_cancels = {"b": refusal if failure == "service-error" else TimeoutError("timed out")}
    stop = comfy_ui.model_management
    if moment == "between-rounds":
        on_progress(lambda bar, value: setattr(stop, "interrupted", True))
    else:
        # Pressed while the second round asks about "b", so "c" and "d" are not asked about again.
        client.on_query = lambda task_id: setattr(stop, "interrupted", len(client.queries) == 5)

    with pytest.raises(stop.InterruptProcessingException):
        wait(pelk, client, DEFAULTS, submitted("a", "b", "c", "d"))

    # And each queued task is asked about once more right before its cancel.
    assert len(client.queries) == {"between-rounds": 4, "between-queries": 5}[moment] + 2
    # A running task is paid for whatever happens: cancelled, its result would be lost.
    assert sorted(client.cancelled) == ["b", "d"]
    assert "[pelk] 第 3 张已在远端处理（不退款），结果留着，下次运行直接取回" in caplog.messages
    assert (100, 100) not in comfy_ui.ProgressBar.created[0].updates


@pytest.mark.parametrize(
    "now, cancelled, said",
    [
        ("running", [], "第 1 张已在远端处理（不退款），结果留着，下次运行直接取回"),
        ("done", [], "第 1 张已在远端处理（不退款），结果留着，下次运行直接取回"),
        ("failed", [], None),
        ("pending", ["a"], "第 1 张还在排队，已取消"),
        (TimeoutError("timed out"), ["a"], "第 1 张还在排队，已取消"),
    ],
    ids=["started", "done", "failed", "still-queued", "cannot-tell"],
)
def test_a_task_seen_queued_is_asked_about_again_before_it_is_cancelled(
    pelk, clock, comfy_ui, on_progress, caplog, now, cancelled, said
):
    # Queued at the last poll; by the time the stop is settled it may have started.
    caplog.set_level(logging.INFO, logger="pelk")
    client = FakeClient(clock, pelk, {"a": ["pending", now]})
    stop = comfy_ui.model_management
    on_progress(lambda bar, value: setattr(stop, "interrupted", True))

    with pytest.raises(stop.InterruptProcessingException):
        wait(pelk, client, DEFAULTS, submitted("a"))

    assert client.cancelled == cancelled
    told = [message for message in caplog.messages if message.startswith("[pelk] 第 1 张")]
    assert told == ([f"[pelk] {said}"] if said else [])


def test_other_errors_end_the_wait_without_cancelling(pelk, clock, comfy_ui):
    error = pelk.client.PelkError("连不上 https://pelk.ai：timed out")
    client = FakeClient(clock, pelk, {"a": ["pending", error], "b": ["pending"]})

    with pytest.raises(pelk.client.PelkError) as caught:
        wait(pelk, client, DEFAULTS, submitted("a", "b"))

    assert caught.value is error
    assert client.cancelled == []


def running(progress):
    return {"status": "running", "progress": progress}


@pytest.mark.parametrize(
    "states, figures",
    [
        # The service's own figure, mapped onto 10 to 99; it may fall back, the bar does not.
        ([running(0), running(50), running(20), running(100), "done"], [18, 53, 89, 90]),
        # None sent: time running (from first seen) against 30 s, the service's usual run.
        (["running"] * 4 + ["done"], [18, 46, 63, 73, 90]),
        # Not a number from 0 to 100: estimated by time all the same.
        ([running("50%"), running(True), running(150), running(float("nan")), "done"], [18, 46, 63, 73, 90]),
    ],
    ids=["reported", "estimated", "unusable-progress"],
)
def test_the_progress_of_a_running_task_rises_and_never_goes_back(pelk, clock, comfy_ui, states, figures):
    client = FakeClient(clock, pelk, {"a": states})

    wait(pelk, client, {"poll_interval_s": 15.0, "max_wait_s": 3600.0}, submitted("a"))

    assert comfy_ui.ProgressBar.created[0].updates == [(figure, 100) for figure in figures]


def test_a_stop_during_a_long_poll_interval_is_seen_within_a_quarter_second(pelk, clock, comfy_ui):
    client = FakeClient(clock, pelk, {"a": ["pending"]})
    stop = comfy_ui.model_management
    pressed = clock.now + 1.1
    presses = []

    def user():
        if clock.now >= pressed and not presses:
            presses.append(clock.now)
            stop.interrupted = True

    clock.after_sleep = user

    with pytest.raises(stop.InterruptProcessingException):
        wait(pelk, client, {"poll_interval_s": 5.0, "max_wait_s": 3600.0}, submitted("a"))

    # The wait sleeps a quarter second at a time, so the press is seen at the end of its slice.
    assert clock.now - pressed < 0.25
    # Not asked about before the stop; asked once more right before its cancel.
    assert [task_id for _, task_id in client.queries] == ["a"] and client.cancelled == ["a"]
