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


class RebatchImages:
    """Splits a batch into a list of smaller batches, as ComfyUI's own rebatch node does, so
    that a run of more than three images goes three at a time."""

    CATEGORY = "image"
    FUNCTION = "rebatch"
    RETURN_TYPES = ("IMAGE",)
    OUTPUT_IS_LIST = (True,)

    @classmethod
    def INPUT_TYPES(cls):
        return {"required": {"seed": ("INT", {"default": 1})}}

    def rebatch(self, seed):
        whole = batch(5)
        return ([whole[:3], whole[3:]],)


class SaveImage:
    """A downstream output node, as ComfyUI's own image saver: records what it was given."""

    CATEGORY = "image"
    FUNCTION = "save"
    RETURN_TYPES = ()
    OUTPUT_NODE = True
    saved = []

    @classmethod
    def INPUT_TYPES(cls):
        return {"required": {"images": ("IMAGE",)}}

    def save(self, images):
        SaveImage.saved.append(tuple(images.shape))
        return {"ui": {"images": ["saved"]}}


@pytest.fixture
def executor(pelk, monkeypatch):
    monkeypatch.setattr(SaveImage, "saved", [])
    return PromptExecutor({**pelk.nodes.NODE_CLASS_MAPPINGS, "LoadImage": LoadImage, "SaveImage": SaveImage,
                           "RebatchImages": RebatchImages})


def upscale_prompt(return_image, output_size="1080p"):
    return {
        "1": {"class_type": "LoadImage", "inputs": {"seed": 1}},
        "2": {"class_type": "PelkUpscale", "inputs": {
            "image": ["1", 0], "enhance_type": "高清放大", "quality": "标准", "output_size": output_size,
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


@pytest.mark.parametrize("return_image, saved", [(True, [(1, 1080, 1440, 3)]), (False, [])])
def test_without_return_image_the_nodes_downstream_do_not_run(service, executor, comfy_ui, return_image, saved):
    service()
    prompt = {**upscale_prompt(return_image), "3": {"class_type": "SaveImage", "inputs": {"images": ["2", 0]}}}

    shown = executor.execute(prompt)

    # A SaveImage fed the old placeholder wrote a 1 x 1 black PNG.
    assert SaveImage.saved == saved
    assert shown["3"] == ({"images": ["saved"]} if saved else {})
    assert (comfy_ui.output / "pelk").is_dir()


def test_the_balance_node_ordered_after_an_upscale_shows_the_balance_after_the_charge(service, executor):
    service()
    prompt = {**upscale_prompt(False), "3": {"class_type": "PelkCredits", "inputs": {"after": ["2", 1]}}}

    assert executor.execute(prompt)["3"] == {"text": ["98"]}


@pytest.mark.parametrize(
    "label, refused",
    [
        ("4K", False),  # relabelled "2160p" by the service since the workflow was saved
        ("5K", False),  # dropped by the service; the value is still sent and the service decides
        ("12K", True),  # in no list, ever
    ],
)
def test_a_saved_workflow_survives_changed_option_lists(pelk, service, executor, label, refused):
    running = service()
    pelk.options.save({"output_sizes": [{"value": 2160, "label": "4K"}, {"value": 2880, "label": "5K"}]})
    pelk.options.save({"output_sizes": [{"value": 2160, "label": "2160p"}]})

    if refused:
        with pytest.raises(PromptError) as caught:
            executor.execute(upscale_prompt(True, output_size=label))
        # Only the input that holds the label is marked, as for any value not in a list.
        assert caught.value.errors == [("output_size", "Value not in list: output_size: '12K' not in ['2160p']")]
        assert running.requests() == []
    else:
        executor.execute(upscale_prompt(False, output_size=label))
        submitted = [entry for entry in running.requests() if entry[0] == "POST"]
        assert len(submitted) == 1


def test_a_rebatched_run_is_one_run_whose_bar_never_starts_over(service, executor, comfy_ui):
    running = service()
    prompt = {**upscale_prompt(True), "1": {"class_type": "RebatchImages", "inputs": {"seed": 1}},
              "3": {"class_type": "SaveImage", "inputs": {"images": ["2", 0]}}}

    shown = executor.execute(prompt)

    assert [path for method, path in running.requests() if method == "POST"] == ["/api/comfy/tasks"] * 2
    assert SaveImage.saved == [(3, 1080, 1440, 3), (2, 1080, 1440, 3)]
    assert len(shown["2"]["images"]) == 5
    (bar,) = comfy_ui.ProgressBar.created
    figures = [value for value, _ in bar.updates]
    assert figures == sorted(figures) and figures[-1] == 100 and figures.count(100) == 1
    # The first batch fills the first half, the second the rest.
    assert any(40 <= value < 50 for value in figures) and any(50 <= value < 100 for value in figures)
