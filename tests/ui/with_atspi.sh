#!/usr/bin/env bash
# Runs a command the way a screen reader sees the app: under Xvfb, with a session bus of its
# own, the accessibility bus started on it and Qt's bridge to it switched on. Exits 77 (ctest's
# "skipped") when a tool for that is missing.
#   tests/ui/with_atspi.sh build/tests/pelk_ui_tests --gtest_filter=...
set -euo pipefail

launcher=/usr/libexec/at-spi-bus-launcher
if [ -z "${PELK_WITH_ATSPI:-}" ]; then
  for tool in xvfb-run dbus-run-session dbus-send "$launcher"; do
    command -v "$tool" >/dev/null || { echo "with_atspi: no $tool; skipped" >&2; exit 77; }
  done
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1366x768x24" \
    env PELK_WITH_ATSPI=1 QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$0" "$@"
fi

"$launcher" --launch-immediately >/dev/null 2>&1 &
bus=$!
trap 'kill "$bus" 2>/dev/null || true' EXIT
# Qt looks for the accessibility bus once, at start: it must be there before the command runs.
for _ in $(seq 100); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q true && break
  sleep 0.1
done
"$@"
