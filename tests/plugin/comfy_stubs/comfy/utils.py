"""Stand-in of comfy.utils: a progress bar that records what it is told."""


class ProgressBar:
    # Every bar created, in order, so a test can read what a run reported.
    created = []

    def __init__(self, total):
        self.total = total
        self.updates = []
        ProgressBar.created.append(self)

    def update_absolute(self, value, total=None):
        self.updates.append((value, total))
