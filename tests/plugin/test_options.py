"""The drop-down lists: built-in defaults, the cache of the last handshake, and labels."""

import json
import os
import shutil
import tempfile
import threading
from pathlib import Path
from types import SimpleNamespace

import folder_paths
import pytest

CACHED = {
    "enhance_types": [{"value": "upscale", "label": "高清放大"}, {"value": "denoise", "label": "去噪"}],
    "qualities": [{"value": "standard", "label": "标准"}],
    "output_sizes": [{"value": 2160, "label": "4K"}, {"value": 8640, "label": "16K"}],
}


@pytest.fixture
def options(pelk):
    return pelk.options


@pytest.fixture
def cache(options):
    """Writes the cache file: bytes as they are, anything else as JSON."""

    def _write(content):
        data = content if isinstance(content, bytes) else json.dumps(content, ensure_ascii=False).encode()
        options.cache_path().parent.mkdir(parents=True, exist_ok=True)
        options.cache_path().write_bytes(data)

    return _write


def test_retired_labels_outlive_a_reinstalled_plugin_folder(import_package, plugin_src, plugin_dir, comfy_ui):
    first = import_package(plugin_dir).pelk.options
    first.save({"output_sizes": [{"value": 8640, "label": "16K"}]})
    first.save({"output_sizes": [{"value": 2160, "label": "4K"}]})

    # The desktop program replaces the plugin folder with a fresh copy.
    shutil.rmtree(plugin_dir)
    shutil.copytree(plugin_src, plugin_dir, ignore=shutil.ignore_patterns("__pycache__", "config.json",
                                                                           ".options-cache.json"))
    again = import_package(plugin_dir).pelk.options

    assert again.cache_path() == comfy_ui.user / "pelk" / "options-cache.json"
    assert again.value_of("output_sizes", "16K") == 8640


def test_the_cache_an_earlier_version_kept_in_the_plugin_folder_is_carried_over(options, plugin_dir):
    earlier = {"output_sizes": [{"value": 8640, "label": "16K"}],
               "retired": {"qualities": [{"value": "draft", "label": "草稿"}]}}
    (plugin_dir / ".options-cache.json").write_text(json.dumps(earlier), encoding="utf-8")

    assert options.labels("output_sizes") == ["16K"]  # read while the user folder has none
    options.save({"output_sizes": [{"value": 2160, "label": "4K"}]})
    (plugin_dir / ".options-cache.json").unlink()

    assert options.value_of("output_sizes", "16K") == 8640
    assert options.value_of("qualities", "草稿") == "draft"


def test_a_comfyui_without_a_user_folder_keeps_the_cache_in_the_plugin_folder(options, plugin_dir, monkeypatch):
    monkeypatch.setattr(folder_paths, "user_directory", None)

    options.save(CACHED)

    assert options.cache_path() == plugin_dir.resolve() / ".options-cache.json"
    assert options.labels("output_sizes") == ["4K", "16K"]


@pytest.mark.parametrize(
    "content",
    [None, b"{\"qualities\": [", "标准".encode("gbk"), b"[1, 2]", b"null"],
    ids=["absent", "not-json", "not-utf8", "array", "null"],
)
def test_an_unusable_cache_yields_the_defaults(options, cache, content):
    if content is not None:
        cache(content)

    assert options.load() == options.DEFAULTS
    assert options.labels("output_sizes") == ["1080p", "2K", "4K", "5K", "8K"]
    assert options.value_of("output_sizes", "4K") == 2160


@pytest.mark.parametrize(
    "qualities",
    [
        [],
        [{"value": "fine"}],
        [{"value": "fine", "label": "精细"}, "standard"],
        {"value": "fine", "label": "精细"},
        None,
    ],
    ids=["empty", "row-without-label", "row-not-object", "not-a-list", "null"],
)
def test_a_broken_kind_falls_back_alone(options, cache, qualities):
    cache({**CACHED, "qualities": qualities})

    lists = options.load()

    assert lists["qualities"] == options.DEFAULTS["qualities"]
    assert lists["enhance_types"] == CACHED["enhance_types"]
    assert lists["output_sizes"] == CACHED["output_sizes"]


def test_labels_and_values_follow_the_saved_lists(options):
    options.save({**CACHED, "qualities": [{"value": 1, "label": 2}]})

    assert options.labels("output_sizes") == ["4K", "16K"]
    assert options.value_of("output_sizes", "16K") == 8640
    assert options.labels("qualities") == ["2"]  # labels are shown as text
    assert options.value_of("qualities", "2") == 1
    with pytest.raises(ValueError) as caught:
        options.value_of("output_sizes", "12K")  # in no list, ever
    assert str(caught.value) == "选项「12K」已经不在可选范围内，请在 ComfyUI 里按 R 刷新节点后重选"


