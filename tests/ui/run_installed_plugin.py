"""Runs the plugin as it was installed into a ComfyUI folder on one image, with the
stand-ins of ComfyUI's modules, the way ComfyUI loads and runs a node.

Usage: run_installed_plugin.py PLUGIN_DIR STUBS_DIR OUTPUT_DIR

Prints the saved paths, one a line; exits 0 when every one of them is a PNG file in
OUTPUT_DIR/pelk and the node returned an image larger than the one it was given.
"""

import importlib.util
import sys
from pathlib import Path

HEIGHT, WIDTH = 30, 40


def load_plugin(folder):
    """Loads the folder by its path under a name of its own, as ComfyUI does."""
    spec = importlib.util.spec_from_file_location(
        "installed_plugin", folder / "__init__.py", submodule_search_locations=[str(folder)]
    )
    package = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = package
    spec.loader.exec_module(package)
    return package


def gradient():
    """A 1 x HEIGHT x WIDTH x 3 image batch: red rises downwards, green rightwards."""
    import torch

    rows = torch.linspace(0, 1, HEIGHT).view(HEIGHT, 1, 1).expand(HEIGHT, WIDTH, 1)
    columns = torch.linspace(0, 1, WIDTH).view(1, WIDTH, 1).expand(HEIGHT, WIDTH, 1)
    return torch.cat([rows, columns, rows * columns], dim=2).unsqueeze(0).contiguous()


def main(plugin_dir, stubs, output):
    sys.path.insert(0, str(stubs))
    import folder_paths

    folder_paths.output_directory = str(output)
    folder_paths.user_directory = str(output.parent / "user")
    package = load_plugin(plugin_dir)
    node = package.NODE_CLASS_MAPPINGS["PelkUpscale"]()
    # Every input a list, as ComfyUI gives them to this node: here one batch.
    inputs = ([gradient()], ["高清放大"], ["标准"], ["1080p"], [True])
    (image,), (saved,) = getattr(node, node.FUNCTION)(*inputs)["result"]

    paths = [Path(line) for line in saved.split("\n")]
    print("\n".join(map(str, paths)))
    landed = bool(paths) and all(
        path.parent == output / "pelk" and path.is_file() and path.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
        for path in paths
    )
    bigger = image.shape[0] == 1 and image.shape[1] > HEIGHT and image.shape[2] > WIDTH
    if not bigger:
        print(f"returned image of shape {tuple(image.shape)}", file=sys.stderr)
    return 0 if landed and bigger else 1


if __name__ == "__main__":
    sys.exit(main(*map(Path, sys.argv[1:4])))
