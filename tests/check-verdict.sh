#!/usr/bin/env bash
# check-verdict.sh CASE HOSTS CHECK [OTHER_MPICXX SOURCE]
# The installed check command, run as a user would on one of the test hosts
# (over a hostfile of HOSTS test hosts that share no memory, entered with the
# suite's stand-in for ssh), or in a Slurm allocation of the suite's cluster,
# must give the right verdict, and name the fault:
#   healthy           four hosts, the check started on the second host of the
#                     file: every step passes (or warns of MPICH 4.0's hang in
#                     leaving), the probe proves all 12 directed links, exit
#                     0, a JUnit report that says so, every group placed where
#                     its step says, and a kept command that repeats its
#                     group;
#   healthy-login     five hosts (so that one rests each round of the probe),
#                     the check started on a sixth outside the group (a login
#                     node);
#   ring              three hosts, --ring: the ring of the program's pairs;
#   with-group        four hosts, --probe-with-group: the probe started
#                     before the whole group had ended, and every step
#                     passes;
#   quick             five hosts, given as a hostlist (--hosts), --quick: one
#                     round of the probe, each host of the first half with
#                     one of the second, both ways, and the last with the
#                     first;
#   slurm             an allocation of two Slurm nodes;
#   slurm-job         the example job (examples/mpi-hello-check.sbatch) on
#                     two Slurm nodes: a PASS, both reports, and an empty
#                     list of nodes to exclude;
#   loopback-name     one host's name resolves to 127.0.1.1 on that host (a
#                     warning, and the groups show whether the MPI minds);
#   no-entry          one host cannot be entered;
#   link-down         one host's link is down: its pre-flight's connection
#                     test keeps it out of the groups, which pass without it;
#   dead-switch       six hosts, the last three of which reach no one (a
#                     switch that died with their links up; they can still
#                     be entered): the three kept out and named together, and
#                     the other three pass;
#   switch-apart      six hosts and a login node, where the check runs; the
#                     last two reach each other and the login node, and no
#                     other host (a switch cut off from the others): the
#                     pre-flight's test between the hosts keeps both out,
#                     each proven in a group of two with a host that could
#                     not reach it;
#   flapping-link     four hosts, the second of which loses its link for
#                     three seconds once the probe runs there: named for it;
#   probe-killed      the probe's ranks on the second host are killed with
#                     SIGKILL as they send their first greeting (KILLED_PROBE
#                     stands in for the probe there), as the kernel's
#                     out-of-memory killer kills mid-run: that host is named
#                     for it, and the probe starts again without it and
#                     passes;
#   program-missing   the program is not on one host;
#   probe-missing     the pair probe is not on one host: the program's pairs
#                     stand in for it there, and the verdict is a PASS that
#                     says so;
#   foreign-mpi       the program is built with the other MPI (OTHER_MPICXX,
#                     from SOURCE), so that every rank is alone;
#   wrong-program     the last host's program (built from SOURCE) sends another
#                     greeting, which only groups where it is rank 0 show;
#   inbound-firewall  the third host drops new TCP connections into it: its
#                     pre-flight's connection test keeps it out of the whole
#                     group and the probe, it is tried apart, and
#                     --good-hosts leaves it out;
#   slow-host         the second host sends at 1 Mbit/s (a token bucket): the
#                     speed step names it, and the verdict is a PASS with a
#                     warning;
#   once-in-two       three hosts and a login node, where the check runs:
#                     the second host drops new TCP connections into it
#                     from the first until the probe starts there: the
#                     whole group fails, the probe passes, and the group run
#                     once more passes, a PASS that says it failed once in
#                     two;
#   silent-host       six hosts and a login node, where the check runs; the
#                     third host drops new TCP connections into it from
#                     the hosts of the group: the pre-flight's test between
#                     the hosts keeps it out, and its group of two with a
#                     host that could not reach it proves it;
#   one-link          the last host drops new TCP connections from the third
#                     only: only that directed link fails;
#   launcher-firewall the first host, where the check runs, drops new TCP
#                     connections into it: no launcher daemon can connect
#                     back to it, and that host is named, not the others;
#   iface-nowhere     --iface names an interface that no host has: exit 2
#                     once the pre-flight has seen theirs, the same under both
#                     MPIs, and nothing left running;
#   option-name       the hostfile names a "host" that is an ssh option: exit
#                     2 before anything runs;
#   shared-address    every host has a bridge with the same address, as
#                     docker0 gives each: a warning that names the address,
#                     and, with the traffic kept to eth0 (--iface), a PASS;
#   shared-address-cure the same without --iface: where the groups fail,
#                     the whole group kept to eth0 passes, which proves the
#                     cure;
#   small-shm         the second host's /dev/shm holds 2 MiB: that host is
#                     named for it, whether the MPI fails there (MPICH 4.0),
#                     says so and goes on (Open MPI) or does not mind;
#   large-packets     the second host drops every packet longer than 9000
#                     bytes, into it and out of it: its links carry small
#                     messages and lose large ones, a FAIL that names it;
#   mtu-black-hole    the second host drops every packet longer than 1400
#                     bytes, into it and out of it, on an MTU of 1500, and
#                     the check's host sends its echoes through a ping
#                     socket: the pre-flight names the black hole by size and
#                     keeps the host out of every group;
#   lost-packets      six hosts, the second of which drops a tenth of the
#                     packets into it, at random: named for it, a warning
#                     (whether a link or a group fails as well is chance);
#   lossy-sending     six hosts, the second of which loses a tenth of the
#                     frames it sends on the way to the switch: named for
#                     packets out of it, a warning at least;
#   mtu-mismatch      the second host's eth0 has an MTU of 1400, the others'
#                     1500: TCP agrees on the smaller, the groups pass, and
#                     what the hosts have names it, a PASS with a warning;
#   cloned-name       the third host gives the second's name for itself, as a
#                     cloned machine that kept it: named as answering as the
#                     second, and no group placed on them proven;
#   cloned-id         the third host has the second's /etc/machine-id: named,
#                     a warning;
#   slow-clock        the second host's processors run at 500 MHz (its
#                     /proc/cpuinfo says so), the others' as this machine's:
#                     named for it;
#   few-files         the second host lets what enters it hold 64 open files
#                     (a limits file of its own): named against the others,
#                     with the size of job that fails there;
#   cpu-held          what enters the second host gets a tenth of a processor
#                     (a cgroup's quota): named for it;
#   short-backlog     the second host's listen backlog (net.core.somaxconn)
#                     holds 4 connections, fewer than the whole group's other
#                     5 ranks: named for it;
#   stale-hosts       the third host's /etc/hosts gives the second's name an
#                     address that is no host's: the third is named with both
#                     addresses;
#   tree              sixteen hosts, entered through relays (--fanout 3), one
#                     of which cannot be entered: each visit came back
#                     through its relay, or from here where the relay failed,
#                     and the verdict is the one a flat pre-flight gives;
#   launcher-words    the agent that enters the hosts says what ssh says the
#                     first time it meets a host: the launcher passes it on,
#                     and the healthy groups warn of it, a PASS.

