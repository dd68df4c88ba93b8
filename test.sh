#!/usr/bin/env bash
# ./test.sh [PRESET...]
# Sets up what is missing, builds the program once for each MPI (Open MPI and
# MPICH, each also with AddressSanitizer) in its own folder under build/, runs
# the whole test suite under each with that MPI's own launcher, and ends with
# a summary. Fails if any test fails under any of them.
set -euo pipefail
cd "$(dirname "$0")"

presets=("$@")
[ "${#presets[@]}" -gt 0 ] || presets=(openmpi mpich openmpi-asan mpich-asan)

scripts/install-packages.sh --tests openmpi mpich

summary=()
total_passed=0
total_failed=0
for preset in "${presets[@]}"; do
  echo
  echo "=== $preset: build"
  log="build/$preset/ctest-output.log"
  if ! scripts/build.sh "$preset"; then
    summary+=("$preset: the build failed")
    total_failed=$((total_failed + 1))
    continue
  fi
  echo "=== $preset: tests"
  status=0
  ctest --preset "$preset" 2>&1 | tee "$log" || status=$?
  counts=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\)/\1 \2/p' "$log" | tail -n 1)
  read -r failed all <<<"${counts:-0 0}"
  if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then
    failed=1 # ctest failed before it could count, or ran nothing
  fi
  total_passed=$((total_passed + all - failed))
  total_failed=$((total_failed + failed))
  if [ "$status" -eq 0 ]; then
    summary+=("$preset: all $all tests passed")
  else
    summary+=("$preset: $failed of $all tests FAILED (see $log)")
  fi
done

echo
echo "=== summary"
printf '%s\n' "${summary[@]}"
echo "tests: $total_passed passed, $total_failed failed"
[ "$total_failed" -eq 0 ]
