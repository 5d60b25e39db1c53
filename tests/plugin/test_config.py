"""The plugin's loader of config.json, run against a copy of the carried source."""

import importlib
import json
import shutil

import pytest

MISSING = "缺少配置文件 {}：把同目录的 config.example.json 复制一份改名，填入 pelk.ai 账号页生成的接入密钥"
NOT_OBJECT = "config.json 的内容应该是一个 JSON 对象"
NO_KEY = "config.json 里还没有填 api_key：在 pelk.ai 的账号页生成一把"


def load_config_module(import_package, plugin_folder):
    inner = import_package(plugin_folder / "pelk")
    return importlib.import_module(inner.__name__ + ".config")


def config_error(config):
    """The ConfigError that load() raises."""
    with pytest.raises(config.ConfigError) as excinfo:
        config.load()
    return excinfo.value


@pytest.fixture
def config(import_package, plugin_dir):
    return load_config_module(import_package, plugin_dir)


@pytest.fixture
def write(plugin_dir):
    """Write config.json into the copied plugin folder: bytes or text as they are, a dict as JSON."""

    def _write(content):
        path = plugin_dir / "config.json"
        if isinstance(content, bytes):
            path.write_bytes(content)
        elif isinstance(content, str):
            path.write_text(content, encoding="utf-8")
        else:
            path.write_text(json.dumps(content, ensure_ascii=False), encoding="utf-8")

    return _write


def test_config_written_by_the_program_is_accepted(config, write):
    # Exactly what the desktop program writes: four keys, two-space indent, no final line feed.
    write(b'{\n  "api_key": "pk_live_x",\n  "base_url": "https://pelk.ai",\n'
          b'  "poll_interval_s": 2.0,\n  "max_wait_s": 3600\n}')
    assert config.load() == {
        "api_key": "pk_live_x",
        "base_url": "https://pelk.ai",
        "poll_interval_s": 2.0,
        "max_wait_s": 3600.0,
    }


def test_every_load_reads_the_file_afresh(config, write):
    write({"api_key": "pk_old"})
    assert config.load()["api_key"] == "pk_old"
    write({"api_key": "pk_new"})
    assert config.load()["api_key"] == "pk_new"


@pytest.mark.parametrize("make", ["absent", "directory"])
def test_missing_config_file(config, plugin_dir, make):
    if make == "directory":
        (plugin_dir / "config.json").mkdir()
    error = config_error(config)
    # The path it looked at, so a user with several ComfyUI folders knows which one.
    assert str(error) == MISSING.format(plugin_dir / "config.json")
    assert isinstance(error, RuntimeError)


@pytest.mark.parametrize("text", ["", "{", "{'api_key': 'pk_x'}", '{"api_key": "pk_x",}'])
def test_invalid_json_names_the_parser_error(config, write, text):
    write(text)
    error = config_error(config)
    assert isinstance(error.__cause__, json.JSONDecodeError)
    assert str(error) == f"config.json 不是合法的 JSON：{error.__cause__}"


@pytest.mark.parametrize("text", ["[]", '["pk_x"]', '"pk_x"', "42", "null"])
def test_top_level_must_be_an_object(config, write, text):
    write(text)
    assert str(config_error(config)) == NOT_OBJECT


def test_unchanged_example_file_counts_as_no_key(config, plugin_dir):
    shutil.copyfile(plugin_dir / "config.example.json", plugin_dir / "config.json")
    assert str(config_error(config)) == NO_KEY


@pytest.mark.parametrize(
    "settings",
    [
        {},
        {"api_key": None},
        {"api_key": ""},
        {"api_key": " \t\n "},
        {"api_key": False},
        {"api_key": 0},
        {"api_key": "  <粘贴密钥>"},
    ],
    ids=["missing", "null", "empty", "white-space", "false", "zero", "placeholder-after-spaces"],
)
def test_key_not_filled_in(config, write, settings):
    write({"base_url": "https://pelk.ai", **settings})
    assert str(config_error(config)) == NO_KEY


@pytest.mark.parametrize(
    ("value", "expected"),
    [(" \tpk_live_x \n", "pk_live_x"), ("pk<x", "pk<x"), (12345, "12345")],
    ids=["trimmed", "less-than-inside", "number"],
)
def test_key_is_taken_as_text(config, write, value, expected):
    write({"api_key": value})
    assert config.load()["api_key"] == expected


