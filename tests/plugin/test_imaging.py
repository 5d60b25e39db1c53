"""Pixel arrays to PNG and back, and ComfyUI's IMAGE tensors to pixel arrays."""

import io
import struct
import tracemalloc
import zlib

import numpy as np
import pytest
import torch
from PIL import Image


@pytest.fixture
def imaging(pelk):
    return pelk.imaging


def encoded(image, format):
    buffer = io.BytesIO()
    image.save(buffer, format=format)
    return buffer.getvalue()


def decoded(imaging, data):
    """The image in `data` decoded as the node decodes a result, back on 0 to 255."""
    width, height = imaging.checked_size(data)
    out = np.full((height, width, 3), -1.0, dtype=np.float32)
    imaging.decode_into(data, out)
    return np.rint(out * 255).astype(int)


def test_an_rgb_array_survives_png_unchanged(imaging, monkeypatch):
    # Taller than one strip of rows, so the strips have to meet exactly.
    monkeypatch.setattr(imaging, "STRIP_ROWS", 2)
    array = np.random.default_rng(1).integers(0, 256, size=(5, 7, 3), dtype=np.uint8)

    data = imaging.array_to_png(array)

    with Image.open(io.BytesIO(data)) as image:
        assert (image.format, image.mode, image.size) == ("PNG", "RGB", (7, 5))
    assert imaging.checked_size(data) == (7, 5)
    assert np.array_equal(decoded(imaging, data), array)


def png_chunks(data):
    """(kind, data) of each chunk of a PNG, in order."""
    assert data.startswith(b"\x89PNG\r\n\x1a\n")
    chunks, offset = [], 8
    while offset < len(data):
        (length,) = struct.unpack_from(">I", data, offset)
        chunks.append((data[offset + 4:offset + 8], data[offset + 8:offset + 8 + length]))
        offset += 12 + length
    return chunks


def sub_filtered(array):
    """The PNG scanlines of an RGB array under the Sub filter, worked out byte by byte."""
    rows = array.reshape(array.shape[0], -1).astype(int)
    left = np.pad(rows, ((0, 0), (3, 0)))[:, :-3]
    return np.hstack([np.ones((len(rows), 1), dtype=int), (rows - left) % 256]).astype(np.uint8).tobytes()


@pytest.fixture
def small_pieces(imaging, monkeypatch):
    """Deflates about 100 bytes of scanlines a piece and cuts the stream into IDAT chunks of
    40 bytes, so even a small image is made of many pieces and chunks that have to join."""
    monkeypatch.setattr(imaging, "DEFLATE_PIECE_BYTES", 100)
    monkeypatch.setattr(imaging, "IDAT_BYTES", 40)


@pytest.mark.parametrize("content", ["random", "flat"])
@pytest.mark.parametrize(
    "height, width",
    [
        (1, 1),
        (1, 300),  # one piece, in many chunks
        (300, 1),
        (10, 10),  # pieces of 3, 3, 3 and 1 rows
        (7, 40),  # a piece a row
        (4096, 3),
    ],
)
def test_a_png_written_in_pieces_decodes_to_the_same_pixels(imaging, small_pieces, height, width, content):
    rng = np.random.default_rng(height * 1000 + width)
    if content == "random":
        array = rng.integers(0, 256, size=(height, width, 3), dtype=np.uint8)
    else:
        array = np.broadcast_to(rng.integers(0, 256, size=3, dtype=np.uint8), (height, width, 3))

    data = imaging.array_to_png(array)

    chunks = png_chunks(data)
    assert [kind for kind, _ in chunks[:1] + chunks[-1:]] == [b"IHDR", b"IEND"]
    assert zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT")) == sub_filtered(array)
    with Image.open(io.BytesIO(data)) as image:
        image.verify()
    with Image.open(io.BytesIO(data)) as image:
        assert (image.mode, image.size) == ("RGB", (width, height))
        assert np.array_equal(np.asarray(image), array)


def test_a_png_at_the_real_piece_and_chunk_sizes_decodes_to_the_same_pixels(imaging):
    # About 1.3 MB of scanlines: two pieces, in several chunks.
    array = np.random.default_rng(2).integers(0, 256, size=(700, 600, 3), dtype=np.uint8)

    data = imaging.array_to_png(array)

    idat = [body for kind, body in png_chunks(data) if kind == b"IDAT"]
    assert {len(body) for body in idat[:-1]} == {imaging.IDAT_BYTES}
    assert zlib.decompress(b"".join(idat)) == sub_filtered(array)
    with Image.open(io.BytesIO(data)) as image:
        assert np.array_equal(np.asarray(image), array)


def paletted(colour):
    image = Image.new("P", (3, 2), 0)
    image.putpalette(colour)
    return image


