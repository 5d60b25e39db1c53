"""The waiting loop over submitted tasks, on a fake clock with a scripted client."""

import pytest

DEFAULTS = {"poll_interval_s": 2.0, "max_wait_s": 3600.0}


class FakeClock:
    """Stands in for the time module: sleeping moves the clock on at once."""

    def __init__(self):
        self.now = 1000.0

    def monotonic(self):
        return self.now

    def sleep(self, seconds):
        self.now += seconds


class FakeClient:
    """Answers each status query with the next of the task's scripted states (the last one
    repeats) and records the queries with the time they came at, and the cancellations."""

    def __init__(self, clock, pelk, states):
        self.clock, self.pelk = clock, pelk
        self.states = {task_id: list(seq) for task_id, seq in states.items()}
        self.queries, self.cancelled = [], []
        self.on_query = None
        self.failing_cancels = set()

    def task(self, task_id):
        self.queries.append((self.clock.now, task_id))
        if self.on_query:
            self.on_query(task_id)
        seq = self.states[task_id]
        status = seq.pop(0) if len(seq) > 1 else seq[0]
        if isinstance(status, Exception):
            raise status
        return {"task": {"id": task_id, "status": status}}

    def cancel(self, task_id):
        self.cancelled.append(task_id)
        if task_id in self.failing_cancels:
            raise self.pelk.client.PelkError("取消失败", status=500)
        return {}


@pytest.fixture
def clock(pelk, monkeypatch):
    fake = FakeClock()
    monkeypatch.setattr(pelk.nodes, "time", fake)
    return fake


def submitted(*ids):
    return [{"id": task_id, "status": "pending"} for task_id in ids]


def test_progress_estimates_from_states_and_finished_tasks_return_in_submission_order(
    pelk, clock, comfy_ui
):
    client = FakeClient(clock, pelk, {
        "a": ["pending", "running", "running", "running", "done"],
        "b": ["pending", "running", "done"],
        "c": ["pending", "pending", "pending", "failed"],
    })

    settings = {"poll_interval_s": 60.0, "max_wait_s": 3600.0}

    finished = pelk.nodes._wait(client, settings, submitted("a", "b", "c"))

    assert [(task["id"], task["status"]) for task in finished] == [
        ("a", "done"), ("b", "done"), ("c", "failed"),
    ]
    # Elapsed 0: three queued; 60: two running (40 + 60/6 each) and one queued; 120: one done,
    # one queued, one running ((100 + 10 + 60) / 3); 180: two ended, one running 70;
    # 240: all ended but held at 99 until the loop has returned them.
    (bar,) = comfy_ui.ProgressBar.created
    assert bar.total == 100
    assert bar.updates == [(10, 100), (36, 100), (56, 100), (90, 100), (99, 100), (100, 100)]
    # The first query comes one interval after the submission; ended tasks are asked no more.
    assert client.queries[:3] == [(1060.0, "a"), (1060.0, "b"), (1060.0, "c")]
    assert [task_id for _, task_id in client.queries[9:]] == ["a", "c", "a"]


def test_with_the_defaults_the_run_gives_up_after_an_hour_and_leaves_the_tasks_running(pelk, clock, comfy_ui):
    client = FakeClient(clock, pelk, {"a": ["running"]})

    with pytest.raises(pelk.client.PelkError) as caught:
        pelk.nodes._wait(client, DEFAULTS, submitted("a"))

    assert str(caught.value) == "等了 60 分钟还没出结果，先不等了。任务还在远端跑，可以到 pelk.ai 的工作台看结果"
    # Rounds start at 0, 2, ..., 3600 s; the one at 3602 s gives up without querying.
    assert len(client.queries) == 1801 and client.queries[-1][0] == 1000.0 + 3602.0
    assert client.cancelled == []
    assert comfy_ui.ProgressBar.created[0].updates[-1] == (90, 100)


@pytest.mark.parametrize("moment", ["between-rounds", "between-queries"])
def test_stop_cancels_every_pending_task_even_when_a_cancel_fails(pelk, clock, comfy_ui, on_progress, moment):
    client = FakeClient(clock, pelk, {"a": ["done"], "b": ["pending"], "c": ["running"]})
    client.failing_cancels = {"b"}
    stop = comfy_ui.model_management
    if moment == "between-rounds":
        on_progress(lambda bar, value: setattr(stop, "interrupted", True))
    else:
        # Pressed while the second round asks about "b", so "c" is not asked about again.
        client.on_query = lambda task_id: setattr(stop, "interrupted", len(client.queries) == 4)

    with pytest.raises(stop.InterruptProcessingException):
        pelk.nodes._wait(client, DEFAULTS, submitted("a", "b", "c"))

    assert len(client.queries) == {"between-rounds": 3, "between-queries": 4}[moment]
    assert client.cancelled == ["b", "c"]
    assert (100, 100) not in comfy_ui.ProgressBar.created[0].updates


def test_other_errors_end_the_wait_without_cancelling(pelk, clock, comfy_ui):
    error = pelk.client.PelkError("连不上 https://pelk.ai：timed out")
    client = FakeClient(clock, pelk, {"a": ["pending", error], "b": ["pending"]})

    with pytest.raises(pelk.client.PelkError) as caught:
        pelk.nodes._wait(client, DEFAULTS, submitted("a", "b"))

    assert caught.value is error
    assert client.cancelled == []