@pytest.mark.parametrize(
    ("settings", "expected"),
    [
        ({"base_url": "http://127.0.0.1:8080"}, "http://127.0.0.1:8080"),
        ({"base_url": "https://staging.pelk.ai/"}, "https://staging.pelk.ai"),
        ({"base_url": "https://staging.pelk.ai/api///"}, "https://staging.pelk.ai/api"),
        ({}, "https://pelk.ai"),
        ({"base_url": None}, "https://pelk.ai"),
        ({"base_url": ""}, "https://pelk.ai"),
    ],
    ids=["as-given", "one-slash", "several-slashes", "missing", "null", "empty"],
)
def test_base_url(config, write, settings, expected):
    write({"api_key": "pk_x", **settings})
    assert config.load()["base_url"] == expected


@pytest.mark.parametrize(
    ("settings", "poll", "wait"),
    [
        ({}, 2.0, 3600.0),
        ({"poll_interval_s": 0, "max_wait_s": 0}, 2.0, 3600.0),
        ({"poll_interval_s": None, "max_wait_s": None}, 2.0, 3600.0),
        ({"poll_interval_s": "", "max_wait_s": ""}, 2.0, 3600.0),
        ({"poll_interval_s": 0.5, "max_wait_s": 90}, 0.5, 90.0),
        ({"poll_interval_s": False, "max_wait_s": False}, 2.0, 3600.0),
    ],
    ids=["missing", "zero", "null", "empty-text", "numbers", "false"],
)
def test_timing_values_are_floats_with_defaults(config, write, settings, poll, wait):
    write({"api_key": "pk_x", **settings})
    loaded = config.load()
    assert (loaded["poll_interval_s"], loaded["max_wait_s"]) == (poll, wait)
    assert type(loaded["poll_interval_s"]) is float and type(loaded["max_wait_s"]) is float


WANTED = {"poll_interval_s": "大于 0 的秒数", "max_wait_s": "不少于 5 的秒数"}


@pytest.mark.parametrize("field", ["poll_interval_s", "max_wait_s"])
@pytest.mark.parametrize(
    "text, shown",
    [('"fast"', '"fast"'), ('"1.5"', '"1.5"'), ("-1", "-1"), ("NaN", "NaN"), ("Infinity", "Infinity"),
     ("1e400", "Infinity"), ("1" + "0" * 400, "1" + "0" * 400), ("true", "true"), ("[2]", "[2]")],
    ids=["text", "numeric-text", "negative", "nan", "infinite", "overflowing", "huge-integer", "true", "list"],
)
def test_a_time_setting_that_is_not_a_finite_positive_number_is_refused_naming_the_key(
    config, write, field, text, shown
):
    write(f'{{"api_key": "pk_x", "{field}": {text}}}')
    assert str(config_error(config)) == f"config.json 里的 {field} 应该是{WANTED[field]}，现在是 {shown}"


@pytest.mark.parametrize("wait, accepted", [(0.001, False), (4.99, False), (5, True), (5.5, True)])
def test_a_wait_too_short_for_any_task_to_finish_is_refused_before_anything_is_sent(
    config, write, wait, accepted
):
    # A run allowed 1 ms submits, pays and gives up at once.
    write({"api_key": "pk_x", "max_wait_s": wait})
    if accepted:
        assert config.load()["max_wait_s"] == wait
    else:
        assert str(config_error(config)) == f"config.json 里的 max_wait_s 应该是不少于 5 的秒数，现在是 {wait}"


@pytest.mark.parametrize("key, encoding", [("pk_密钥", "gbk"), ("pk_çà", "latin-1"), ("pk_密钥", "utf-16")])
def test_a_file_in_another_encoding_asks_for_utf8_naming_the_path(config, write, plugin_dir, key, encoding):
    write(f'{{"api_key": "{key}"}}'.encode(encoding))
    assert str(config_error(config)) == f"config.json 不是 UTF-8 编码，请用 UTF-8 重新保存：{plugin_dir / 'config.json'}"


def test_a_byte_order_mark_is_not_part_of_the_file(config, write):
    # What Notepad on Windows writes when told to save as UTF-8.
    write(b"\xef\xbb\xbf" + '{"api_key": "pk_记事本"}'.encode("utf-8"))
    assert config.load()["api_key"] == "pk_记事本"


def test_plugin_folder_behind_a_symlink_reads_the_target(import_package, plugin_dir, tmp_path):
    # Only the link sits in custom_nodes; the real folder lives elsewhere.
    real = tmp_path / "checkout" / "comfyui-pelk"
    real.parent.mkdir()
    plugin_dir.rename(real)
    plugin_dir.symlink_to(real, target_is_directory=True)
    (real / "config.json").write_text('{"api_key": "pk_linked"}', encoding="utf-8")

    config = load_config_module(import_package, plugin_dir)

    assert config.ROOT == real.resolve()
    assert config.CONFIG_PATH == real.resolve() / "config.json"
    assert config.load()["api_key"] == "pk_linked"
