"""Conversion between image bytes and pixel arrays.

Images go to the service as PNG rather than JPEG, so the input to upscaling is not
degraded by lossy compression first; results are decoded from whatever format
Pillow can open, after a check that they are whole images of a size the service
can produce.
"""

import io

import numpy as np
from PIL import Image, PngImagePlugin

from .client import PelkError

# The largest result the service makes: an 8K short side (4320 pixels) at 16:1. Pillow's
# own guard stops at about 179 million pixels, which a genuine 8K result wider than 9.6:1
# passes, so a PNG is opened past that guard and held to this limit instead.
MAX_PIXELS = 4320 * 4320 * 16
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# Rows converted at a time when decoding, so a result is never copied whole once more.
STRIP_ROWS = 256


def array_to_png(array):
    """PNG bytes (RGB, compression level 1) of a height x width x 3 uint8 array."""
    buffer = io.BytesIO()
    Image.fromarray(np.ascontiguousarray(array, dtype=np.uint8)).save(buffer, format="PNG", compress_level=1)
    return buffer.getvalue()


def checked_size(data):
    """(width, height) of image bytes that open as an image no larger than MAX_PIXELS and,
    for a PNG, whose chunks are all there and intact; PelkError otherwise."""
    with _opened(data) as image:
        try:
            image.verify()
        except Exception as error:
            # Pillow reports a damaged file in many ways, depending on where it breaks.
            raise _damaged(error) from None
        return image.size


def decode_into(data, out):
    """Decodes image bytes into `out`, a float32 height x width x 3 array: RGB in 0 to 1.

    Any colour mode becomes RGB; 16-bit grey keeps its full range."""
    with _opened(data) as image:
        width, height = image.size
        try:
            for top in range(0, height, STRIP_ROWS):
                bottom = min(height, top + STRIP_ROWS)
                np.divide(_rgb(image.crop((0, top, width, bottom))), np.float32(255), out=out[top:bottom])
        except Exception as error:
            raise _damaged(error) from None


def _rgb(image):
    """The pixels of an image as a height x width x 3 uint8 RGB array."""
    if image.mode.startswith("I"):
        # 16-bit grey opens as integers up to 65535, which a conversion to RGB would clip to white.
        grey = (np.clip(np.asarray(image), 0, 65535).astype(np.uint32) + 128) // 257
        return np.repeat(grey.astype(np.uint8)[:, :, np.newaxis], 3, axis=2)
    return np.asarray(image if image.mode == "RGB" else image.convert("RGB"))


def _opened(data):
    """The image in `data`, opened without decoding its pixels yet."""
    stream = io.BytesIO(data)
    try:
        if data.startswith(PNG_SIGNATURE):
            image = PngImagePlugin.PngImageFile(stream)
        else:
            image = Image.open(stream)
    except Image.DecompressionBombError:
        raise PelkError(f"服务端给的结果图超过了 {MAX_PIXELS // 1_000_000} 百万像素的上限，没有保存") from None
    except Image.UnidentifiedImageError:
        raise PelkError(f"服务端给的产物不是图片（开头是 {data[:16]!r}），没有保存") from None
    except Exception as error:
        raise _damaged(error) from None
    width, height = image.size
    if width * height > MAX_PIXELS:
        image.close()
        raise PelkError(
            f"服务端给的结果图有 {width}×{height} 像素，超过了 {MAX_PIXELS // 1_000_000} 百万像素的上限，没有保存"
        )
    return image


def _damaged(error):
    return PelkError(f"服务端给的结果图不完整或已损坏：{str(error) or type(error).__name__}")
