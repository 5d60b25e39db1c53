"""Stand-in of ComfyUI's execution: how a queued prompt is checked and run.

As in ComfyUI's execution.py:
- a prompt without an output node (a class whose OUTPUT_NODE is True) is refused with
  "Prompt has no outputs";
- the output nodes run, each after the nodes its inputs link to;
- a node whose class, constant inputs, IS_CHANGED value and linked nodes all match an
  earlier run is not run again: its outputs and its ui come from the cache (a NaN from
  IS_CHANGED never matches, so such a node runs every time);
- a node returns its outputs as a tuple, or {"ui": ..., "result": (...)};
- the stop button is looked at before each node runs.

A prompt maps node ids to {"class_type": name, "inputs": {name: value}}, where a value
[node id, output index] links to another node's output.
"""

import comfy.model_management


class PromptError(Exception):
    pass


class PromptExecutor:
    def __init__(self, node_classes):
        self.node_classes = node_classes
        self.cache = {}  # signature -> (outputs, ui)

    def execute(self, prompt):
        """Runs the prompt; returns the ui of each output node by id."""
        outputs = [node_id for node_id, node in prompt.items()
                   if getattr(self.node_classes[node["class_type"]], "OUTPUT_NODE", False) is True]
        if not outputs:
            raise PromptError("Prompt has no outputs")
        signatures = {}
        return {node_id: self._run(prompt, node_id, signatures)[1] for node_id in outputs}

    def _run(self, prompt, node_id, signatures):
        signature = self._signature(prompt, node_id, signatures)
        if signature not in self.cache:
            node = prompt[node_id]
            inputs = {name: self._run(prompt, value[0], signatures)[0][value[1]] if _is_link(value) else value
                      for name, value in node["inputs"].items()}
            comfy.model_management.throw_exception_if_processing_interrupted()
            node_class = self.node_classes[node["class_type"]]
            returned = getattr(node_class(), node_class.FUNCTION)(**inputs)
            if isinstance(returned, dict):
                self.cache[signature] = (tuple(returned.get("result", ())), returned.get("ui", {}))
            else:
                self.cache[signature] = (tuple(returned), {})
        return self.cache[signature]

    def _signature(self, prompt, node_id, signatures):
        if node_id not in signatures:
            node = prompt[node_id]
            node_class = self.node_classes[node["class_type"]]
            constants = {name: value for name, value in node["inputs"].items() if not _is_link(value)}
            changed = node_class.IS_CHANGED(**constants) if hasattr(node_class, "IS_CHANGED") else False
            inputs = tuple(sorted(
                (name, (self._signature(prompt, value[0], signatures), value[1]) if _is_link(value) else value)
                for name, value in node["inputs"].items()))
            signatures[node_id] = (node["class_type"], changed, inputs)
        return signatures[node_id]


def _is_link(value):
    return isinstance(value, list) and len(value) == 2
