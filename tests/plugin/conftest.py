"""Shared fixtures: a fresh copy of the carried plugin folder and a way to import it."""

import importlib.util
import itertools
import shutil
import sys
from pathlib import Path

import pytest

PLUGIN_SRC = Path(__file__).resolve().parents[2] / "plugin" / "comfyui-pelk"

_serial = itertools.count()


@pytest.fixture
def plugin_src():
    """The plugin folder in the source tree, as the program carries it."""
    return PLUGIN_SRC


@pytest.fixture
def plugin_dir(tmp_path):
    """A copy of the plugin folder as installed under custom_nodes, without local leftovers."""
    dest = tmp_path / "custom_nodes" / "comfyui-pelk"
    shutil.copytree(
        PLUGIN_SRC,
        dest,
        ignore=shutil.ignore_patterns("__pycache__", "config.json", ".options-cache.json"),
    )
    return dest


@pytest.fixture
def import_package():
    """Import a package folder under a name of its own, so each test gets fresh module state.

    Like ComfyUI, this loads the folder by its path, not by a name on sys.path; the
    modules are dropped from sys.modules at the end of the test.
    """
    names = []

    def _import(folder):
        name = f"plugin_under_test_{next(_serial)}"
        spec = importlib.util.spec_from_file_location(
            name, folder / "__init__.py", submodule_search_locations=[str(folder)]
        )
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        names.append(name)
        spec.loader.exec_module(module)
        return module

    yield _import
    for key in list(sys.modules):
        if key.split(".", 1)[0] in names:
            del sys.modules[key]
