"""Stand-in of ComfyUI's server: the messages nodes send to the page, recorded."""


class PromptServer:
    instance = None

    def __init__(self):
        self.sent = []  # (event, data) in order

    def send_sync(self, event, data, sid=None):
        self.sent.append((event, data))
