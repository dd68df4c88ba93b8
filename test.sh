#!/usr/bin/env bash
# ./test.sh [PRESET... | packages]
# Sets up what is missing, builds the program once for each MPI (Open MPI and
# MPICH, each also with AddressSanitizer) in its own folder under build/, runs
# the whole test suite under each with that MPI's own launcher, then makes
# the Debian packages of both MPIs and installs them in a fresh root of this
# release (packages), and ends with a summary. Fails if any test fails.
set -euo pipefail
cd "$(dirname "$0")"

presets=("$@")
[ "${#presets[@]}" -gt 0 ] || presets=(openmpi mpich openmpi-asan mpich-asan packages)

scripts/install-packages.sh --tests openmpi mpich

summary=()
total_passed=0
total_failed=0
total_skipped=0
# check_packages: makes both packages and checks them in a fresh root, with
# its log in build/packages-check.log; sets passed, failed and skipped.
check_packages() {
  local log=build/packages-check.log status=0 debs
  echo
  echo "=== packages: make, install in a fresh root, switch, remove"
  mkdir -p build
  if debs=$(scripts/make-packages.sh openmpi mpich 2>"$log"); then
    # shellcheck disable=SC2086 # one path a line, without spaces
    tests/check-packages.sh $debs 2>&1 | tee -a "$log" || status=$?
  else
    status=1
    cat "$log"
  fi
  passed=$(grep -c '^ok: ' "$log" || true)
  failed=$(grep -c '^FAIL: ' "$log" || true)
  [ "$status" -eq 0 ] || [ "$failed" -ne 0 ] || failed=1
  skipped=0
  line="packages: $passed of $((passed + failed)) checks passed"
  [ "$failed" -eq 0 ] || line+=", $failed FAILED (see $log)"
}

# took SINCE: how long since SINCE (in $SECONDS), as " (M min S s)".
took() {
  local seconds=$((SECONDS - $1))
  printf ' (%d min %02d s)' $((seconds / 60)) $((seconds % 60))
}

for preset in "${presets[@]}"; do
  began=$SECONDS
  if [ "$preset" = packages ]; then
    check_packages
    summary+=("$line$(took "$began")")
    total_passed=$((total_passed + passed))
    total_failed=$((total_failed + failed))
    continue
  fi
  echo
  echo "=== $preset: build"
  if ! scripts/build.sh "$preset"; then
    summary+=("$preset: the build FAILED$(took "$began")")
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
  summary+=("$line$(took "$began")")
done

echo
echo "=== summary"
printf '%s\n' "${summary[@]}"
echo "tests: $total_passed passed, $total_failed failed, $total_skipped skipped$(took 0)"
[ "$total_failed" -eq 0 ]
