"""Account endpoints: the desktop sign-in's code exchange and the balance handshake."""

from .catalog import OPTIONS
from .errors import ServiceError
from .web import Request, Response, json_response


def exchange_token(service, request: Request) -> Response:
    fields = request.json_object()
    code, verifier, device = (fields.get(name) for name in ("code", "code_verifier", "device"))
    if not all(isinstance(value, str) for value in (code, verifier, device)):
        raise ServiceError(400, "请求缺少 code、code_verifier 或 device")
    grant = service.store.exchange(code, verifier)
    return json_response({"secret": grant.secret, "email": grant.email, "name": grant.name})


def me(service, request: Request) -> Response:
    key = request.headers.get("X-API-Key")
    # Tasks that failed since the last look give their credits back before the balance is read.
    service.tasks.settle(key)
    balance = service.store.balance(key)
    return json_response({"balance": balance, "options": OPTIONS})


def register_code(service, request: Request) -> Response:
    """Test helper: makes a code known, as the browser link page does after approval."""
    fields = request.json_object()
    code, challenge = fields.get("code"), fields.get("code_challenge")
    if not (isinstance(code, str) and code and isinstance(challenge, str)):
        raise ServiceError(400, "请求缺少 code 或 code_challenge")
    service.store.register_code(code, challenge)
    return json_response({"code": code})
