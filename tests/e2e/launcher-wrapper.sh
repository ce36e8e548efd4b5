#!/usr/bin/env bash
# Started by WebKitWebDriver in place of the launcher: runs it and records
# its exit status, which the driver itself never reports.
"$TOLMO_LAUNCHER" "$@"
status=$?
echo "$status" > "$TOLMO_EXIT_FILE"
exit "$status"
