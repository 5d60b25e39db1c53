"""Command-line flags of the stand-in service."""

import argparse
from dataclasses import dataclass, field
from pathlib import Path

from .faults import BODIES, ENDPOINTS


@dataclass(frozen=True)
class Config:
    port: int
    manifest: Path | None
    manifest_version: str
    keys: dict[str, int] = field(default_factory=dict)
    codes: dict[str, str] = field(default_factory=dict)
    account_email: str = "artist@example.com"
    account_name: str = "Artist"
    balance: int = 1000
    record: Path | None = None
    exit_on_stdin_close: bool = False
    # "approve" or "deny": the sign-in page answers at once instead of asking the user.
    link_answer: str | None = None
    # How long a task waits in the queue, then how long it runs, in seconds.
    pending_seconds: float = 0.2
    running_seconds: float = 0.3
    # The message every task fails with (None: tasks succeed), and messages for single tasks
    # by their number in the order the service received them, counted from 1.
    fail_tasks: str | None = None
    fail_task: dict[int, str] = field(default_factory=dict)
    no_outputs: bool = False
    # Endpoint name -> (status, body kind) answered in place of the endpoint.
    inject: dict[str, tuple[int, str]] = field(default_factory=dict)
    # Act as a service that has never heard of the Idempotency-Key header.
    ignore_idempotency: bool = False
    # Endpoint name -> how many of its first requests are served but never answered.
    drop_answer: dict[str, int] = field(default_factory=dict)
    # Endpoint name -> seconds each request waits before it is served.
    stall: dict[str, float] = field(default_factory=dict)
    # Bytes per second at which bodies are read and written (None: as fast as they come).
    throttle: int | None = None
    # Serve one ready-made result per output size instead of upscaling each source.
    prepared_results: bool = False


def parse(argv: list[str]) -> Config:
    args = _parser().parse_args(argv)
    return Config(
        port=args.port,
        manifest=args.manifest,
        manifest_version=args.manifest_version,
        keys=dict(args.key),
        codes=dict(args.code),
        account_email=args.account_email,
        account_name=args.account_name,
        balance=args.balance,
        record=args.record,
        exit_on_stdin_close=args.exit_on_stdin_close,
        link_answer=args.link_answer,
        pending_seconds=args.pending_seconds,
        running_seconds=args.running_seconds,
        fail_tasks=args.fail_tasks,
        fail_task=dict(args.fail_task),
        no_outputs=args.no_outputs,
        inject=dict(args.inject),
        ignore_idempotency=args.ignore_idempotency,
        drop_answer=dict(args.drop_answer),
        stall=dict(args.stall),
        throttle=args.throttle,
        prepared_results=args.prepared_results,
    )


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(description="Stand-in of the PELK service on 127.0.0.1.")
    parser.add_argument("--port", type=int, default=0, help="port to listen on; 0 picks a free one")
    parser.add_argument("--manifest", type=_existing_file,
                        help="file served byte for byte as /desktop/version.json, read at each request")
    parser.add_argument("--manifest-version", default="0.1.0",
                        help="version of the built-in manifest (when --manifest is not given)")
    parser.add_argument("--key", type=_key_balance, action="append", default=[], metavar="KEY=BALANCE",
                        help="a registered API key and its balance (repeatable)")
    parser.add_argument("--code", type=_pair, action="append", default=[], metavar="CODE=CHALLENGE",
                        help="a one-time authorization code and its S256 challenge (repeatable)")
    parser.add_argument("--account-email", default="artist@example.com")
    parser.add_argument("--account-name", default="Artist")
    parser.add_argument("--balance", type=int, default=1000,
                        help="starting balance of keys issued by the token exchange")
    parser.add_argument("--record", type=Path,
                        help="append one JSON line per request received to this file")
    parser.add_argument("--exit-on-stdin-close", action="store_true",
                        help="exit when standard input closes, so the service dies with the "
                             "process that started it")
    answer = parser.add_mutually_exclusive_group()
    answer.add_argument("--auto-approve", dest="link_answer", action="store_const", const="approve",
                        help="/desktop/link approves at once and redirects with a code")
    answer.add_argument("--auto-deny", dest="link_answer", action="store_const", const="deny",
                        help="/desktop/link denies at once and redirects with an error")
    tasks = parser.add_argument_group("remote tasks")
    tasks.add_argument("--pending-seconds", type=_seconds, default=0.2, metavar="S",
                       help="how long a submitted task stays \"pending\" (default 0.2)")
    tasks.add_argument("--running-seconds", type=_seconds, default=0.3, metavar="S",
                       help="how long it is \"running\" before it ends (default 0.3)")
    tasks.add_argument("--fail-tasks", metavar="MESSAGE",
                       help="every task ends \"failed\" with this error sentence (may be empty) "
                            "and its credits are refunded")
    tasks.add_argument("--fail-task", type=_numbered_message, action="append", default=[],
                       metavar="N=MESSAGE",
                       help="the N-th task received (from 1, across submissions) fails with "
                            "MESSAGE (repeatable)")
    tasks.add_argument("--no-outputs", action="store_true",
                       help="tasks end \"done\" with an empty outputs list")
    tasks.add_argument("--inject", type=_injection, action="append", default=[],
                       metavar="ENDPOINT=STATUS[:BODY]",
                       help=f"answer ENDPOINT ({', '.join(ENDPOINTS)}) with STATUS (200-599) and "
                            f"a body of the kind BODY ({', '.join(BODIES)}; default json) instead "
                            "of serving it (repeatable)")
    tasks.add_argument("--prepared-results", action="store_true",
                       help="serve a photo-like result of the right size, made once per size and "
                            "reused, instead of upscaling each task's image (for timing clients "
                            "without the service's own work)")
    tasks.add_argument("--ignore-idempotency", action="store_true",
                       help="act as a service that does not know the Idempotency-Key header: "
                            "every submission is charged and the header is not echoed")
    connection = parser.add_argument_group("the connection")
    connection.add_argument("--drop-answer", type=_drop, action="append", default=[],
                            metavar="ENDPOINT=N",
                            help="serve the first N requests to ENDPOINT (as for --inject) in full "
                                 "but reset the connection instead of answering them (repeatable)")
    connection.add_argument("--stall", type=_stall, action="append", default=[],
                            metavar="ENDPOINT=SECONDS",
                            help="let each request to ENDPOINT (as for --inject) wait SECONDS "
                                 "before it is served (repeatable)")
    connection.add_argument("--throttle", type=_bytes_per_second, metavar="BYTES_PER_SECOND",
                            help="read request bodies and write response bodies at about this rate")
    return parser


