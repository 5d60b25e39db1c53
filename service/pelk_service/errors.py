"""The one way an endpoint refuses a request."""


class ServiceError(Exception):
    """A refusal that the service answers with `status` and {"error": message}."""

    def __init__(self, status: int, message: str):
        super().__init__(message)
        self.status = status
        self.message = message
