"""Whole prompts queued the way ComfyUI queues them (its execution stand-in), against the
stand-in service: which prompts run at all, what the nodes show, and what is run again."""

from pathlib import Path

import pytest
from execution import PromptError, PromptExecutor

from runs import batch

ME = ("GET", "/api/comfy/me")


class LoadImage:
    """An upstream node that gives one image, as ComfyUI's own image loader would."""

    CATEGORY = "image"
    FUNCTION = "load"
    RETURN_TYPES = ("IMAGE",)

    @classmethod
    def INPUT_TYPES(cls):
        return {"required": {"seed": ("INT", {"default": 1})}}

    def load(self, seed):
        return (batch(seed),)


@pytest.fixture
def executor(pelk):
    return PromptExecutor({**pelk.nodes.NODE_CLASS_MAPPINGS, "LoadImage": LoadImage})


def upscale_prompt(return_image):
    return {
        "1": {"class_type": "LoadImage", "inputs": {"seed": 1}},
        "2": {"class_type": "PelkUpscale", "inputs": {
            "image": ["1", 0], "enhance_type": "高清放大", "quality": "标准", "output_size": "1080p",
            "return_image": return_image}},
    }


def test_a_prompt_without_an_output_node_is_refused_as_comfyui_refuses_it(executor):
    with pytest.raises(PromptError, match="^Prompt has no outputs$"):
        executor.execute({"1": {"class_type": "LoadImage", "inputs": {"seed": 1}}})


def test_the_balance_node_queued_alone_shows_the_balance_and_asks_again_each_time(service, executor):
    running = service()
    prompt = {"1": {"class_type": "PelkCredits", "inputs": {}}}

    assert executor.execute(prompt) == {"1": {"text": ["100"]}}
    assert executor.execute(prompt) == {"1": {"text": ["100"]}}

    assert running.requests() == [ME, ME]


@pytest.mark.parametrize("return_image", [False, True])
def test_the_upscale_node_ends_a_workflow_on_its_own_and_is_not_run_again_for_the_same_inputs(
    service, executor, comfy_ui, return_image
):
    running = service()

    shown = executor.execute(upscale_prompt(return_image))
    requests = running.requests()

    (path,) = map(Path, shown["2"]["text"][0].split("\n"))
    assert path.parent == comfy_ui.output / "pelk" and path.is_file()
    assert executor.execute(upscale_prompt(return_image)) == shown
    assert running.requests() == requests  # neither submitted nor charged again
