"""What the bench scripts share: the build, the in-process probe, the stand-in service and
the tables they print."""

import os
import platform
import subprocess
import sys
from datetime import date
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = ROOT / "build"
BENCH = BUILD / "bench" / "pelk-bench"

sys.path.insert(0, str(ROOT / "tests" / "support"))
import service_process  # noqa: E402

# The tests' own service runner, which the benches start the stand-in service with.
ServiceProcess = service_process.ServiceProcess


def build(target="pelk-bench"):
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", target], check=True, stdout=subprocess.DEVNULL)


def probe(*args, home=None):
    """Runs pelk-bench with the arguments; returns its figure lines as {label: [numbers]}."""
    return probe_binary(BENCH, *args, home=home)


def probe_binary(binary, *args, home=None):
    """Runs a bench binary with the arguments; returns its figure lines as {label: [numbers]}."""
    env = dict(os.environ)
    env.setdefault("QT_QPA_PLATFORM", "offscreen")
    if home is not None:
        env["HOME"] = str(home)
        env.pop("XDG_CONFIG_HOME", None)
    done = subprocess.run([binary, *map(str, args)], env=env, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        sys.exit(f"{Path(binary).name} {' '.join(map(str, args))} failed:\n{done.stderr}")
    figures = {}
    for line in done.stdout.splitlines():
        label, *numbers = line.split()
        figures[label] = [float(n) for n in numbers]
    return figures


def machine():
    cores = os.cpu_count()
    return f"{date.today().isoformat()}, {platform.system()} {platform.machine()}, {cores} cores"


def table(header, rows):
    print(f"measured {machine()}")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for row in rows:
        print("| " + " | ".join(str(cell) for cell in row) + " |")


def spread_rows(figures, labels):
    """Rows "label | median | min | max" (ms) for the probe's spread lines."""
    return [(name, *(f"{value:.2f}" for value in figures[label])) for label, name in labels]


def plugin_copy(custom_nodes):
    """A copy of the carried plugin folder in `custom_nodes`, as the desktop program installs it."""
    import shutil

    folder = Path(custom_nodes) / "comfyui-pelk"
    shutil.copytree(ROOT / "plugin" / "comfyui-pelk", folder, ignore=shutil.ignore_patterns("__pycache__"))
    return folder


def configure_plugin(folder, base_url, key, poll_interval_s, max_wait_s=600):
    """Writes the plugin's config.json; the plugin reads it afresh on every run."""
    import json

    config = {"api_key": key, "base_url": base_url, "poll_interval_s": poll_interval_s, "max_wait_s": max_wait_s}
    (Path(folder) / "config.json").write_text(json.dumps(config, indent=2), "utf-8")


def reset_peak_memory():
    """Starts this process's peak resident memory again from its current size (Linux);
    returns that size in MiB."""
    Path("/proc/self/clear_refs").write_text("5")
    return memory_mib("VmRSS")


def memory_mib(field="VmHWM"):
    """A memory figure of this process from /proc/self/status (VmRSS, VmHWM, ...), in MiB."""
    status = Path("/proc/self/status").read_text()
    return int(status.split(field + ":")[1].split()[0]) / 1024
