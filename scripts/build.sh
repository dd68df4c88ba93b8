#!/usr/bin/env bash
# build.sh PRESET: configures the build folder of a CMake preset the first time
# and brings it up to date; a build that is up to date is left as it is.
set -eu
cd "$(dirname "$0")/.."

preset=${1:?usage: build.sh PRESET (see CMakePresets.json)}
if [ ! -f "build/$preset/CMakeCache.txt" ]; then
  cmake --preset "$preset"
fi
# Reconfigures by itself when a CMakeLists.txt has changed.
cmake --build --preset "$preset"
