#!/usr/bin/env bash
# Runs a command with an X display and a session bus: the current ones when
# there are, else a private Xvfb server and a private D-Bus session.
set -euo pipefail
# No accessibility bus in test sessions: GTK skips it with NO_AT_BRIDGE, and
# the web process asks the session bus to start one unless AT_SPI_BUS_ADDRESS
# names a bus (a socket that does not exist: nothing is started).
export NO_AT_BRIDGE=1 AT_SPI_BUS_ADDRESS=unix:path=/nonexistent/tolmo-no-accessibility-bus
if [[ -z ${DBUS_SESSION_BUS_ADDRESS:-} ]]; then
  exec dbus-run-session -- "$0" "$@"
fi
if [[ -n ${DISPLAY:-} ]]; then
  exec "$@"
fi
exec xvfb-run --auto-servernum --server-args="-screen 0 1280x800x24 -nolisten tcp" "$@"
