"""Pixel arrays to PNG and back, and ComfyUI's IMAGE tensors to pixel arrays."""

import io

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


def test_an_rgb_array_survives_png_unchanged(imaging):
    array = np.random.default_rng(1).integers(0, 256, size=(5, 7, 3), dtype=np.uint8)

    data = imaging.array_to_png(array)

    with Image.open(io.BytesIO(data)) as image:
        assert (image.format, image.mode, image.size) == ("PNG", "RGB", (7, 5))
    decoded = imaging.png_to_array(data)
    assert decoded.dtype == np.uint8 and decoded.flags.writeable
    assert np.array_equal(decoded, array)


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
    ],
    ids=["grey", "rgba", "palette"],
)
def test_other_colour_modes_decode_to_rgb(imaging, image, rgb):
    array = imaging.png_to_array(encoded(image, "PNG"))

    assert array.shape == (2, 3, 3) and array.dtype == np.uint8
    assert (array == rgb).all()


def test_any_format_pillow_opens_is_decoded(imaging):
    data = encoded(Image.new("RGB", (4, 4), (200, 100, 0)), "JPEG")

    array = imaging.png_to_array(data)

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


@pytest.mark.parametrize("shape", [(4, 5), (1, 4, 5, 3)])
def test_a_tensor_that_is_not_three_dimensional_is_refused(pelk, shape):
    with pytest.raises(pelk.client.PelkError) as caught:
        pelk.nodes._tensor_to_uint8(torch.zeros(shape))

    assert str(caught.value) == f"收到形状为 {shape} 的图像，无法处理"