. "$(dirname "$0")/lib/group.sh"
. "$(dirname "$0")/lib/hosts.sh"
. "$(dirname "$0")/lib/slurm.sh"

case=$1 count=$2 check=$3 other_mpicxx=${4-} source=${5-}
junit="$SCRATCH/report.xml"
options=(--junit "$junit" --timeout 10)
# The run's record, for the documents' samples (tests/make-doc-samples.sh).
[ -z "${CHECK_RECORD_DIR:-}" ] || options+=(--json "$CHECK_RECORD_DIR/$case.json")

if [ "$case" = slurm ]; then
  use_slurm_cluster
  launcher=("${ON_FIRST_HOST[@]}" salloc --quiet --nodes=2 --time=2 "$check" "${options[@]}")
elif [ "$case" = slurm-job ]; then
  use_slurm_cluster
  job="$SCRATCH/job"
  mkdir "$job"
  launcher=("${ON_FIRST_HOST[@]}" env MPI_HELLO_CHECK="$check" sbatch --wait --quiet --nodes=2
    --chdir="$job" --output="$job/job.out" "$(dirname "$0")/../examples/mpi-hello-check.sbatch")
else
  # The hostfile holds every host in order, but where the check starts on
  # the second of the file, or on a host outside it.
  group=()
  for ((i = 0; i < count; i++)); do group+=("$i"); done
  case "$case" in
  healthy | wrong-program | inbound-firewall | one-link | slow-host) group=(1 0 "${group[@]:2}") ;;
  # The last host is a login node outside the group, where the check runs.
  healthy-login | once-in-two | silent-host | switch-apart) unset 'group[-1]' ;;
  esac
  # Separate machines to the MPI, also where the shared test hosts are not.
  HOSTS_SEPARATE_IPC=1
  hosts_up "$count"
  for i in "${group[@]}"; do
    echo "${HOST_NAMES[i]}"
  done >"$SCRATCH/hosts"
  agent=$ENTER_HOST
  if [ "$case" = launcher-words ]; then
    agent="$SCRATCH/agent"
    # The host is its first word that is no option, as for ssh.
    # shellcheck disable=SC2016 # the agent's own words
    printf '%s\n' '#!/bin/sh' 'for h; do case $h in -*) ;; *) break ;; esac; done' \
      "echo \"Warning: Permanently added '\$h' (ED25519) to the list of known hosts.\" >&2" \
      "exec '$ENTER_HOST' \"\$@\"" >"$agent"
    chmod +x "$agent"
  fi
  if [ "$case" = quick ]; then
    # The same hosts as a hostlist on the command line, as Slurm writes it.
    options+=(--hosts "${HOST_NAMES[0]%-h1}-h[1-$count]" --agent "$agent")
  else
    options+=(--hostfile "$SCRATCH/hosts" --agent "$agent")
  fi
  # The test network is eth0; the cure of a shared address is the check's to
  # find.
  case "$case" in
  shared-address-cure) ;;
  iface-nowhere) options+=(--iface nosuch0) ;;
  *) options+=(--iface eth0) ;;
  esac
  login=${HOST_NAMES[count - 1]}
  [ "${#group[@]}" = "$count" ] || ON_FIRST_HOST=("$ENTER_HOST" --exec "$login")
  launcher=("${ON_FIRST_HOST[@]}" "$check" "${options[@]}")
fi
broken=${HOST_NAMES[1]}

# What the verdict must name, as extended regular expressions, one a line of
# the check's output.
expect=()
case "$case" in
healthy)
  launcher+=(--all-pairs --keep)
  # The whole group may warn of a known fault of the library itself (MPICH
  # 4.0's hang in leaving MPI); expect_only_known_warnings holds it to that.
  expect=("^pre-flight, 4 hosts +pass" "^all 4 hosts, 2 ranks each +(pass|warn)"
    "^probe: 12 of 12 directed links answered with the right bytes +pass"
    "^large messages: 12 of 12 directed links carried 1048576 bytes intact +pass")
  ;;
with-group)
  launcher+=(--probe-with-group --keep)
  expect=("^all 4 hosts, 2 ranks each +(pass|warn)"
    "^probe: 12 of 12 directed links answered with the right bytes +pass")
  ;;