@pytest.mark.parametrize(
    "image, rgb",
    [
        (Image.new("L", (3, 2), 77), (77, 77, 77)),
        (Image.new("RGBA", (3, 2), (10, 20, 30, 0)), (10, 20, 30)),
        (paletted((9, 8, 7)), (9, 8, 7)),
        (Image.fromarray(np.full((2, 3), 200 * 257, dtype=np.uint16)), (200, 200, 200)),
        (Image.fromarray(np.full((2, 3), 65535, dtype=np.uint16)), (255, 255, 255)),
    ],
    ids=["grey", "rgba", "palette", "grey-16-bit", "white-16-bit"],
)
def test_other_colour_modes_decode_to_rgb(imaging, image, rgb):
    array = decoded(imaging, encoded(image, "PNG"))

    assert array.shape == (2, 3, 3)
    assert (array == rgb).all()


def test_any_format_pillow_opens_is_decoded(imaging):
    data = encoded(Image.new("RGB", (4, 4), (200, 100, 0)), "JPEG")

    array = decoded(imaging, data)

    assert array.shape == (4, 4, 3)
    assert np.abs(array.astype(int) - (200, 100, 0)).max() <= 3  # JPEG is lossy


@pytest.mark.parametrize(
    "pixel, expected",
    [
        ([0.5], [128, 128, 128]),  # one grey channel becomes three identical ones
        ([0.2, 0.9], [51, 51, 51]),  # two channels: the first one, three times
        ([0.0, 1.0, 0.5], [0, 255, 128]),
        ([0.1, 0.2, 0.3, 0.0], [26, 51, 77]),  # RGBA: alpha dropped, colours untouched
        ([-0.5, 1.5, 0.999], [0, 255, 255]),  # out of range: clipped
        ([1.4 / 255, 1.6 / 255, 254.49 / 255], [1, 2, 254]),  # rounded to nearest
    ],
    ids=["grey", "two-channels", "rgb", "rgba", "clipped", "rounded"],
)
def test_tensor_pixels_become_rounded_rgb_bytes(pelk, pixel, expected):
    image = torch.tensor(pixel, dtype=torch.float32).expand(2, 3, len(pixel))

    array = pelk.nodes._tensor_to_uint8(image)

    assert array.dtype == np.uint8 and array.shape == (2, 3, 3)
    assert (array == expected).all()


def test_converting_an_input_makes_no_float_copy_of_it(pelk):
    # A 2048 x 2048 input is 48 MiB as floats; the 8-bit result is 12 MiB. Converting it in
    # one go made two float copies (96 MiB) on top; strips of rows cost a few MiB.
    image = torch.rand(2048, 2048, 3, generator=torch.Generator().manual_seed(1))
    expected = np.clip(image.numpy()[:8] * 255.0 + 0.5, 0, 255).astype(np.uint8)
    tracemalloc.start()
    try:
        array = pelk.nodes._tensor_to_uint8(image)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()

    assert peak < array.nbytes + 16 * 2**20
    assert np.array_equal(array[:8], expected)


@pytest.mark.parametrize("shape", [(4, 5), (1, 4, 5, 3)])
def test_a_tensor_that_is_not_three_dimensional_is_refused(pelk, shape):
    with pytest.raises(pelk.client.PelkError) as caught:
        pelk.nodes._tensor_to_uint8(torch.zeros(shape))

    assert str(caught.value) == f"收到形状为 {shape} 的图像，无法处理"


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def black_and_white_png(width, height):
    """A whole one-bit PNG of the size, small however large it is (its rows are all zero)."""
    rows = zlib.compressobj()
    row = bytes(1 + (width + 7) // 8)
    body = b"".join(rows.compress(row) for _ in range(height)) + rows.flush()
    header = struct.pack(">IIBBBBB", width, height, 1, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", body) + chunk(b"IEND", b"")


def test_a_result_as_large_as_the_service_makes_passes_where_pillow_alone_would_stop(imaging):
    # 8K short side at 16:1: past Pillow's own guard of about 179 million pixels.
    data = black_and_white_png(4320, 4320 * 16)
    with pytest.raises(Image.DecompressionBombError):
        Image.open(io.BytesIO(data))

    assert imaging.checked_size(data) == (4320, 4320 * 16)


@pytest.mark.parametrize(
    "data, message",
    [
        (black_and_white_png(4321, 4320 * 16), "服务端给的结果图有 4321×69120 像素，超过了 298 百万像素的上限，没有保存"),
        (b"<html>502</html>", "服务端给的产物不是图片（开头是 b'<html>502</html>'），没有保存"),
        (encoded(Image.new("RGB", (40, 30), "red"), "PNG")[:-30], "服务端给的结果图不完整或已损坏："),
        (encoded(Image.new("RGB", (40, 30), "red"), "PNG")[:30], "服务端给的结果图不完整或已损坏："),
    ],
    ids=["too-large", "not-an-image", "cut-in-its-data", "cut-in-its-header"],
)
def test_what_is_not_a_whole_result_is_refused_in_one_sentence(imaging, pelk, data, message):
    with pytest.raises(pelk.client.PelkError) as caught:
        imaging.checked_size(data)

    assert str(caught.value).startswith(message)