def _existing_file(text: str) -> Path:
    path = Path(text)
    if not path.is_file():
        raise argparse.ArgumentTypeError(f"no such file: {text}")
    return path


def _pair(text: str) -> tuple[str, str]:
    name, sep, value = text.partition("=")
    if not sep or not name:
        raise argparse.ArgumentTypeError(f"expected NAME=VALUE, got {text!r}")
    return name, value


def _key_balance(text: str) -> tuple[str, int]:
    key, value = _pair(text)
    try:
        return key, int(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"balance of {key!r} is not an integer: {value!r}") from None


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not 0 <= value < float("inf"):
        raise argparse.ArgumentTypeError(f"seconds must be 0 or more: {text!r}")
    return value


def _numbered_message(text: str) -> tuple[int, str]:
    number, message = _pair(text)
    if not (number.isascii() and number.isdigit() and int(number) > 0):
        raise argparse.ArgumentTypeError(f"task number must be 1 or more, got {number!r}")
    return int(number), message


def _endpoint(text: str) -> tuple[str, str]:
    endpoint, value = _pair(text)
    if endpoint not in ENDPOINTS:
        raise argparse.ArgumentTypeError(f"unknown endpoint {endpoint!r}; one of {', '.join(ENDPOINTS)}")
    return endpoint, value


def _drop(text: str) -> tuple[str, int]:
    endpoint, count = _endpoint(text)
    if not (count.isascii() and count.isdigit() and int(count) > 0):
        raise argparse.ArgumentTypeError(f"number of answers to drop must be 1 or more, got {count!r}")
    return endpoint, int(count)


def _stall(text: str) -> tuple[str, float]:
    endpoint, seconds = _endpoint(text)
    return endpoint, _seconds(seconds)


def _bytes_per_second(text: str) -> int:
    if not (text.isascii() and text.isdigit() and int(text) > 0):
        raise argparse.ArgumentTypeError(f"rate must be 1 or more bytes per second, got {text!r}")
    return int(text)


def _injection(text: str) -> tuple[str, tuple[int, str]]:
    endpoint, answer = _endpoint(text)
    status, _, body = answer.partition(":")
    if not (status.isascii() and status.isdigit() and 200 <= int(status) <= 599):
        raise argparse.ArgumentTypeError(f"status must be 200 to 599, got {status!r}")
    body = body or "json"
    if body not in BODIES:
        raise argparse.ArgumentTypeError(f"unknown body kind {body!r}; one of {', '.join(BODIES)}")
    return endpoint, (int(status), body)
