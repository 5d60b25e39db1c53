"""The one way an endpoint refuses a request."""


class ServiceError(Exception):
    """A refusal that the service answers with `status` and {"error": message}, plus
    {"code": code} when the refusal has a machine-readable reason."""

    def __init__(self, status: int, message: str, code: str | None = None):
        super().__init__(message)
        self.status = status
        self.message = message
        self.code = code