healthy-login)
  expect=("^probe: 20 of 20 directed links answered with the right bytes +pass")
  ;;
quick)
  launcher+=(--quick)
  expect=("^probe \(--quick\): 6 of 6 directed links answered with the right bytes +pass"
    "^large messages: 6 of 6 directed links carried 1048576 bytes intact +pass")
  ;;
ring)
  launcher+=(--ring)
  expect=("^${HOST_NAMES[2]} -> ${HOST_NAMES[0]} +(pass|warn)")
  ;;
slurm) expect=("^probe: 2 of 2 directed links answered with the right bytes +pass") ;;
slurm-job) ;;
loopback-name)
  { echo "127.0.1.1 $broken" && cat "$TEST_HOSTS_FILE"; } >"$HOSTS_STATE/$broken/hosts"
  expect=("$broken: its own name, $broken, resolves there to 127\.0\.1\.1, a loopback address"
    "^pre-flight $broken +warn")
  ;;
no-entry)
  remove_namespace "$broken"
  expect=("$broken: cannot be reached" "^pre-flight $broken +FAIL")
  ;;
link-down)
  ip -n "$broken" link set eth0 down
  # Its pre-flight's connection out fails: it is kept out of the whole group
  # and the probe, which pass without it, and tried apart.
  expect=("^pre-flight $broken +FAIL"
    "^    $broken: connections out of $broken fail: one to [^ ]+ \(${HOST_ADDRESSES[0]//./\\.}\), where the check runs, failed \(Network is unreachable\)"
    "^2 of 3 hosts \($broken kept out\), 2 ranks each +(pass|warn)"
    "^probe: 2 of 2 directed links answered with the right bytes +pass"
    "^[^ ]+ -> $broken apart +FAIL")
  ;;
switch-apart)
  # The last two hosts of the group reach each other and the login node, and
  # no other host, as behind a switch whose uplink to the others is gone.
  others="{ $(IFS=,; echo "${HOST_ADDRESSES[*]:0:4}") }"
  for i in 4 5; do
    host_firewall "${HOST_NAMES[i]}" "ip saddr $others drop" "ip daddr $others drop"
  done
  expect=("^4 of 6 hosts \\(2 hosts kept out\\), 2 ranks each +(pass|warn)"
    "^probe: 12 of 12 directed links answered with the right bytes +pass"
    "the pre-flight's connection tests of ${HOST_NAMES[4]}, ${HOST_NAMES[5]} failed, and so did each one's group of two with ")
  for i in 4 5; do
    expect+=("^pre-flight ${HOST_NAMES[i]} +FAIL"
      "^    ${HOST_NAMES[i]}: connections between ${HOST_NAMES[i]} and other hosts fail: .*, while those between ${HOST_NAMES[i]} and [^ ]+, where the check runs, got through"
      "^[^ ]+ -> ${HOST_NAMES[i]} apart +FAIL")
  done
  ;;
dead-switch)
  for i in 3 4 5; do cut_off "${HOST_NAMES[i]}"; done
  expect=("^3 of 6 hosts \(3 hosts kept out\), 2 ranks each +(pass|warn)"
    "^probe: 6 of 6 directed links answered with the right bytes +pass"
    "the pre-flight's connection tests of ${HOST_NAMES[3]}, ${HOST_NAMES[4]}, ${HOST_NAMES[5]} failed, and so did each one's group of two")
  for i in 3 4 5; do
    expect+=("^    ${HOST_NAMES[i]}: connections out of ${HOST_NAMES[i]} fail: one to [^ ]+ \(${HOST_ADDRESSES[0]//./\\.}\), where the check runs, (timed out|failed \\(No route to host\\))"
      "^[^ ]+ -> ${HOST_NAMES[i]} apart +FAIL")
  done
  ;;
flapping-link)
  when_running "$broken" mpi-hello-pairs flap_link "$broken" 3
  expect=("^    $broken: its link went down (and|or) came back")
  ;;
probe-killed)
  echo "${KILLED_PROBE:?the probe that is killed mid-run, as CMake builds it} $(dirname "$check")/mpi-hello-pairs" \
    >"$HOSTS_STATE/$broken/files"
  expect=("^probe: given up on $broken +FAIL"
    "^    a rank of the probe died without leaving MPI: [a-z0-9 ]+ on $broken \((signal 9|exit code 9|ended while Hydra's proxy answered it in MPI_Init)\)"
    "^probe without $broken: 6 of 6 directed links answered with the right bytes +pass"
    "^  the probe's rank on $broken died")
  ;;
program-missing)
  dirname "$check" >"$HOSTS_STATE/$broken/hidden"
  expect=("$broken: .*mpi-hello is not there" "^pre-flight $broken +FAIL")
  ;;
probe-missing)
  echo "/dev/null $(dirname "$check")/mpi-hello-pairs" >"$HOSTS_STATE/$broken/files"
  expect=("$broken: the pair probe, .*mpi-hello-pairs, is not there" "^pre-flight $broken +warn"
    "^probe: 2 of 2 directed links answered with the right bytes +pass"
    "^$broken -> ${HOST_NAMES[2]} +(pass|warn)" "^${HOST_NAMES[0]} -> $broken +(pass|warn)"
    "^verdict: PASS")
  ;;
foreign-mpi)
  command -v "$other_mpicxx" >/dev/null ||
    cannot_run "$other_mpicxx, the other MPI's compiler, is missing (./test.sh installs both MPIs)"
  # Beside the check, where every host finds it.
  foreign="$(dirname "$check")/mpi-hello-foreign"
  at_exit "rm -f '$foreign'"
  "$other_mpicxx" -std=c++17 -O2 -o "$foreign" "$source"
  launcher+=(--program "$foreign")
  expect=("the ranks each report a group of 1 \([1-6] of 6 printed \"There are 1 processes\""
    "^all 3 hosts, 2 ranks each +FAIL")
  ;;
