"""The carried plugin folder as a whole: its files, its metadata, its package entry and the
web extension ComfyUI serves from it."""

import json
import shutil
import subprocess
import tomllib

import pytest

CARRIED = [
    "README.md",
    "__init__.py",
    "config.example.json",
    "pyproject.toml",
    "pelk/__init__.py",
    "pelk/client.py",
    "pelk/config.py",
    "pelk/imaging.py",
    "pelk/journal.py",
    "pelk/nodes.py",
    "pelk/options.py",
    "pelk/system.py",
    "web/pelk.js",
]


@pytest.mark.parametrize("name", CARRIED)
def test_carried_file_is_utf8_text_with_one_final_line_feed(plugin_src, name):
    data = (plugin_src / name).read_bytes()
    data.decode("utf-8")
    assert b"\r" not in data
    assert data.endswith(b"\n") and not data.endswith(b"\n\n")


def test_version_line_is_the_only_line_starting_with_version(plugin_src):
    # The desktop program reads the version from the first trimmed line that starts with "version".
    text = (plugin_src / "pyproject.toml").read_text(encoding="utf-8")
    lines = [line.strip() for line in text.split("\n") if line.strip().startswith("version")]
    assert lines == ['version = "0.3.0"']
    assert tomllib.loads(text)["project"]["version"] == "0.3.0"


def test_package_entry_forwards_the_node_tables(import_package, plugin_dir):
    package = import_package(plugin_dir)
    nodes = package.pelk.nodes

    assert package.__all__ == ["NODE_CLASS_MAPPINGS", "NODE_DISPLAY_NAME_MAPPINGS", "WEB_DIRECTORY"]
    assert package.NODE_CLASS_MAPPINGS is nodes.NODE_CLASS_MAPPINGS
    assert package.NODE_DISPLAY_NAME_MAPPINGS is nodes.NODE_DISPLAY_NAME_MAPPINGS
    assert package.NODE_DISPLAY_NAME_MAPPINGS.keys() == package.NODE_CLASS_MAPPINGS.keys()


def test_web_directory_serves_exactly_the_carried_scripts(import_package, plugin_dir):
    # ComfyUI joins WEB_DIRECTORY to the package folder and serves every .js file below it;
    # one it would serve but the desktop program does not carry is missing from installations.
    package = import_package(plugin_dir)
    web = (plugin_dir / package.WEB_DIRECTORY).resolve()
    assert web.is_dir()
    served = sorted(path.relative_to(plugin_dir).as_posix() for path in web.rglob("*.js"))
    assert served == [name for name in CARRIED if name.endswith(".js")]


# Loads web/pelk.js where ComfyUI serves it (/extensions/<folder>/pelk.js) beside stand-ins
# of the frontend's scripts/app.js and scripts/api.js, registers the given node type with it
# (as node "7" of the graph), and delivers each message of a run as the frontend does
# (node.onExecuted), or, for {"event": detail}, as a "pelk.text" event from the server.
# Prints what the node then shows.
HARNESS = """
const [nodeName, runs] = JSON.parse(process.argv[2]);
const registered = [];
globalThis.pelkHarness = { registered, nodes: {}, api: new EventTarget() };
globalThis.document = { createElement: (tag) => ({ tag, value: "", readOnly: false }) };
await import("./extensions/comfyui-pelk/pelk.js");

class Node {
  // Like a node without inputs, it has no widget list until a widget is added.
  constructor() { this.size = [200, 80]; this.received = []; }
  addDOMWidget(name, type, element, options) {
    const widget = { name, type, element, options, get value() { return options.getValue(); } };
    (this.widgets ??= []).push(widget);
    return widget;
  }
  computeSize() { return [240, 160]; }
  setSize(size) { this.size = size; }
  setDirtyCanvas() {}
  // As the old frontend's graph library saves a node: every widget's value, whatever its flags.
  serialize() {
    const data = { widgets_values: (this.widgets ?? []).map((widget) => widget.value) };
    this.onSerialize?.(data);
    return data;
  }
}
const original = function (message) { this.received.push(message ?? null); };
Node.prototype.onExecuted = original;
for (const extension of registered) await extension.beforeRegisterNodeDef?.(Node, { name: nodeName });
for (const extension of registered) await extension.setup?.();

const node = new Node();
node.comfyClass = nodeName;
globalThis.pelkHarness.nodes["7"] = node;
for (const message of runs) {
  if (message && "event" in message) {
    globalThis.pelkHarness.api.dispatchEvent(new CustomEvent("pelk.text", { detail: message.event }));
  } else {
    node.onExecuted(message);
  }
}
console.log(JSON.stringify({
  hooked: Node.prototype.onExecuted !== original,
  received: node.received,
  size: node.size,
  saved: node.serialize().widgets_values,
  widgets: (node.widgets ?? []).map(({ name, element, options, serialize }) => ({
    name, value: element.value, tag: element.tag, readOnly: element.readOnly,
    inPrompt: options.serialize !== false, inWorkflow: serialize !== false,
  })),
}));
"""

APP_STAND_IN = """export const app = {
  registerExtension: (e) => globalThis.pelkHarness.registered.push(e),
  graph: { getNodeById: (id) => globalThis.pelkHarness.nodes[id] ?? null },
};
"""
API_STAND_IN = "export const api = globalThis.pelkHarness.api;\n"


