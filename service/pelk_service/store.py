"""In-memory accounts: API keys with their balances and one-time authorization codes."""

import base64
import hashlib
import hmac
import secrets
import threading
from dataclasses import dataclass

from .errors import ServiceError


@dataclass(frozen=True)
class Grant:
    secret: str
    email: str
    name: str


def s256_challenge(verifier: str) -> str:
    digest = hashlib.sha256(verifier.encode("utf-8")).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


class Store:
    """Every account record of the service, shared by the request threads."""

    def __init__(self, *, keys: dict[str, int], codes: dict[str, str],
                 email: str, name: str, starting_balance: int):
        self._lock = threading.Lock()
        self._balances = dict(keys)
        self._challenges = dict(codes)
        self._email = email
        self._name = name
        self._starting_balance = starting_balance

    def register_code(self, code: str, challenge: str) -> None:
        with self._lock:
            self._challenges[code] = challenge

    def exchange(self, code: str, verifier: str) -> Grant:
        """Trades a code and its PKCE verifier for a new API key."""
        with self._lock:
            # Any attempt uses the code up, so a verifier cannot be guessed by retrying.
            challenge = self._challenges.pop(code, None)
            if challenge is None:
                raise ServiceError(400, "授权码无效或已经用过，请回到桌面端重新登录")
            if not hmac.compare_digest(s256_challenge(verifier), challenge):
                raise ServiceError(400, "授权校验没有通过，请回到桌面端重新登录")
            secret = "pk_" + secrets.token_urlsafe(24)
            self._balances[secret] = self._starting_balance
            return Grant(secret=secret, email=self._email, name=self._name)

    def balance(self, key: str | None) -> int:
        with self._lock:
            return self._balances[self._known(key)]

    def charge(self, key: str | None, credits: int) -> int:
        """Takes `credits` from the key's balance and returns what is left; refuses, taking
        nothing, when the balance does not cover them."""
        with self._lock:
            balance = self._balances[self._known(key)]
            if balance < credits:
                raise ServiceError(402, f"积分不足：这次需要 {credits} 积分，账号里只有 {balance} 积分。"
                                        "请先到 pelk.ai 充值", "insufficient_credits")
            self._balances[key] = balance - credits
            return balance - credits

    def refund(self, key: str, credits: int) -> None:
        with self._lock:
            self._balances[key] += credits

    def _known(self, key: str | None) -> str:
        if not key:
            raise ServiceError(401, "请求没有带接入密钥，请先登录", "missing_key")
        if key not in self._balances:
            raise ServiceError(401, "接入密钥无效或已被撤销，请重新登录", "invalid_key")
        return key