wrong-program)
  broken=${HOST_NAMES[3]}
  sed 's/"Hello World"/"Hello Wordl"/' "$source" >"$SCRATCH/wrong.cpp"
  "mpicxx.$LAUNCHER_FLAVOUR" -std=c++17 -O2 -o "$SCRATCH/mpi-hello-wrong" "$SCRATCH/wrong.cpp"
  # That host sees the other build at the program's path.
  echo "$SCRATCH/mpi-hello-wrong $(dirname "$check")/mpi-hello" >"$HOSTS_STATE/$broken/files"
  expect=("^$broken -> ${HOST_NAMES[1]} +FAIL" "^${HOST_NAMES[2]} -> $broken +(pass|warn)"
    "rank 1 on ${HOST_NAMES[1]} received \"Hello Wordl\" from rank 0 on $broken"
    "every greeting that $broken sent arrived wrong")
  ;;
inbound-firewall)
  broken=${HOST_NAMES[2]}
  drop_new_connections "$broken"
  launcher+=(--good-hosts "$SCRATCH/good")
  expect=("^hosts that passed everything: 3 of 4, written to $SCRATCH/good$"
    "^pre-flight $broken +FAIL"
    "^    $broken: connections into $broken fail: one from [^ ]+, where the check runs, timed out after 3 s, while one out of $broken got through"
    "^[0-9] of 4 hosts \($broken kept out\), 2 ranks each +(pass|warn)" "^[^ ]+ -> $broken apart +FAIL")
  ;;
once-in-two)
  # From the first host only: the pre-flight's tests, from the login node
  # and between the hosts (one link of four fails), get through.
  drop_new_connections "$broken" "${HOST_ADDRESSES[0]}"
  when_running "$broken" mpi-hello-pairs remove_host_firewall "$broken"
  expect=("^all 3 hosts, 2 ranks each +warn" "^all 3 hosts, 2 ranks each, once more +(pass|warn)"
    "^    it failed once in two: run once more, the whole group passed, and the probe passed all 6 directed links"
    "^verdict: PASS")
  ;;
silent-host)
  broken=${HOST_NAMES[2]}
  # From the hosts of the group only, as once-in-two: the pre-flight's test
  # between the hosts keeps it out, and its group of two with a host that
  # could not reach it proves it.
  drop_new_connections "$broken" "!= ${HOST_ADDRESSES[count - 1]}"
  expect=("^pre-flight $broken +FAIL"
    "^    $broken: connections into $broken from other hosts fail: into $broken from .* timed out after 3 s, while those between $broken and [^ ]+, where the check runs, got through"
    "^5 of 6 hosts \\($broken kept out\\), 2 ranks each +(pass|warn)"
    "^probe: 20 of 20 directed links answered with the right bytes +pass"
    "^[^ ]+ -> $broken apart +FAIL")
  ;;
one-link)
  # The last host of the file refuses new connections from the third only.
  from=${HOST_NAMES[2]} broken=${HOST_NAMES[3]}
  drop_new_connections "$broken" "${HOST_ADDRESSES[2]}"
  # Open MPI's probe shows the link, one way; MPICH stalls the third host's
  # ranks (they cannot connect), the program's pairs with it find the link,
  # and under MPICH a pair needs its link both ways.
  expect=("^$from -> $broken alone +FAIL" "only $from -> $broken (and $broken -> $from )?fail")
  ;;
launcher-firewall)
  broken=${HOST_NAMES[0]}
  drop_new_connections "$broken"
  # Every group with another host waits to its limit: keep it short.
  launcher+=(--timeout 5)
  expect=("^$broken alone, 2 processes +pass" "^${HOST_NAMES[1]} alone, 2 processes +FAIL"
    "no group with a host other than $broken started, not even each of them alone \(2 hosts\), while $broken alone passed: the launcher runs on $broken")
  ;;
slow-host)
  limit_sending "$broken" 1mbit
  launcher+=(--report "$SCRATCH/report")
  expect=("^the report: $SCRATCH/report/index.html" "^speed: 12 directed links, .* +warn" "$broken -> [^ ]+ \(0\.[0-9] MB/s\)"
    "every slow link has $broken at one end" "^verdict: PASS")
  ;;
launcher-words)
  expect=("^all 3 hosts, 2 ranks each +warn"
    "the launcher said: Warning: Permanently added '[^']+' \\(ED25519\\) to the list of known hosts\\..*, although every rank passed and it exited 0"
    "^verdict: PASS")
  ;;
large-packets)
  drop_large_packets "$broken" 9000
  expect=("^large messages: [0-9]+ of 6 directed links lose them +FAIL"
    "$broken -> [^ ]+: small messages pass, messages of [0-9]+ bytes never arrive \(an MTU mismatch on the path\?\)"
    "every link that loses them has $broken at one end: is its MTU, or its switch port's, other than the other hosts'\?")
  ;;
mtu-black-hole)
  drop_large_packets "$broken" 1400
  # As on a Debian system, where ping needs no privilege.
  ip netns exec "${HOST_NAMES[0]}" sysctl -qw net.ipv4.ping_group_range="0 2147483647"
  expect=("^pre-flight $broken +FAIL"
    "^    $broken: packets of 1500 bytes to $broken \(${HOST_ADDRESSES[1]//./\\.}\) are lost while small ones arrive"
    "^all 3 hosts, 2 ranks each +skip" "^probe: 2 of 2 directed links answered with the right bytes +pass")
  ;;
