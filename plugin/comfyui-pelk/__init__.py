"""ComfyUI entry point of the pelk.ai remote upscale nodes.

ComfyUI discovers nodes through NODE_CLASS_MAPPINGS and loads the .js files below
WEB_DIRECTORY into its web page, so this file forwards the tables of the inner package and
names that folder (web/pelk.js shows on each node the text the node reports). The name of
the plugin folder plays no part in imports (ComfyUI loads it under whatever name it has),
so every import is relative.
"""

from .pelk.nodes import NODE_CLASS_MAPPINGS, NODE_DISPLAY_NAME_MAPPINGS

WEB_DIRECTORY = "./web"

__all__ = ["NODE_CLASS_MAPPINGS", "NODE_DISPLAY_NAME_MAPPINGS", "WEB_DIRECTORY"]
