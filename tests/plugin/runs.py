"""Running the upscale node in tests: input batches, result images, and whole runs scripted
on a local server."""

import io
import urllib.parse

import torch
from PIL import Image


def batch(count, height=30, width=40, channels=3):
    return torch.rand(count, height, width, channels, generator=torch.Generator().manual_seed(count))


def png(width, height, colour=(10, 120, 240), mode="RGB"):
    buffer = io.BytesIO()
    Image.new(mode, (width, height), colour).save(buffer, "PNG")
    return buffer.getvalue()


def upscale(pelk, image, output_size="1080p", return_image=True, quality="标准"):
    """Runs PelkUpscale as ComfyUI calls it; returns its outputs (image, saved_paths), after
    checking that the saved paths are also what the node shows."""
    returned = pelk.nodes.PelkUpscale().upscale(image, "高清放大", quality, output_size, return_image)
    image, saved = returned["result"]
    assert returned["ui"] == {"text": [saved]}
    return image, saved


def task_path(task_id):
    return "/api/comfy/tasks/" + urllib.parse.quote(task_id, safe="")


def scripted_run(server, tasks, files):
    """Scripts a whole run on `server`: the handshake, the submission of `tasks`, which have
    already ended at the first query, and the downloads of `files` (url -> bytes)."""
    server.answer("GET", "/api/comfy/me", body={"balance": 50, "options": {}})
    items = [{"id": task["id"], "status": "pending"} for task in tasks]
    server.answer("POST", "/api/comfy/tasks", body={"items": items})
    for task in tasks:
        server.answer("GET", task_path(task["id"]), body={"task": task})
    for url, data in files.items():
        server.answer("GET", url, body=data, headers={"Content-Type": "image/png"})


def done(task_id, *outputs):
    return {"id": task_id, "status": "done", "outputs": [{"url": url, "name": name} for url, name in outputs]}
