"""The plugin's ComfyUI nodes and their registration tables.

ComfyUI finds the node classes through NODE_CLASS_MAPPINGS and shows them under
the names in NODE_DISPLAY_NAME_MAPPINGS; the package entry forwards both tables.
"""

NODE_CLASS_MAPPINGS = {}
NODE_DISPLAY_NAME_MAPPINGS = {}
