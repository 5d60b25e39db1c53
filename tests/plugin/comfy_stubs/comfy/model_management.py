"""Stand-in of comfy.model_management: the stop button as a switch a test can flip."""


class InterruptProcessingException(Exception):
    pass


interrupted = False


def throw_exception_if_processing_interrupted():
    # Like ComfyUI, the stop is reported once and the switch goes back off.
    global interrupted
    if interrupted:
        interrupted = False
        raise InterruptProcessingException()
