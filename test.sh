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
total_skipped=0
for preset in "${presets[@]}"; do
  echo
  echo "=== $preset: build"
  if ! scripts/build.sh "$preset"; then
    summary+=("$preset: the build FAILED")
    total_failed=$((total_failed + 1))
    continue
  fi
  echo "=== $preset: tests"
  log="build/$preset/ctest-output.log"
  status=0
  ctest --preset "$preset" 2>&1 | tee "$log" || status=$?
  counts=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\)/\1 \2/p' "$log" | tail -n 1)
  read -r failed all <<<"${counts:-0 0}"
  skipped=$(grep -c '(Skipped)$' "$log" || true)
  if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then
    failed=1 # ctest failed before it could count, or ran nothing
  fi
  passed=$((all - failed - skipped))
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  total_skipped=$((total_skipped + skipped))
  line="$preset: $passed of $all tests passed"
  [ "$skipped" -eq 0 ] || line+=", $skipped skipped (the log says why)"
  [ "$failed" -eq 0 ] || line+=", $failed FAILED (see $log)"
  summary+=("$line")
done

echo
echo "=== summary"
printf '%s\n' "${summary[@]}"
echo "tests: $total_passed passed, $total_failed failed, $total_skipped skipped"
[ "$total_failed" -eq 0 ]
