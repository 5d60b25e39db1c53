"""Running the upscale node in tests: input batches, result images, and whole runs scripted
on a local server."""

import io
import json
import threading
import urllib.parse
from pathlib import Path

import torch
from PIL import Image
from waiting import wait_for


def batch(count, height=30, width=40, channels=3):
    return torch.rand(count, height, width, channels, generator=torch.Generator().manual_seed(count))


def png(width, height, colour=(10, 120, 240), mode="RGB"):
    buffer = io.BytesIO()
    Image.new(mode, (width, height), colour).save(buffer, "PNG")
    return buffer.getvalue()


def node_run(pelk, image, output_size="1080p", return_image=True, quality="标准"):
    """Runs PelkUpscale on one batch as ComfyUI calls it (every input a list, the node id
    "7" among them); returns what it returned."""
    return pelk.nodes.PelkUpscale().upscale([image], ["高清放大"], [quality], [output_size], [return_image], ["7"])


def upscale(pelk, image, output_size="1080p", return_image=True, quality="标准"):
    """Runs PelkUpscale on one batch; returns its outputs (image, saved_paths), after
    checking that the node shows the saved paths and previews each saved file."""
    returned = node_run(pelk, image, output_size, return_image, quality)
    (image,), (saved,) = returned["result"]
    (text,) = returned["ui"]["text"]
    assert text.endswith(saved)
    previews = [{"filename": Path(line).name, "subfolder": "pelk", "type": "output"}
                for line in saved.split("\n") if line]
    assert returned["ui"]["images"] == previews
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


def cancels_sent():
    """Waits for what a stop left to the background to end: a submission's answer read on
    its worker, and the cancels answered or given up."""
    wait_for(lambda: not any(thread.name in ("pelk-submit", "pelk-cancel") for thread in threading.enumerate()),
             "the stop's submission and cancels to end")


def journal_folder(comfy_ui):
    return comfy_ui.user / "pelk" / "journal"


def entries(comfy_ui):
    """The journal's entries by work hash, as they are on disk."""
    return {path.stem: json.loads(path.read_text("utf-8")) for path in journal_folder(comfy_ui).glob("*.json")
            if not path.name.startswith("service-")}