def show(plugin_src, tmp_path, node_name, runs):
    """What a node of this type shows after these executed messages (None: no message at all)."""
    node = shutil.which("node")
    if node is None:
        pytest.skip("node is not installed")
    extension = tmp_path / "extensions" / "comfyui-pelk"
    extension.mkdir(parents=True)
    shutil.copy(plugin_src / "web" / "pelk.js", extension)
    (tmp_path / "scripts").mkdir()
    (tmp_path / "scripts" / "app.js").write_text(APP_STAND_IN, encoding="utf-8")
    (tmp_path / "scripts" / "api.js").write_text(API_STAND_IN, encoding="utf-8")
    (tmp_path / "harness.mjs").write_text(HARNESS, encoding="utf-8")
    done = subprocess.run([node, "harness.mjs", json.dumps([node_name, runs])], cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def text_box(value):
    return {"name": "pelk_text", "value": value, "tag": "textarea", "readOnly": True,
            "inPrompt": False, "inWorkflow": False}


IMAGES = [{"filename": "pelk_1.png", "subfolder": "pelk", "type": "output"}]


@pytest.mark.parametrize(
    "node_name, runs, widgets",
    [
        ("PelkCredits", [{"text": ["1280"]}], [text_box("1280")]),
        ("PelkUpscale", [{"images": IMAGES, "text": ["/out/pelk/a.png\n/out/pelk/b.png"]}],
         [text_box("/out/pelk/a.png\n/out/pelk/b.png")]),
        ("PelkUpscale", [{"text": ["第一行", "第二行"]}], [text_box("第一行\n第二行")]),
        # Each run replaces the text in the one box the first run made.
        ("PelkCredits", [{"text": ["1280"]}, {"text": ["1270"]}], [text_box("1270")]),
        ("PelkUpscale", [{"text": ["a"]}, {"images": IMAGES}], [text_box("a")]),
        # A message without text leaves the node as it was.
        ("PelkUpscale", [{"images": IMAGES}], []),
        ("PelkCredits", [{"text": []}], []),
        ("PelkCredits", [{}], []),
        ("PelkCredits", [None], []),
        # What the plugin says after a run has ended, about this node only.
        ("PelkUpscale", [{"text": ["a"]}, {"event": {"node": "7", "text": ["2 个任务没能取消"]}}],
         [text_box("2 个任务没能取消")]),
        ("PelkUpscale", [{"event": {"node": "8", "text": ["别的节点"]}}], []),
        ("PelkUpscale", [{"event": {"node": "7"}}, {"event": None}], []),
    ],
)
def test_extension_shows_the_reported_text_on_the_node(plugin_src, tmp_path, node_name, runs, widgets):
    shown = show(plugin_src, tmp_path, node_name, runs)
    assert shown["hooked"]
    assert shown["widgets"] == widgets
    # The text is news of one run: a saved workflow (and a PNG's metadata) never holds it.
    assert shown["saved"] == []
    # The handler that was there before still gets every message, untouched.
    assert shown["received"] == [run for run in runs if not (run and "event" in run)]


def test_extension_grows_the_node_to_fit_the_text_box_and_leaves_other_nodes_alone(plugin_src, tmp_path):
    assert show(plugin_src, tmp_path / "ours", "PelkCredits", [{"text": ["1280"]}])["size"] == [240, 160]

    other = show(plugin_src, tmp_path / "other", "SaveImage", [{"text": ["1280"]}])
    assert not other["hooked"]
    assert other["widgets"] == []


@pytest.mark.parametrize(
    "other, warned",
    [
        ("comfyui-pelk-old", True),  # a second copy under a name of its own
        ("comfyui-pelk-old.disabled", False),  # ComfyUI does not load it
        ("someone-else", False),  # a folder with a pelk/nodes.py that is not this plugin
    ],
)
def test_a_second_copy_of_the_plugin_is_warned_about_once_naming_both_folders(
    import_package, plugin_dir, caplog, other, warned
):
    copy = plugin_dir.parent / other
    shutil.copytree(plugin_dir, copy)
    if other == "someone-else":
        (copy / "pyproject.toml").write_text('[project]\nname = "another-plugin"\n', encoding="utf-8")

    import_package(plugin_dir)
    import_package(copy)

    warnings = [record.getMessage() for record in caplog.records if "不止一份" in record.getMessage()]
    if warned:
        # The copy whose folder sorts first says it; the other stays quiet.
        assert warnings == [f"[pelk] custom_nodes 里有不止一份 pelk 插件：{plugin_dir}、{copy}。"
                            "请只留一份，其余删掉或改名加上 .disabled"]
    else:
        assert warnings == []


def test_a_link_that_loops_beside_the_plugin_does_not_keep_it_from_loading(import_package, plugin_dir):
    loop = plugin_dir.parent
    (loop / "zz-loop").symlink_to(loop / "zz-loop-back")
    (loop / "zz-loop-back").symlink_to(loop / "zz-loop")

    package = import_package(plugin_dir)

    assert set(package.NODE_CLASS_MAPPINGS) == {"PelkUpscale", "PelkCredits"}
