"""Stand-in of ComfyUI's execution: how a queued prompt is checked and run.

As in ComfyUI's execution.py:
- a prompt without an output node (a class whose OUTPUT_NODE is True) is refused with
  "Prompt has no outputs";
- the output nodes run, each after the nodes its inputs link to;
- a node whose class, constant inputs, IS_CHANGED value and linked nodes all match an
  earlier run is not run again: its outputs and its ui come from the cache (a NaN from
  IS_CHANGED never matches, so such a node runs every time);
- a node returns its outputs as a tuple, or {"ui": ..., "result": (...)};
- every output is kept as a list: a node is called once per item of its longest input list
  (the last item standing in for shorter lists), and the results are joined, an output named
  in OUTPUT_IS_LIST by extending with the list the call returned; a node whose INPUT_IS_LIST
  is True is called once with the lists themselves, constants as lists of one, and so is its
  VALIDATE_INPUTS; the ui of all calls is joined key by key;
- the stop button is looked at before each node runs;
- before anything runs, a constant input with a list of choices must be found in that list
  with `in` ("Value not in list", against that input), unless the class's VALIDATE_INPUTS
  names that input: then it is asked instead, and anything but True is reported against
  every input it names ("Custom validation failed for node"), with what it returned;
- a node that receives an ExecutionBlocker (in a list too) is not run, and its outputs
  block in turn.

A prompt maps node ids to {"class_type": name, "inputs": {name: value}}, where a value
[node id, output index] links to another node's output.
"""

import inspect

import comfy.model_management
from comfy_execution.graph_utils import ExecutionBlocker


class PromptError(Exception):
    """A refused prompt; `errors` holds (input name, message) for each error reported."""

    def __init__(self, message, errors=()):
        super().__init__(message)
        self.errors = list(errors)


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
        for node in prompt.values():
            self._validate(node)
        signatures = {}
        return {node_id: self._run(prompt, node_id, signatures)[1] for node_id in outputs}

    def _run(self, prompt, node_id, signatures):
        signature = self._signature(prompt, node_id, signatures)
        if signature not in self.cache:
            node = prompt[node_id]
            inputs = {name: self._run(prompt, value[0], signatures)[0][value[1]] if _is_link(value) else [value]
                      for name, value in node["inputs"].items()}
            comfy.model_management.throw_exception_if_processing_interrupted()
            node_class = self.node_classes[node["class_type"]]
            if any(isinstance(item, ExecutionBlocker) for values in inputs.values() for item in values):
                self.cache[signature] = ([[ExecutionBlocker(None)]] * len(node_class.RETURN_TYPES), {})
            else:
                self.cache[signature] = self._call(node_class, inputs)
        return self.cache[signature]

    def _call(self, node_class, inputs):
        if getattr(node_class, "INPUT_IS_LIST", False):
            calls = [inputs]
        else:
            count = max((len(values) for values in inputs.values()), default=1)
            calls = [{name: values[min(index, len(values) - 1)] for name, values in inputs.items()}
                     for index in range(count)]
        listed = getattr(node_class, "OUTPUT_IS_LIST", (False,) * len(node_class.RETURN_TYPES))
        outputs, ui = [[] for _ in node_class.RETURN_TYPES], {}
        for arguments in calls:
            returned = getattr(node_class(), node_class.FUNCTION)(**arguments)
            result = returned.get("result", ()) if isinstance(returned, dict) else returned
            for index, value in enumerate(result):
                outputs[index] += value if listed[index] else [value]
            for key, value in (returned.get("ui", {}) if isinstance(returned, dict) else {}).items():
                ui[key] = ui.get(key, []) + value
        return outputs, ui

    def _validate(self, node):
        node_class = self.node_classes[node["class_type"]]
        declared = node_class.INPUT_TYPES()
        types = {**declared.get("required", {}), **declared.get("optional", {})}
        check = getattr(node_class, "VALIDATE_INPUTS", None)
        taken_over = inspect.getfullargspec(check).args if check else []
        constants = {name: value for name, value in node["inputs"].items() if not _is_link(value)}
        errors = []
        for name, value in constants.items():
            choices = types.get(name, (None,))[0]
            if isinstance(choices, list) and name not in taken_over and value not in choices:
                errors.append((name, f"Value not in list: {name}: '{value}' not in {choices}"))
        if taken_over:
            listed = getattr(node_class, "INPUT_IS_LIST", False)
            checked = {name: [value] if listed else value for name, value in constants.items() if name in taken_over}
            answer = check(**checked)
            if answer is not True:
                errors += [(name, f"Custom validation failed for node: {name} - {answer}") for name in checked]
        if errors:
            raise PromptError("Prompt outputs failed validation", errors)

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
