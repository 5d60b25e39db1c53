"""What the service offers: the option lists the ComfyUI plugin shows and the price of each
combination. The pricing page and the task endpoints read the same tables."""

# The drop-down lists the ComfyUI plugin shows; the values are what it sends back.
OPTIONS = {
    "enhance_types": [{"value": "upscale", "label": "高清放大"}],
    "qualities": [
        {"value": "standard", "label": "标准"},
        {"value": "fine", "label": "精细"},
    ],
    "output_sizes": [
        {"value": 1080, "label": "1080p"},
        {"value": 1440, "label": "2K"},
        {"value": 2160, "label": "4K"},
        {"value": 2880, "label": "5K"},
        {"value": 4320, "label": "8K"},
    ],
}

# Credits per image, by output size (pixels of the short side) and quality.
PRICES = {
    1080: {"standard": 2, "fine": 4},
    1440: {"standard": 3, "fine": 6},
    2160: {"standard": 5, "fine": 10},
    2880: {"standard": 8, "fine": 16},
    4320: {"standard": 12, "fine": 24},
}


def values(kind: str) -> list:
    return [row["value"] for row in OPTIONS[kind]]


def label(kind: str, value) -> str:
    return next(row["label"] for row in OPTIONS[kind] if row["value"] == value)