lost-packets)
  drop_some_packets "$broken" 10
  # As for lossy-sending below: the probe may give up on it in its first
  # rounds, which names it too.
  expect=("($broken: packets into it are lost: while the probe ran, [0-9]+ of the [0-9]+ segments it received arrived out of order|^probe: given up on $broken +FAIL)")
  ;;
lossy-sending)
  drop_some_sent "$broken" 10
  # Where its links fail in the probe's first rounds, the probe gives up on
  # it and measures the others: named either way.
  expect=("($broken: packets (into and )?out of it are lost: while the probe ran, .*it resent [0-9]+ of the [0-9]+ segments it sent|^probe: given up on $broken +FAIL)")
  ;;
mtu-mismatch)
  ip -n "$broken" link set eth0 mtu 1400
  expect=("^what 3 hosts have: names, interfaces, MTUs, limits, /dev/shm +warn"
    "on 192\.0\.2\.0/24 the hosts' MTUs differ: MTU 1400 on $broken \(eth0\), against 1500 on the others"
    "^verdict: PASS")
  ;;
small-shm)
  mount -o remount,size=2m "$HOSTS_STATE/$broken/shm"
  expect=("^what 3 hosts have: names, interfaces, MTUs, limits, /dev/shm +warn" "$broken: /dev/shm has 2 MiB free of 2 MiB")
  ;;
shared-address | shared-address-cure)
  for host in "${HOST_NAMES[@]}"; do
    ip -n "$host" link add docker0 type veth peer name docker0p
    ip -n "$host" addr add 172.17.0.1/16 dev docker0
    ip -n "$host" link set docker0 up
    ip -n "$host" link set docker0p up
  done
  expect=("^what 3 hosts have: names, interfaces, MTUs, limits, /dev/shm +warn"
    "${HOST_NAMES[0]}, ${HOST_NAMES[1]}, ${HOST_NAMES[2]} all have the address 172\.17\.0\.1 \(on docker0\)"
    "Keep (Open MPI|MPICH) to")
  [ "$case" = shared-address-cure ] || expect+=("^verdict: PASS")
  ;;
iface-nowhere) ;;
cloned-name)
  echo "$broken" >"$HOSTS_STATE/${HOST_NAMES[2]}/name"
  expect=("^    ${HOST_NAMES[2]} answers as $broken: both give the name $broken for themselves"
    "placement not proven on .*${HOST_NAMES[2]}" "^what 3 hosts have: names, interfaces, MTUs, limits, /dev/shm +warn")
  ;;
cloned-id)
  cp "$HOSTS_STATE/$broken/machine-id" "$HOSTS_STATE/${HOST_NAMES[2]}/machine-id"
  expect=("^    ${HOST_NAMES[2]} and $broken have one /etc/machine-id, [0-9a-f]{32} \(a cloned machine\?\)"
    "^what 3 hosts have: names, interfaces, MTUs, limits, /dev/shm +warn" "^verdict: PASS")
  ;;
cpu-held)
  hold_cpu "$broken" 10000
  expect=("^    $broken gives what enters it 0\.10 of a CPU \(a cgroup's CPU quota(, and was held back (once|[0-9]+ times))?\): the whole group's 2 ranks there"
    "^what 3 hosts have: names, interfaces, MTUs, limits, /dev/shm +warn")
  ;;
slow-clock)
  grep -q '^cpu MHz' /proc/cpuinfo || cannot_run "this machine's /proc/cpuinfo gives no clock"
  sed 's/^cpu MHz.*/cpu MHz\t\t: 500.000/' /proc/cpuinfo >"$SCRATCH/cpuinfo"
  echo "$SCRATCH/cpuinfo /proc/cpuinfo" >"$HOSTS_STATE/$broken/files"
  expect=("^    $broken runs its processors at 500 MHz, where the other hosts' median is [0-9]+ MHz"
    "^what 3 hosts have: names, interfaces, MTUs, limits, /dev/shm +warn")
  ;;
few-files)
  echo "-n 64" >"$HOSTS_STATE/$broken/limits"
  expect=("^    $broken lets a process hold 64 open files \(ulimit -n; hard 64\), where most hosts let it hold [0-9]+: a job of more than about 32 ranks"
    "^what 3 hosts have: names, interfaces, MTUs, limits, /dev/shm +warn")
  ;;
short-backlog)
  ip netns exec "$broken" sysctl -qw net.core.somaxconn=4
  expect=("^    $broken's listen backlog is shorter \\(net\\.core\\.somaxconn 4\\) than the 5 other ranks of the whole group"
    "^what 3 hosts have: names, interfaces, MTUs, limits, /dev/shm +(warn|FAIL)")
  ;;
stale-hosts)
  broken=${HOST_NAMES[2]}
  sed "s/^${HOST_ADDRESSES[1]} /192.0.2.99 /" "$TEST_HOSTS_FILE" >"$HOSTS_STATE/$broken/hosts"
  expect=("^    $broken resolves ${HOST_NAMES[1]} to 192\.0\.2\.99, where .*this machine resolve it to ${HOST_ADDRESSES[1]//./\\.}: a stale /etc/hosts or DNS cache on $broken\?"
    "^what 3 hosts have: names, interfaces, MTUs, limits, /dev/shm +warn")
  ;;
tree)
  # Sixteen hosts, past four times --fanout 3: three relays, the first,
  # seventh and twelfth hosts, each over its share. The seventh cannot be
  # entered, so its share is entered from here.
  broken=${HOST_NAMES[6]}
  remove_namespace "$broken"
  launcher+=(--fanout 3 --keep)
  expect=("$broken: cannot be reached" "^pre-flight $broken +FAIL" "^pre-flight, 15 hosts +pass"
    "^probe: 210 of 210 directed links answered with the right bytes +pass")
  ;;
