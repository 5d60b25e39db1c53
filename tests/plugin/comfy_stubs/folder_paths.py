"""Stand-in of ComfyUI's folder_paths: the output folder is whatever a test sets."""

output_directory = None


def get_output_directory():
    return output_directory
