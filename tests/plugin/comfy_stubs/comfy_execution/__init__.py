"""Stand-in of ComfyUI's comfy_execution package: only what the plugin uses."""
