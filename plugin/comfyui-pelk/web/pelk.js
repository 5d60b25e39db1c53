// Shows what the pelk nodes report (the balance, the saved files, a message) on the node
// itself, in a read-only text box: what a run returned, and what the plugin says about a
// run after it ended (a cancel that did not go through). ComfyUI serves this folder at
// /extensions/<plugin folder>/, so the frontend's own modules are two folders up.
import { api } from "../../scripts/api.js";
import { app } from "../../scripts/app.js";

const NODE_TYPES = new Set(["PelkUpscale", "PelkCredits"]);
const WIDGET_NAME = "pelk_text";
// Sent by the plugin with {node: the node's id, text: [lines]}.
const TEXT_EVENT = "pelk.text";

// The lines of the node's `ui.text`, or null when the message carries none.
function textOf(message) {
  const text = message?.text;
  return Array.isArray(text) && text.length > 0 ? text.join("\n") : null;
}

function addTextWidget(node) {
  const element = document.createElement("textarea");
  element.className = "comfy-multiline-input";
  element.readOnly = true;
  // Kept out of the prompt: an input that changed would make ComfyUI run the node again,
  // and charge again, instead of answering from its cache.
  const widget = node.addDOMWidget(WIDGET_NAME, WIDGET_NAME, element, {
    serialize: false,
    getValue: () => element.value,
    setValue: (value) => {
      element.value = value;
    },
  });
  widget.serialize = false;
  const [width, height] = node.computeSize();
  node.setSize([Math.max(width, node.size[0]), Math.max(height, node.size[1])]);
  return widget;
}

function showText(node, text) {
  const widget = node.widgets?.find((w) => w.name === WIDGET_NAME) ?? addTextWidget(node);
  widget.element.value = text;
  node.setDirtyCanvas(true, true);
}

// The old frontend saves every widget's value in the workflow, and so in each saved PNG's
// metadata, whatever the widget's flags. The text box is news of one run: its value is taken
// out again. A frontend that left it out already saved one value fewer than there are widgets.
function leaveTextOutOf(node, data) {
  const index = node.widgets?.findIndex((w) => w.name === WIDGET_NAME) ?? -1;
  const values = data?.widgets_values;
  if (index >= 0 && Array.isArray(values) && values.length === node.widgets.length) values.splice(index, 1);
}

function showLateText({ detail }) {
  const text = textOf(detail);
  const node = detail && app.graph?.getNodeById(detail.node);
  if (node && NODE_TYPES.has(node.comfyClass) && text !== null) showText(node, text);
}

app.registerExtension({
  name: "pelk.NodeText",
  setup() {
    api.addEventListener(TEXT_EVENT, showLateText);
  },
  beforeRegisterNodeDef(nodeType, nodeData) {
    if (!NODE_TYPES.has(nodeData.name)) return;
    // Chained, so that whatever handled the message before (another extension, say) still does.
    const onExecuted = nodeType.prototype.onExecuted;
    nodeType.prototype.onExecuted = function (message) {
      onExecuted?.apply(this, arguments);
      const text = textOf(message);
      if (text !== null) showText(this, text);
    };
    const onSerialize = nodeType.prototype.onSerialize;
    nodeType.prototype.onSerialize = function (data) {
      onSerialize?.apply(this, arguments);
      leaveTextOutOf(this, data);
    };
  },
});
