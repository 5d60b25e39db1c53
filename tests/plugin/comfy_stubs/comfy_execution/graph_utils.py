"""Stand-in of comfy_execution.graph_utils: the blocker a node returns in place of an output."""


class ExecutionBlocker:
    """As in ComfyUI: a node whose input receives this is not run; with a message of None
    it is skipped silently."""

    def __init__(self, message):
        self.message = message
