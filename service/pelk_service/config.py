"""Command-line flags of the stand-in service."""

import argparse
from dataclasses import dataclass, field
from pathlib import Path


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
