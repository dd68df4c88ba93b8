#!/usr/bin/env bash
# build.sh PRESET [TARGET...]: configures the build folder of a CMake preset
# the first time and brings it (or just TARGETs) up to date. A build that is
# up to date is left as it is, and says nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${1:?usage: build.sh PRESET [TARGET...] (see CMakePresets.json)}
shift
if [ ! -f "build/$preset/build.ninja" ]; then
  cmake --preset "$preset"
fi
# Every preset generates for Ninja, which reconfigures by itself when a
# CMakeLists.txt has changed; called directly, it costs a few milliseconds.
# --quiet keeps its progress to itself, but not its "no work to do".
ninja -C "build/$preset" --quiet "$@" | { grep -vx 'ninja: no work to do\.' || true; }
