#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# kill -9 at random moments of download runs, then a rerun, TRIALS times
# each (default 100): a multi-step update killed at any moment (from start
# to the version record) must end, after reruns, with exactly the tree a
# clean update makes; a patch killed while it streams in (entries staged,
# the archive still arriving) must leave the game exactly as it was, and a
# rerun must finish it. Prints the seed of each layer; TOLMO_KILL_SEED=N
# repeats one.
#
#   tests/updater/kill-rerun.sh [TRIALS] [BUILD]     BUILD defaults to build/debug
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
trials="${1:-100}"
build="${2:-$root/build/debug}"
cmake --build "$build" --target tolmo_commands_updater_tests tolmo_invoke >/dev/null
TOLMO_KILL_TRIALS="$trials" "$build/tests/tolmo_commands_updater_tests" \
  --gtest_filter='KillAndRerunTest.*:StreamedRun.AKillWhileStreaming*' --gtest_brief=1
