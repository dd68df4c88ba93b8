#!/usr/bin/env bash
# benchmarks/check-many.sh [openmpi|mpich...]   (CHECK_MANY_HOSTS=1000)
# The check over 1,000 hosts that do not exist, entered through a stand-in
# for ssh (benchmarks/standin-agent.cpp): each visit takes a fifth of a
# second and answers the pre-flight as a healthy host of its own would, and
# no launcher's daemon can start there; a relay of the pre-flight it runs
# on this machine. For each MPI named (both by default): the seconds of the
# pre-flight's visits, through 32 relays (the goal: 2 s), the seconds until
# the verdict (the goal: five minutes), and whether it says that the hosts
# fail alike. Prints a table. A benchmark, not a test.
set -eu
cd "$(dirname "$0")/.."

count=${CHECK_MANY_HOSTS:-1000}
mpis=("$@")
[ "${#mpis[@]}" -gt 0 ] || mpis=(openmpi mpich)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for ((i = 1; i <= count; i++)); do
  printf 'standin%04d\n' "$i"
done >"$work/hosts"
# The names resolve here, as a cluster's do, to the addresses their visits
# give (the stand-in's @N@): an /etc/hosts of the check's own, in a mount
# namespace of its own. The check runs in a network of its own too, where
# those addresses are this machine's: they answer its ICMP echoes at once,
# as healthy hosts do (where nothing answered, the echoes' wait was a
# second of the pre-flight), and connections to them are refused.
{
  cat /etc/hosts
  for ((i = 1; i <= count; i++)); do
    printf '10.0.%d.%d standin%04d\n' $((i / 250 % 250)) $((i % 250 + 1)) "$i"
  done
} >"$work/etc-hosts"

echo "| MPI | hosts | pre-flight | verdict | the hosts fail alike |"
echo "| --- | --- | --- | --- | --- |"
for mpi in "${mpis[@]}"; do
  scripts/build.sh "$mpi" mpi-hello mpi-hello-pairs standin-agent >&2
  installed="$PWD/build/$mpi/benchmarks/installed"
  cmake --install "build/$mpi" --prefix "$installed" >/dev/null
  # What a healthy host answers: this machine's own visit, its name and its
  # address on eth0 made each host's.
  PYTHONPATH="$installed/libexec/mpi-hello" python3 -c '
import subprocess, sys
from mpi_hello_check.preflight import HOST_REPORT
out = subprocess.run(["sh", "-c", "set -f; " + HOST_REPORT, *sys.argv[1:]],
                     capture_output=True, text=True).stdout
host = open("/proc/sys/kernel/hostname").read().strip()
lines = []
for line in out.splitlines():
    words = line.replace(host, "@HOST@").split()
    if words[0] == "mpi-hello-probe":
        words[3] = "10.0.@N@"
    if words[0] == "mpi-hello-addr" and words[2] != "lo":
        words[4] = "10.0.@N@/16" if words[3] == "inet" else "fd00::@N@/64"
    lines.append(" ".join(words))
print("\n".join(lines))
' "$installed/bin/mpi-hello" "$installed/libexec/mpi-hello/rank-exec" \
    "$installed/bin/mpi-hello-pairs" | sed 's/fd00::\([0-9]*\)\.\([0-9]*\)/fd00::\1:\2/' >"$work/visit"
  start=$EPOCHREALTIME
  # Its progress, each line with the time it came.
  # shellcheck disable=SC2016 # the inner shell's own words
  STANDIN_VISIT="$work/visit" MPIEXEC_TIMEOUT=60 timeout 900 unshare -m -n sh -c \
    'ip link set lo up && ip route add local 10.0.0.0/16 dev lo &&
    mount --bind "$0" /etc/hosts && exec "$@"' "$work/etc-hosts" "$installed/bin/mpi-hello-check" \
    --hostfile "$work/hosts" --agent "$PWD/build/$mpi/benchmarks/standin-agent" --timeout 15 \
    2>&1 >"$work/out" </dev/null | while IFS= read -r line; do
    printf '%s %s\n' "$EPOCHREALTIME" "$line"
  done >"$work/err" || true
  took=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  preflight=$(awk -v a="$start" '/mpi-hello-check: pre-flight: entering/ { b = $1 }
    /mpi-hello-check: pre-flight: [0-9]+ of [0-9]+ hosts passed/ { printf "%.1f", $1 - b; exit }' "$work/err")
  alike=no
  ! grep -q "the hosts fail alike" "$work/out" || alike=yes
  cat "$work/err" "$work/out" >"build/$mpi/benchmarks/check-many.out"
  echo "| $mpi | $count | ${preflight} s | $took s | $alike |"
done
