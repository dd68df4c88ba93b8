#!/usr/bin/env bash
# check-verdict.sh CASE CHECK [OTHER_MPICXX SOURCE]
# The installed check command, run as a user would on the first of three test
# hosts (over a hostfile of all three, entered with the suite's stand-in for
# ssh), or in a Slurm allocation of the suite's cluster, must give the right
# verdict, and name the fault:
#   healthy          every step passes, exit 0, a JUnit report that says so
#                    (with --all-pairs; the link-down case runs the ring);
#   slurm            the same in an allocation of two Slurm nodes;
#   loopback-name    one host's name resolves to 127.0.1.1 on that host (a
#                    warning, and the groups show whether the MPI minds);
#   no-entry         one host cannot be entered;
#   link-down        one host's link is down;
#   program-missing  the program is not on one host;
#   foreign-mpi      the program is built with the other MPI (OTHER_MPICXX,
#                    from SOURCE), so that every rank is alone.

. "$(dirname "$0")/lib/group.sh"
. "$(dirname "$0")/lib/hosts.sh"
. "$(dirname "$0")/lib/slurm.sh"

case=$1 check=$2
junit="$SCRATCH/report.xml"
options=(--junit "$junit" --timeout 10)

if [ "$case" = slurm ]; then
  use_slurm_cluster
  launcher=("${ON_FIRST_HOST[@]}" salloc --quiet --nodes=2 --time=2 "$check" "${options[@]}")
else
  hosts_up 3
  printf '%s\n' "${HOST_NAMES[@]}" >"$SCRATCH/hosts"
  options+=(--hostfile "$SCRATCH/hosts" --agent "$ENTER_HOST" --iface eth0)
  launcher=("${ON_FIRST_HOST[@]}" "$check" "${options[@]}")
fi
broken=${HOST_NAMES[1]}
state="$HOSTS_STATE/$broken"

# What the verdict must name, as extended regular expressions, one a line of
# the check's output.
expect=()
case "$case" in
healthy)
  launcher+=(--all-pairs)
  expect=("^${HOST_NAMES[0]} -> ${HOST_NAMES[2]} +pass")
  ;;
slurm) ;;
loopback-name)
  { echo "127.0.1.1 $broken" && cat "$TEST_HOSTS_FILE"; } >"$state/hosts"
  expect=("$broken: its own name, $broken, resolves there to 127\.0\.1\.1, a loopback address"
    "^pre-flight $broken +warn")
  ;;
no-entry)
  remove_namespace "$broken"
  expect=("$broken: cannot be reached" "^pre-flight $broken +FAIL")
  ;;
link-down)
  ip -n "$broken" link set eth0 down
  expect=("^all 3 hosts +FAIL" "^${HOST_NAMES[0]} -> $broken +FAIL" "^$broken -> ${HOST_NAMES[2]} +FAIL"
    "^${HOST_NAMES[2]} -> ${HOST_NAMES[0]} +pass"
    "every group that failed has $broken in it, and no group that passed has")
  ;;
program-missing)
  dirname "$check" >"$state/hidden"
  expect=("$broken: .*mpi-hello is not there" "^pre-flight $broken +FAIL")
  ;;
foreign-mpi)
  other_mpicxx=$3 source=$4
  command -v "$other_mpicxx" >/dev/null ||
    cannot_run "$other_mpicxx, the other MPI's compiler, is missing (./test.sh installs both MPIs)"
  # Beside the check, where every host finds it.
  foreign="$(dirname "$check")/mpi-hello-foreign"
  at_exit "rm -f '$foreign'"
  "$other_mpicxx" -std=c++17 -O2 -o "$foreign" "$source"
  launcher+=(--program "$foreign")
  expect=("the ranks each report a group of 1 \([123] of 3 printed \"There are 1 processes\""
    "^all 3 hosts +FAIL")
  ;;
*)
  echo "usage: check-verdict.sh healthy|slurm|loopback-name|no-entry|link-down|program-missing|foreign-mpi CHECK [OTHER_MPICXX SOURCE]" >&2
  exit 2
  ;;
esac

out="$SCRATCH/check"
mkdir "$out"
# The check bounds each of its groups; the whole is bounded by the test's
# own limit.
ALLOW_TIME_LIMIT=1
# What it keeps of a failed run goes to the scratch folder.
run_launcher "$out" env TMPDIR="$SCRATCH" "${launcher[@]}"
sed 's/^/  | /' "$out/launcher.stdout"

if [ "$case" = healthy ] || [ "$case" = slurm ]; then
  expect_status 0 "$out"
  if grep -vE '^(step .*|.* pass +[0-9.]+|verdict: PASS.*|)$' "$out/launcher.stdout"; then
    fail "the verdict has lines other than passed steps"
  fi
  steps=7 # three hosts: three pre-flight checks, the whole group, three pairs
  [ "$case" = healthy ] || steps=4 # two nodes: srun's check, the group, two pairs
  if [ "$(grep -cE ' pass +[0-9.]+$' "$out/launcher.stdout")" -ne "$steps" ]; then
    fail "not every step of the plan passed"
  fi
  grep -q '<testsuite name="mpi-hello-check" tests="[0-9]*" failures="0" skipped="0"' "$junit" ||
    fail "the JUnit report does not say that every step passed: $(cat "$junit" 2>/dev/null)"
  for pattern in "${expect[@]}"; do
    grep -qE -- "$pattern" "$out/launcher.stdout" || fail "the verdict does not say: $pattern"
  done
elif [ "$case" = loopback-name ]; then
  # A warning: the groups show whether this MPI takes the name's address;
  # the verdict holds either way, and the exit status follows it.
  for pattern in "${expect[@]}"; do
    grep -qE -- "$pattern" "$out/launcher.stdout" || fail "the verdict does not say: $pattern"
  done
  if grep -q '^verdict: PASS.*1 warning' "$out/launcher.stdout"; then
    expect_status 0 "$out"
  else
    grep -q '^verdict: FAIL' "$out/launcher.stdout" || fail "the verdict is neither a PASS with a warning nor a FAIL"
    [ "$LAUNCH_STATUS" -eq 1 ] || fail "the check exited with $LAUNCH_STATUS, not 1, on a FAIL"
  fi
else
  [ "$LAUNCH_STATUS" -eq 1 ] || fail "the check exited with $LAUNCH_STATUS, not 1, on a fault"
  grep -q '^verdict: FAIL' "$out/launcher.stdout" || fail "the verdict is not FAIL"
  for pattern in "${expect[@]}"; do
    grep -qE -- "$pattern" "$out/launcher.stdout" || fail "the verdict does not say: $pattern"
  done
  grep -q '<failure message=' "$junit" || fail "the JUnit report names no failure"
fi
expect_bytes "the check's own standard error, past its progress lines" \
  <(grep -vE '^(mpi-hello-check: |\[[0-9]+/[0-9]+\] |      )' "$out/launcher.stderr") ""

finish
