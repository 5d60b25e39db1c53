"""ComfyUI entry point of the pelk.ai remote upscale nodes.

ComfyUI discovers nodes through NODE_CLASS_MAPPINGS, so this file only forwards
the tables of the inner package. The name of the plugin folder plays no part in
imports (ComfyUI loads it under whatever name it has), so every import is relative.
"""

from .pelk.nodes import NODE_CLASS_MAPPINGS, NODE_DISPLAY_NAME_MAPPINGS

__all__ = ["NODE_CLASS_MAPPINGS", "NODE_DISPLAY_NAME_MAPPINGS"]
