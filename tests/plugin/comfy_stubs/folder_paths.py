"""Stand-in of ComfyUI's folder_paths: the output and user folders are whatever a test sets."""

output_directory = None
user_directory = None


def get_output_directory():
    return output_directory


def get_user_directory():
    return user_directory