option-name)
  # shellcheck disable=SC2016 # the hostfile's text
  echo '-oProxyCommand=touch${IFS}'"$SCRATCH/owned" >>"$SCRATCH/hosts"
  ;;
*)
  echo "usage: check-verdict.sh healthy|healthy-login|quick|ring|with-group|slurm|slurm-job|loopback-name|no-entry|link-down|dead-switch|switch-apart|flapping-link|probe-killed|program-missing|probe-missing|foreign-mpi|wrong-program|inbound-firewall|once-in-two|silent-host|one-link|launcher-firewall|slow-host|option-name|iface-nowhere|cloned-name|cloned-id|short-backlog|stale-hosts|slow-clock|few-files|cpu-held|shared-address|shared-address-cure|small-shm|launcher-words|large-packets|mtu-black-hole|mtu-mismatch|lost-packets|lossy-sending|tree CHECK [OTHER_MPICXX SOURCE]" >&2
  exit 2
  ;;
esac

out="$SCRATCH/check"
mkdir "$out"
# The check bounds each of its groups; the whole is bounded by the test's
# own limit.
ALLOW_TIME_LIMIT=1
# What it keeps of a run goes to the scratch folder.
run_launcher "$out" env TMPDIR="$SCRATCH" "${launcher[@]}"
sed 's/^/  | /' "$out/launcher.stdout"

# expect_verdict_says: every pattern of expect is in the verdict.
expect_verdict_says() {
  local pattern
  for pattern in "${expect[@]}"; do
    grep -qE -- "$pattern" "$out/launcher.stdout" || fail "the verdict does not say: $pattern"
  done
}

# expect_only_known_warnings: a healthy verdict has passed steps, and
# warnings only of the MPI libraries' own faults that a healthy cluster
# meets: MPICH 4.0's hang in leaving, Open MPI 5.0's race in MPI_Init.
expect_only_known_warnings() {
  if grep -vE '^(step .*|.* (pass|warn) +[0-9.]+|verdict: PASS.*|what to look at:|  .*|\(the launchers.*|)$' \
    "$out/launcher.stdout"; then
    fail "the verdict has lines other than passed steps"
  fi
  if grep -E '^ {4}' "$out/launcher.stdout" |
    grep -vE 'known to hang in MPI_Finalize|crashed in MPI_Init: .* a known race|passed when started again'; then
    fail "the verdict warns of something other than the MPI libraries' known faults"
  fi
}

# sampled_table: the table of a verdict on standard input, numbers, spaces
# and the test hosts' names aside, as the documents' samples name them.
sampled_table() {
  sed -n '/^step /,/^$/p' | sed -E 's/mh[0-9a-f]{8}-h([0-9]+)/node\1/g; s/ \(and [0-9]+ that had arrived\)//;
    s/[0-9]+(\.[0-9]+)?/N/g; s/ +/ /g; /^$/d'
}

# expect_table_as_sampled: where the documents show this case
# (docs/samples/CASE.json, which tests/make-doc-samples.sh makes), made with
# this launcher, this run's table has their steps and results: a change to
# the check's words fails here until the samples are made again.
expect_table_as_sampled() {
  local sample made_with
  sample="$(dirname "$0")/../docs/samples/$case.json"
  # Not while the samples are being made again.
  [ -f "$sample" ] && [ -z "${CHECK_RECORD_DIR:-}" ] || return 0
  made_with=$("$CHECK_PYTHON" -c 'import json, sys; s = json.load(open(sys.argv[1]))["session"]; print(s["launcher"], s["launcher_version"])' "$sample")
  [ "$made_with" = "$LAUNCHER_NAME $LAUNCHER_VERSION" ] || return 0
  expect_bytes "the table, numbers aside, as docs/samples/$case.json shows it (tests/make-doc-samples.sh makes it again)" \
    <(sampled_table <"$out/launcher.stdout") "$("$check" --again "$sample" | sampled_table)"$'\n'
}

