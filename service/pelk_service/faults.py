"""Failures chosen by flags, so clients can be tried against every kind of answer the service
can give: an endpoint answered with a fixed error status and body instead of being served, an
endpoint served but its answer lost on the way, and an endpoint slow to answer."""

import threading
from http import HTTPStatus

from .errors import ServiceError
from .web import AnswerLost, Response, error_response, json_response

# The endpoints that can fail, by the name the flags use.
ENDPOINTS = ("me", "submit", "task", "cancel", "download")
# json: {"error", "code"}; code: {"code"} only; array: a JSON array; html: a gateway's page;
# empty: no body at all.
BODIES = ("json", "code", "array", "html", "empty")

INJECTED_ERROR = "远端暂时无法处理这个请求，请稍后再试"
INJECTED_CODE = "injected_failure"


def faulty(name: str, endpoint):
    """`endpoint`, failing as the flags say `name` should: after a stall, with an injected
    answer in place of its own, or with its answer lost."""

    def serve(service, request, **segments) -> Response:
        # A shutdown cuts the wait short, so a stalled request never holds the service up.
        service.stopping.wait(service.config.stall.get(name, 0))
        # Counted before serving, so the first requests to arrive are the ones that lose theirs.
        lost = service.lost_answers.take(name)
        response = _served(service, name, endpoint, request, segments)
        if lost:
            raise AnswerLost(name)
        return response

    return serve


def _served(service, name: str, endpoint, request, segments) -> Response:
    """The endpoint's answer, refusals included: a refusal can be lost as well."""
    injected = service.config.inject.get(name)
    if injected is not None:
        return injected_response(*injected)
    try:
        return endpoint(service, request, **segments)
    except ServiceError as error:
        return error_response(error.status, error.message, error.code)


class LostAnswers:
    """How many answers of each endpoint are still to be lost, shared by the request threads."""

    def __init__(self, counts: dict[str, int]):
        self._lock = threading.Lock()
        self._left = dict(counts)

    def take(self, name: str) -> bool:
        """Whether the answer to this request of `name` is to be lost; counts it if so."""
        with self._lock:
            if self._left.get(name, 0) == 0:
                return False
            self._left[name] -= 1
            return True


def injected_response(status: int, body: str) -> Response:
    if body == "json":
        return json_response({"error": INJECTED_ERROR, "code": INJECTED_CODE}, status)
    if body == "code":
        return json_response({"code": INJECTED_CODE}, status)
    if body == "array":
        return json_response([INJECTED_ERROR], status)
    if body == "html":
        title = f"{status} {_reason(status)}"
        page = f"<html><head><title>{title}</title></head><body><h1>{title}</h1></body></html>\n"
        return Response(status, "text/html", page.encode("ascii"))
    return Response(status, "text/plain", b"")


def _reason(status: int) -> str:
    try:
        return HTTPStatus(status).phrase
    except ValueError:
        return "Error"
