"""Stand-in of ComfyUI's comfy package: only what the plugin uses."""
