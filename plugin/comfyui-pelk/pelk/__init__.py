"""ComfyUI connection to pelk.ai remote compute."""