def test_labels_of_earlier_lists_keep_their_values_for_saved_workflows(options):
    # A workflow saved under the first list, run after the service relabelled 4K and
    # dropped 5K, then after it changed its lists once more.
    options.save({"output_sizes": [{"value": 2160, "label": "4K"}, {"value": 2880, "label": "5K"}]})
    options.save({"output_sizes": [{"value": 2160, "label": "2160p"}, {"value": 4320, "label": "8K"}]})
    options.save({"output_sizes": [{"value": 2160, "label": "2160p"}, {"value": 1080, "label": "1080p"}]})

    assert options.labels("output_sizes") == ["2160p", "1080p"]
    looked_up = {label: options.value_of("output_sizes", label) for label in ["4K", "5K", "8K", "2160p"]}
    assert looked_up == {"4K": 2160, "5K": 2880, "8K": 4320, "2160p": 2160}
    assert options.known("output_sizes", "4K") and not options.known("output_sizes", "12K")
    # A label the service brings back is current again, not retired.
    options.save({"output_sizes": [{"value": 2880, "label": "4K"}]})
    assert options.value_of("output_sizes", "4K") == 2880


def test_the_first_row_with_the_label_wins(options):
    options.save({"output_sizes": [{"value": 2160, "label": "4K"}, {"value": 4096, "label": "4K"}]})

    assert options.value_of("output_sizes", "4K") == 2160


def test_save_writes_readable_utf8_with_two_space_indent(options):
    options.save(CACHED)

    text = options.cache_path().read_text(encoding="utf-8")
    assert text == json.dumps(CACHED, ensure_ascii=False, indent=2)
    assert "高清放大" in text


def test_a_failed_save_is_ignored_and_the_defaults_stay(options):
    options.cache_path().mkdir(parents=True)  # a folder where the file should go: the write fails

    options.save(CACHED)

    assert options.load() == options.DEFAULTS


def test_load_returns_copies_that_leave_the_defaults_intact(options):
    options.load()["qualities"].clear()

    assert options.labels("qualities") == ["标准", "精细"]


def test_a_label_utf8_cannot_hold_is_dropped_and_the_rest_kept(options):
    qualities = [{"value": "fine", "label": "精\ud800细"}, {"value": "standard", "label": "标准"}]
    options.save({**CACHED, "qualities": qualities, "extra\udc00": []})

    saved = json.loads(options.cache_path().read_text(encoding="utf-8"))
    assert saved == {**CACHED, "qualities": [{"value": "standard", "label": "标准"}]}


def test_a_listing_never_reads_a_cache_half_written(options):
    # Large enough that writing it takes many system calls.
    big = {**CACHED, "output_sizes": [{"value": size, "label": f"{size}p"} for size in range(1, 1_000)]}
    options.save(big)
    stop = threading.Event()
    seen = []

    def list_the_nodes():
        while not stop.is_set():
            seen.append(len(options.labels("output_sizes")))

    reader = threading.Thread(target=list_the_nodes)
    reader.start()
    for _ in range(20):
        options.save(big)
    stop.set()
    reader.join()

    # A torn file would read as broken and give the five default sizes.
    assert seen and set(seen) == {999}
    assert [path.name for path in options.cache_path().parent.iterdir() if path.name != "options-cache.json"] == []


def test_a_folder_that_refuses_new_files_ends_the_save_at_once_and_keeps_the_cache(options, pelk, monkeypatch):
    options.save(CACHED)
    before = options.cache_path().read_bytes()
    folder = options.cache_path().parent
    refused = []
    real_open = os.open

    def refusing_new_files(path, flags, *args, **kwargs):
        if flags & os.O_CREAT and Path(path).parent == folder:
            refused.append(path)
            raise PermissionError(13, "Access is denied", str(path))
        return real_open(path, flags, *args, **kwargs)

    monkeypatch.setattr(pelk.system, "WINDOWS", True)
    monkeypatch.setattr(os, "open", refusing_new_files)
    # tempfile on Windows takes this refusal for a name that is taken, and tries another.
    monkeypatch.setattr(tempfile, "_os", SimpleNamespace(**{**vars(os), "name": "nt"}))

    options.save({"output_sizes": [{"value": 1, "label": "1p"}]})

    assert 0 < len(refused) <= pelk.system.TEMPORARY_TRIES
    assert options.cache_path().read_bytes() == before
