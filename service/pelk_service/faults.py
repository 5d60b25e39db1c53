"""Failures chosen by flags: an endpoint answered with a fixed error status and body instead
of being served, so clients can be tried against every kind of answer the service can give."""

from http import HTTPStatus

from .web import Response, json_response

# The endpoints that can be replaced, by the name the --inject flag uses.
ENDPOINTS = ("me", "submit", "task", "cancel", "download")
# json: {"error", "code"}; code: {"code"} only; array: a JSON array; html: a gateway's page;
# empty: no body at all.
BODIES = ("json", "code", "array", "html", "empty")

INJECTED_ERROR = "远端暂时无法处理这个请求，请稍后再试"
INJECTED_CODE = "injected_failure"


def injectable(name: str, endpoint):
    """`endpoint`, unless the flags say to answer `name` with an injected failure."""

    def serve(service, request, **segments) -> Response:
        injected = service.config.inject.get(name)
        if injected is None:
            return endpoint(service, request, **segments)
        return injected_response(*injected)

    return serve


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
