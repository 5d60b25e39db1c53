"""Conversion between image bytes and pixel arrays.

Images go to the service as PNG rather than JPEG, so the input to upscaling is not
degraded by lossy compression first; results are decoded from whatever format
Pillow can open, after a check that they are whole images of a size the service
can produce.
"""

import collections
import concurrent.futures
import io
import os
import struct
import zlib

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
# The fastest level: a quarter of level 6's time for about a sixth more bytes, which cost less
# to send than the time saved. PNG is lossless at any level.
COMPRESS_LEVEL = 1
# The zlib stream's header: deflate with a 32 KiB window, marked as made at the fastest level.
ZLIB_HEADER = b"\x78\x01"
# Sub rather than Up: it needs no row of the piece before, and on photographs it makes a
# little less at the same speed.
SUB_FILTER = 1
# Filtered scanline bytes deflated as one piece: each piece starts without the window of the
# one before, which costs next to nothing in size at this length.
DEFLATE_PIECE_BYTES = 2**20
# A few threads at most: ComfyUI's own work shares the processor.
ENCODE_THREADS = min(4, os.cpu_count() or 1)
IDAT_BYTES = 2**18


def array_to_png(array):
    """PNG bytes (RGB, compression level 1) of a height x width x 3 uint8 array.

    The rows are deflated in pieces on a few threads at once (zlib lets go of the interpreter
    while it compresses), so a large image takes a fraction of the time it takes on one core."""
    pixels = np.ascontiguousarray(array, dtype=np.uint8)
    height, width, _ = pixels.shape
    stream = memoryview(_zlib_stream(pixels))
    chunks = [_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))]
    chunks += [_chunk(b"IDAT", stream[start:start + IDAT_BYTES]) for start in range(0, len(stream), IDAT_BYTES)]
    chunks.append(_chunk(b"IEND", b""))
    return b"".join([PNG_SIGNATURE, *(part for chunk in chunks for part in chunk)])


def _chunk(kind, data):
    """The parts of a PNG chunk: its length, kind, data and CRC."""
    return struct.pack(">I", len(data)), kind, data, struct.pack(">I", zlib.crc32(data, zlib.crc32(kind)))


def _zlib_stream(pixels):
    """The zlib stream of the image's scanlines under the Sub filter. Each piece of rows is
    deflated on its own and ended with a sync flush, so the pieces join into one stream (the
    last one finishes it); the checksum at its end covers all the scanlines."""
    height, width, _ = pixels.shape
    rows = max(1, DEFLATE_PIECE_BYTES // (1 + 3 * width))
    tops = range(0, height, rows)
    checksum = zlib.adler32(b"")
    deflated = []
    with concurrent.futures.ThreadPoolExecutor(ENCODE_THREADS, thread_name_prefix="pelk-png") as pool:
        pending = collections.deque()
        for top in tops:
            scanlines = _sub_filtered(pixels[top:top + rows])
            checksum = zlib.adler32(scanlines, checksum)
            # A few pieces ahead of the oldest one keep every thread busy; more would only
            # hold their scanlines longer.
            if len(pending) == 2 * ENCODE_THREADS:
                deflated.append(pending.popleft().result())
            pending.append(pool.submit(_deflated, scanlines, finish=top == tops[-1]))
        deflated += [future.result() for future in pending]
    return b"".join([ZLIB_HEADER, *deflated, struct.pack(">I", checksum)])


def _sub_filtered(rows):
    """PNG scanlines of the rows under the Sub filter: each byte less the same channel of the
    pixel to its left, modulo 256, after a byte naming the filter."""
    height, width, _ = rows.shape
    scanlines = np.empty((height, 1 + 3 * width), dtype=np.uint8)
    scanlines[:, 0] = SUB_FILTER
    filtered = scanlines[:, 1:].reshape(height, width, 3)
    filtered[:, 0] = rows[:, 0]
    np.subtract(rows[:, 1:], rows[:, :-1], out=filtered[:, 1:])
    return scanlines


def _deflated(scanlines, finish):
    """Raw deflate data of the scanlines, ended with a sync flush or, for the last, finished."""
    compressor = zlib.compressobj(COMPRESS_LEVEL, zlib.DEFLATED, -zlib.MAX_WBITS)
    return compressor.compress(scanlines) + compressor.flush(zlib.Z_FINISH if finish else zlib.Z_SYNC_FLUSH)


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


def png_size(head):
    """(width, height) from the first bytes of a PNG (its signature and header chunk), or None
    when they are not those of a PNG no larger than MAX_PIXELS."""
    if len(head) < 24 or not head.startswith(PNG_SIGNATURE) or head[12:16] != b"IHDR":
        return None
    width, height = struct.unpack(">II", head[16:24])
    return (width, height) if 0 < width * height <= MAX_PIXELS else None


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
