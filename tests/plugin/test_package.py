"""The carried plugin folder as a whole: its files, its metadata and its package entry."""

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
    "pelk/nodes.py",
    "pelk/options.py",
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
    assert lines == ['version = "0.1.0"']
    assert tomllib.loads(text)["project"]["version"] == "0.1.0"


def test_package_entry_forwards_the_node_tables(import_package, plugin_dir):
    package = import_package(plugin_dir)
    nodes = package.pelk.nodes

    assert package.__all__ == ["NODE_CLASS_MAPPINGS", "NODE_DISPLAY_NAME_MAPPINGS"]
    assert package.NODE_CLASS_MAPPINGS is nodes.NODE_CLASS_MAPPINGS
    assert package.NODE_DISPLAY_NAME_MAPPINGS is nodes.NODE_DISPLAY_NAME_MAPPINGS
    assert package.NODE_DISPLAY_NAME_MAPPINGS.keys() == package.NODE_CLASS_MAPPINGS.keys()