# cell_colour FROM TO: the colour, "R G B", that the renderer drew at the
# middle of the matrix's cell of FROM -> TO (SCRATCH/matrix.png, from
# SCRATCH/report/matrix.svg).
cell_colour() {
  local rect x y size magic width height max
  rect=$(grep -o "<rect id=\"cell-$1-$2\" x=\"[0-9]*\" y=\"[0-9]*\" width=\"[0-9]*\"" "$SCRATCH/report/matrix.svg")
  read -r x y size < <(sed -E 's/.* x="([0-9]+)" y="([0-9]+)" width="([0-9]+)"/\1 \2 \3/' <<<"$rect")
  pngtopnm "$SCRATCH/matrix.png" >"$SCRATCH/matrix.ppm"
  { read -r magic && read -r width height && read -r max; } <"$SCRATCH/matrix.ppm"
  local header=$((${#magic} + ${#width} + ${#height} + ${#max} + 4))
  od -An -tu1 -N3 -j "$((header + ((y + size / 2) * width + x + size / 2) * 3))" "$SCRATCH/matrix.ppm" | xargs
}

# expect_placement_proven DIR: every group of the kept run placed its ranks
# where its plan says, by each rank's own report of its host.
expect_placement_proven() {
  local plan rank host name ran
  for plan in "$1"/step.*/plan; do
    while read -r _ rank host name; do
      ran=$(cat "$(dirname "$plan")/ranks/rank.$rank.host" 2>/dev/null || echo nothing)
      [ "$ran" = "$name" ] || fail "$(dirname "$plan"): rank $rank ran on $ran, not on $host"
    done < <(grep '^rank ' "$plan")
  done
}

# expect_kept_command_repeats DIR NPROCS: the kept command of a group of
# NPROCS starts that group again, as it ran.
expect_kept_command_repeats() {
  local rank
  mkdir "$SCRATCH/again"
  run_launcher "$SCRATCH/again" "${ON_FIRST_HOST[@]}" "$1/command"
  ask_launcher split "$SCRATCH/again"
  for rank in 0 1; do
    expected_stdout "$2" "$rank"
    expect_rank_output "$SCRATCH/again" "$rank" stdout "$EXPECTED_STDOUT"
  done
}

case "$case" in
healthy | healthy-login | quick | ring | slurm | with-group)
  expect_status 0 "$out"
  expect_only_known_warnings
  # The table's lines: the pre-flight checks (one line), the whole group,
  # and the probe with the speed it measured, the packets TCP lost and its
  # large messages, or the ring's three pairs.
  steps=6
  [ "$case" != ring ] || steps=5
  if [ "$(grep -cE ' (pass|warn) +[0-9.]+$' "$out/launcher.stdout")" -ne "$steps" ]; then
    fail "not every step of the plan passed"
  fi
  grep -q '<testsuite name="mpi-hello-check" tests="[0-9]*" failures="0" skipped="0"' "$junit" ||
    fail "the JUnit report does not say that every step passed: $(cat "$junit" 2>/dev/null)"
  expect_verdict_says
  if [ "$case" = quick ] && ! grep -q "^mpi-hello-check: 5 hosts from --hosts ${HOST_NAMES[0]%-h1}-h\[1-5\];" "$out/launcher.stderr"; then
    fail "the check does not say it checks the hostlist's 5 hosts: $(head -1 "$out/launcher.stderr")"
  fi
  if [ "$case" = with-group ]; then
    # Step 5 is the whole group, step 6 the probe.
    kept=$(sed -n "s/^(the launchers' output is kept in \(.*\))$/\1/p" "$out/launcher.stdout")
    [ "$kept/step.6/command" -ot "$kept/step.5/end" ] ||
      fail "the probe started only once the whole group had ended"
  fi
  if [ "$case" = healthy ]; then
    kept=$(sed -n "s/^(the launchers' output is kept in \(.*\))$/\1/p" "$out/launcher.stdout")
    expect_placement_proven "$kept"
    # Step 5: the whole group, two ranks a host, after four pre-flight
    # checks.
    expect_kept_command_repeats "$kept/step.5" 8
  fi
  ;;
slow-host)
  expect_status 0 "$out"
  expect_verdict_says
  # The matrix, drawn by a real renderer: the slow host's links out of it in
  # the slow colour, and a link between two others not.
  rsvg-convert "$SCRATCH/report/matrix.svg" -o "$SCRATCH/matrix.png" || fail "rsvg-convert cannot draw the matrix"
  for other in "${HOST_NAMES[0]}" "${HOST_NAMES[2]}" "${HOST_NAMES[3]}"; do
    [ "$(cell_colour "$broken" "$other")" = "198 40 40" ] ||
      fail "the cell of $broken -> $other is drawn $(cell_colour "$broken" "$other"), not in the slow colour"
  done
  [ "$(cell_colour "${HOST_NAMES[0]}" "${HOST_NAMES[2]}")" != "198 40 40" ] ||
    fail "a link between two healthy hosts is drawn in the slow colour"
  grep -q "^$broken,${HOST_NAMES[0]},pass,.*,slow$" "$SCRATCH/report/links.csv" ||
    fail "links.csv does not hold the slow link: $(cat "$SCRATCH/report/links.csv")"
  ;;
launcher-words)
  expect_status 0 "$out"
  # A group that hung leaving MPI (MPICH 4.0, now and then) is judged by
  # how it was ended, not by what its launcher said.
  if grep -q "^all 3 hosts, 2 ranks each +warn" "$out/launcher.stdout" &&
    grep -q "is known to hang in MPI_Finalize" "$out/launcher.stdout"; then
    expect=("${expect[0]}" "${expect[2]}")
  fi
  expect_verdict_says
  ;;
small-shm)
  # Named either way, by what the host has. Whether the MPI minds depends on
  # it (MPICH 4.2's ranks, one a host, need no shared memory): where it
  # failed, the library's own words name the host too. The exit status
  # follows the verdict.
  expect_verdict_says
  if grep -q '^verdict: FAIL' "$out/launcher.stdout"; then
    expect=("$broken: (Open MPI|UCX) found too little room in /dev/shm")
    expect_verdict_says
    [ "$LAUNCH_STATUS" -eq 1 ] || fail "the check exited with $LAUNCH_STATUS, not 1, on a FAIL"
  else
    expect_status 0 "$out"
  fi
  ;;
shared-address-cure)
  expect_verdict_says
  # Whether the MPI takes the bridge's address depends on it: where groups
  # failed, the group kept to eth0 passed and says so (a warning where
  # MPICH 4.0 hangs in leaving, as it may).
  if grep -q '^verdict: FAIL' "$out/launcher.stdout"; then
    expect=("^all 3 hosts, 2 ranks each, the MPI kept to eth0 \(--iface eth0\) +(pass|warn)"
      "kept to eth0 \(192\.0\.2\.0/24\), the whole group passed: the address that the hosts share is what failed")
    expect_verdict_says
  else
    expect_status 0 "$out"
  fi
  ;;
probe-missing | shared-address | mtu-mismatch | cloned-id | once-in-two)
  expect_status 0 "$out"
  expect_verdict_says
  xmllint --noout "$junit" || fail "xmllint does not take the JUnit report"
  ;;
