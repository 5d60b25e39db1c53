"""Conversion between image bytes and height x width x 3 unsigned 8-bit RGB arrays.

Images go to the service as PNG rather than JPEG, so the input to upscaling is not
degraded by lossy compression first; results are decoded from whatever format
Pillow can open.
"""

import io

import numpy as np
from PIL import Image


def array_to_png(array):
    """PNG bytes (RGB, compression level 6) of a height x width x 3 uint8 array."""
    buffer = io.BytesIO()
    Image.fromarray(np.ascontiguousarray(array, dtype=np.uint8)).save(buffer, format="PNG", compress_level=6)
    return buffer.getvalue()


def png_to_array(data):
    """A height x width x 3 uint8 RGB array of any image Pillow can open."""
    with Image.open(io.BytesIO(data)) as image:
        return np.array(image.convert("RGB"), dtype=np.uint8)