loopback-name | lost-packets | lossy-sending | flapping-link | cloned-name | stale-hosts | short-backlog | slow-clock | few-files | cpu-held)
  # A warning: the groups show whether this MPI minds (the name's address,
  # a host that answers as another);
  # the verdict holds either way, and the exit status follows it.
  expect_verdict_says
  if grep -q '^verdict: PASS.*warning' "$out/launcher.stdout"; then
    expect_status 0 "$out"
  else
    grep -q '^verdict: FAIL' "$out/launcher.stdout" || fail "the verdict is neither a PASS with a warning nor a FAIL"
    [ "$LAUNCH_STATUS" -eq 1 ] || fail "the check exited with $LAUNCH_STATUS, not 1, on a FAIL"
  fi
  ;;
option-name)
  [ "$LAUNCH_STATUS" -eq 2 ] || fail "the check exited with $LAUNCH_STATUS, not 2, on a name that is an option"
  grep -q "line 4 of $SCRATCH/hosts: '-oProxyCommand=.*' is not a host name" "$out/launcher.stderr" ||
    fail "the check does not say which line holds no host name: $(cat "$out/launcher.stderr")"
  [ ! -e "$SCRATCH/owned" ] || fail "the option reached ssh: $SCRATCH/owned was made"
  ! grep -q '^\[1/' "$out/launcher.stderr" || fail "the check started a step"
  ;;
slurm-job)
  expect_status 0 "$out"
  sed 's/^/  | /' "$job/job.out"
  grep -q '^verdict: PASS' "$job/job.out" || fail "the job's verdict is not a PASS"
  name=$(sed -n 's/^mpi-hello-check: \([0-9]*\) nodes of Slurm job \([0-9]*\);.*/mpi-hello-check-\2/p' "$job/job.out")
  for report in json xml exclude; do
    [ -f "$job/$name.$report" ] || fail "the job wrote no $name.$report"
  done
  expect_bytes "the nodes to exclude" "$job/$name.exclude" $'\n'
  grep -q '<testsuite name="mpi-hello-check" tests="[0-9]*" failures="0"' "$job/$name.xml" ||
    fail "the job's JUnit report does not say that every step passed"
  ;;
iface-nowhere)
  [ "$LAUNCH_STATUS" -eq 2 ] || fail "the check exited with $LAUNCH_STATUS, not 2, on an interface no host has"
  grep -q "^mpi-hello-check: --iface nosuch0: none of the 3 hosts that were entered has an interface of that name (they have eth0, lo)" \
    "$out/launcher.stderr" || fail "the check does not name the interface: $(cat "$out/launcher.stderr")"
  ;;
*)
  [ "$LAUNCH_STATUS" -eq 1 ] || fail "the check exited with $LAUNCH_STATUS, not 1, on a fault"
  grep -q '^verdict: FAIL' "$out/launcher.stdout" || fail "the verdict is not FAIL"
  expect_verdict_says
  grep -q '<failure message=' "$junit" || fail "the JUnit report names no failure"
  xmllint --noout "$junit" || fail "xmllint does not take the JUnit report"
  ;;
esac
# The hosts fit to use are the others, in the hostfile's order.
if [ "$case" = inbound-firewall ]; then
  expect_bytes "the hosts that passed everything" "$SCRATCH/good" "$(grep -vx "$broken" "$SCRATCH/hosts")
"
fi
# Where the probe found most hosts stuck in MPI_Init (MPICH 4.0, which the
# other hosts cannot get past when they cannot reach the broken one), those
# were probed alone, and passed.
if [ "$case" = inbound-firewall ] && grep -q 'ranks had not left MPI_Init' "$out/launcher.stdout" &&
  ! grep -qE '^probe of the 3 hosts that stalled: 6 of 6 directed links answered with the right bytes +pass' \
    "$out/launcher.stdout"; then
  fail "the hosts that stalled in the probe were not probed alone, or did not pass"
fi
if [ "$case" = tree ]; then
  kept=$(sed -n "s/.*(the launchers' output is kept in \(.*\))$/\1/p" "$out/launcher.stdout")
  # Host i's pre-flight is step i + 1; the shares are 6, 5 and 5 hosts.
  for ((i = 0; i < count; i++)); do
    relay=$(cat "$kept/step.$((i + 1))/relayed-by" 2>/dev/null || echo "this machine")
    wanted="this machine"
    [ "$i" -ge 6 ] || wanted=${HOST_NAMES[0]}
    [ "$i" -lt 11 ] || wanted=${HOST_NAMES[11]}
    [ "$relay" = "$wanted" ] || fail "${HOST_NAMES[i]} was visited by $relay, not by $wanted"
  done
  grep -q "^mpi-hello-check: pre-flight: entering 16 hosts, through 3 relays" "$out/launcher.stderr" ||
    fail "the check does not say it enters the hosts through relays: $(grep pre-flight "$out/launcher.stderr")"
  mkdir "$SCRATCH/flat"
  run_launcher "$SCRATCH/flat" env TMPDIR="$SCRATCH" "${launcher[@]}" --flat
  expect_bytes "the table of a flat pre-flight, numbers aside" \
    <(sampled_table <"$SCRATCH/flat/launcher.stdout") "$(sampled_table <"$out/launcher.stdout")"$'\n'
fi
if [ "$case" != option-name ]; then
  expect_bytes "the check's own standard error, past its progress lines" \
    <(grep -vE '^(mpi-hello-check: |\[[0-9]+/[0-9]+\] |      )' "$out/launcher.stderr") ""
fi
case "$case" in
healthy-login | inbound-firewall | slow-host) expect_table_as_sampled ;;
esac
[ "$case" = slurm ] || [ "$case" = slurm-job ] || expect_hosts_idle

finish
