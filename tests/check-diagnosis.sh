#!/usr/bin/env bash
# check-diagnosis.sh CHECK SAMPLES
# The check's judgement, without hosts, root or an MPI run: the installed
# check command, sourced, must
#   - judge every group kept in SAMPLES (what real groups left under each MPI
#     and release: the plan, how the group ended, the launcher's output) as
#     its file "expect" says: the result on the first line, then patterns
#     that some finding must match ("! PATTERN": that none may);
#   - draw the right conclusions from tables of step records, and plan the
#     follow-up pairs that tell which way a pair fails;
#   - write a JUnit report that an XML reader takes, whatever the launchers
#     wrote;
#   - keep a group's command with the environment it ran with;
#   - refuse bad input with exit 2 before anything runs.

. "$(dirname "$0")/lib/group.sh"

check=$1 samples=$2
# shellcheck source=../src/mpi-hello-check.in
. "$check"
load_support

# expect_lines WHAT OUTPUT PATTERN...: every PATTERN (an extended regular
# expression) matches a line of OUTPUT, and none of the "! PATTERN"s does.
expect_lines() {
  local what=$1 output=$2 pattern
  shift 2
  for pattern in "$@"; do
    if [ "${pattern#! }" != "$pattern" ]; then
      ! grep -qE -- "${pattern#! }" <<<"$output" || fail "$what says what it must not ($pattern):
$output"
    else
      grep -qE -- "$pattern" <<<"$output" || fail "$what does not say: $pattern
it says:
$output"
    fi
  done
}

# --- groups that real launchers left

for sample in "$samples"/*/; do
  name=$(basename "$sample")
  dir="$SCRATCH/$name"
  mkdir "$dir"
  cp "$sample"/{plan,end,launcher.stdout,launcher.stderr} "$dir"
  mapfile -t expected <"$sample/expect"
  output=$(diagnose_group "$dir") || fail "$name: the diagnosis failed"
  [ "$(head -n 1 <<<"$output")" = "${expected[0]}" ] ||
    fail "$name: judged '$(head -n 1 <<<"$output")', not '${expected[0]}':
$output"
  found=$(tail -n +2 <<<"$output")
  if [ "${#expected[@]}" -eq 1 ] && [ -n "$found" ]; then
    fail "$name: a group that worked has findings: $found"
  fi
  expect_lines "$name" "$found" "${expected[@]:1}"
done

# --- conclusions from the step records
#
# Each case: a table of groups, "FROM TO RESULT [CAUSE [link]]" a line
# (FROM -> TO, a pair, or with "link" a directed link that the probe
# tested; "all" for FROM, the whole group of h1..h4; "half" for FROM, a half
# of the probe's hosts, TO naming them joined by +; "alone" for TO, FROM's
# group of two on itself), and the patterns that the conclusions must match.

# steps_table ROWS: the rows as step records (a link's as the probe's
# evidence).
steps_table() {
  local from to result cause kind index=0
  while read -r from to result cause kind; do
    [ -n "$from" ] || continue
    index=$((index + 1))
    if [ "$from" = all ]; then
      printf '%s\tgroup\t%s\t%s\t1.0\tall 4 hosts\th1\th2\th1 h2 h3 h4\n' "$index" "$result" "${cause:--}"
    elif [ "$from" = half ]; then
      [ "$result" = FAIL ] || cause=-
      printf '%s\tsplit\t%s\t%s\t1.0\tthe probe over %s\t-\t-\t%s\n' "$index" "$result" "${cause:-start}" "$to" "${to//+/ }"
    elif [ "$to" = alone ]; then
      printf '%s\tsplit\t%s\t%s\t1.0\t%s alone, 2 processes\t%s\t%s\t%s\n' \
        "$index" "$result" "${cause:--}" "$from" "$from" "$from" "$from"
    elif [ "$kind" = link ]; then
      printf -- '-\tlink\t%s\t%s\t0.0\t%s -> %s\t%s\t%s\t%s %s\n' \
        "$result" "$cause" "$from" "$to" "$from" "$to" "$from" "$to"
    else
      printf '%s\tpair\t%s\t%s\t1.0\t%s -> %s\t%s\t%s\t%s %s\n' \
        "$index" "$result" "${cause:--}" "$from" "$to" "$from" "$to" "$from" "$to"
    fi
  done <<<"$1"
}

# conclusions CASE ROWS PATTERN...
conclusions() {
  local case=$1 rows=$2
  shift 2
  steps_table "$rows" >"$SCRATCH/steps"
  expect_lines "the conclusions of '$case'" "$(infer_suspects "$SCRATCH/steps")" "$@"
}

# A ring of four and its follow-ups, with an inbound firewall on h3 (as
# Open MPI met it: the whole group passed, since no rank connects into h3).
firewall_ring="all - pass
h1 h2 pass
h2 h3 FAIL
h3 h4 pass
h4 h1 pass
h3 h2 pass
h1 h3 FAIL
h2 h1 pass"
conclusions "inbound firewall" "$firewall_ring" \
  "^connections into h3 fail, while h3's own connections out work \(a firewall on h3 dropping incoming connections\?\)" \
  "! only h2 -> h3" "! h1 -> h3"
conclusions "one link blocked one way" "all - pass
h1 h2 pass
h2 h3 FAIL
h3 h4 pass
h4 h1 pass
h3 h2 pass
h1 h3 pass
h2 h1 pass" "^only h2 -> h3 fails: both hosts pass every other group" "! connections into"
conclusions "a host that breaks every group" "all - FAIL
h1 h2 FAIL
h2 h3 FAIL
h3 h4 pass
h4 h1 pass" "^every group with h2 in it failed \(3 of 3\), while groups without it passed" \
  "! only h"
conclusions "a wrong program on h4" "all - pass
h1 h2 pass
h2 h3 pass
h3 h4 pass
h4 h1 FAIL greeting
h1 h4 pass
h2 h1 pass
h4 h2 FAIL greeting" "^every greeting that h4 sent arrived wrong \(2\), and every one it received was right" \
  "! connections"
# A host whose program is another file is tested in a ring with its
# neighbours (fallback_pairs): one group out of it, which its wrong greeting
# fails, and one into it.
conclusions "a wrong program in a ring of its neighbours" "all - FAIL greeting
h1 h2 FAIL greeting
h4 h1 pass" "^every greeting that h1 sent arrived wrong \(1\), and every one it received was right" \
  "! only h1 -> h2"
conclusions "connections out of a host" "all - pass
h1 h2 pass
h2 h3 FAIL
h3 h4 pass
h4 h1 pass
h3 h2 pass
h4 h3 pass
h2 h4 FAIL" "^connections out of h2 fail, while connections into it work"
conclusions "the probe's greetings say nothing of the program" "all - pass
h4 h1 pass - link
h4 h2 pass - link
h1 h4 pass - link
h4 h1 FAIL greeting
h4 h2 FAIL greeting
h2 h4 pass" "^every greeting that h4 sent arrived wrong \(2\)" "! connections"
conclusions "a link that the MPI needs both ways" "all - FAIL
half h1+h2 pass
half h3+h4 FAIL
h3 h4 FAIL
h4 h3 FAIL
h3 h2 pass
h2 h3 pass
h4 h2 pass
h2 h4 pass" "^only h3 -> h4 and h4 -> h3 fail: both hosts pass every other group" "! every group with"
conclusions "a misplaced group proves nothing" "all - pass
h1 h2 FAIL placement
h2 h3 pass
h3 h4 pass
h4 h1 pass" "! ."
conclusions "hosts that every failure has in common" "all - pass
h1 h2 pass
h2 h3 FAIL
h3 h4 FAIL
h4 h1 pass" "^every group that failed has h3 in it: look there first"
# Halves and single hosts, as find_breaking_hosts tries them, where no
# launcher daemon can connect back to the host that the check runs on: on
# h1, of the group, or outside it.
no_daemons_back="all - FAIL start
half h1+h2 FAIL
h1 alone pass
h2 alone FAIL start
half h3+h4 FAIL
h3 alone FAIL start
h4 alone FAIL start"
LAUNCHING_HOST=h1 conclusions "no daemon connects back to the launching host" "$no_daemons_back" \
  "^no group with a host other than h1 started, not even each of them alone \(3 hosts\), while h1 alone passed: the launcher runs on h1" \
  "! every group"
HERE_NAME=login conclusions "no daemon connects back to a login host" "all - FAIL start
half h1+h2 FAIL
h1 alone FAIL start
h2 alone FAIL start
half h3+h4 FAIL
h3 alone FAIL start
h4 alone FAIL start" "^no group started, not even each host alone \(4 hosts\): the launcher runs here, on login, outside the group"
HERE_NAME=login conclusions "two hosts that break every launch" "all - FAIL start
half h1+h2 pass
half h3+h4 FAIL
h3 alone FAIL start
h4 alone FAIL start" "! no group"
LAUNCHING_HOST=h1 conclusions "hosts alone that started and failed" "${no_daemons_back//start/}" "! no group"
conclusions "healthy" "all - pass
h1 h2 pass
h2 h3 warn" "! ."

# The follow-ups of the firewall's ring, before they ran: h3 -> h2, a third
# host into h3 and h2 out to it; none for a host whose every group failed.
steps_table "$(head -n 5 <<<"$firewall_ring")" >"$SCRATCH/steps"
HOSTS=(h1 h2 h3 h4)
expect_bytes "the follow-ups of a failed pair" <(plan_follow_ups "$SCRATCH/steps") \
  $'h3 h2\nh1 h3\nh2 h1\n'
steps_table "all - FAIL
h1 h2 FAIL
h2 h3 FAIL
h3 h4 pass
h4 h1 pass" >"$SCRATCH/steps"
expect_bytes "the follow-ups where one host fails every group" <(plan_follow_ups "$SCRATCH/steps") ""

# --- speed: what real probes measured, judged against the cluster itself

speeds="$(dirname "$0")/speeds"
SLOW_FACTOR=4
# Healthy clusters of 16 test hosts that share two cores: no finding, though
# the load of the probe makes some links slow (measured alone, they are not).
for sample in "$speeds"/*-healthy*; do
  found=$(judge_speeds findings "$sample" /dev/null | tail -n +2)
  [ -z "$found" ] || fail "$(basename "$sample"): a healthy cluster is called slow: $found"
done
# One host that sends at 1 Mbit/s: named, from the probe alone.
slow="$speeds/openmpi4.1-h3-sends-at-1mbit"
: >"$SCRATCH/named"
expect_lines "a host that sends slowly" \
  "$(judge_speeds findings "$slow" /dev/null "$slow.inits" /dev/null "$SCRATCH/named" | tail -n +2)" \
  '^1[56] slow links \(bandwidth below 1/4 of the median [0-9.]+ MB/s, .*\): h3 -> h1 \(0\.1 MB/s\); h3 -> h2 ' \
  '^every slow link has h3 at one end: its link, or its switch port\?$' '! MPI_Init'
expect_bytes "the host named" "$SCRATCH/named" $'h3\n'
# Its slowest link, and no other of its links, is measured again alone,
# first; where that one is slow again, the host stays named.
read -r _ a b < <(judge_speeds candidates "$slow" | sort -gr)
[ "$a" = h3 ] || [ "$b" = h3 ] || fail "the slow host's slowest link is not measured alone first: $a -> $b"
[ "$(judge_speeds candidates "$slow" | grep -c 'h3')" -eq 1 ] || fail "more than one link of the slow host is measured alone"
awk -v a="$a" -v b="$b" '$1 == a && $2 == b' "$slow" >"$SCRATCH/alone"
expect_lines "a slow host whose link was slow again alone" \
  "$(judge_speeds findings "$slow" "$SCRATCH/alone" | tail -n +2)" '^every slow link has h3 at one end'
# A slow host that makes its partners look slow names only itself: here h3's
# links and one slow round trip from h4 to h2 would make h2 and h4 slow too
# (two of their three links into, or out of, them each).
four_hosts_speeds() {
  local a b
  for a in h1 h2 h3 h4; do
    for b in h1 h2 h3 h4; do
      [ "$a" = "$b" ] || echo "$a $b 0.000400 40000000 8 16"
    done
  done
}
four_hosts_speeds | awk '
  $1 == "h3" { $4 = 100000 } $2 == "h3" && $1 != "h4" { $4 = 9000000 }
  $1 == "h4" && $2 == "h2" { $3 = 0.006 } { print }' >"$SCRATCH/partners"
expect_lines "a slow host and a partner's load" \
  "$(judge_speeds findings "$SCRATCH/partners" /dev/null | tail -n +2)" \
  '^every slow link has h3 at one end' '! h2 is at one end|h4 is at one end'
# Two links into one host slow for a moment, from the load of the hosts
# that share cores: measured alone, one of them is not, and nothing is named.
four_hosts_speeds | awk '$2 == "h4" && $1 != "h2" { $3 = 0.007 } { print }' >"$SCRATCH/moment"
read -r _ a b < <(judge_speeds candidates "$SCRATCH/moment" | sort -gr)
[ "$b" = h4 ] || fail "a link into the host that looks slow is not measured alone: $a -> $b"
four_hosts_speeds | awk -v a="$a" -v b="$b" '$1 == a && $2 == b' >"$SCRATCH/alone"
found=$(judge_speeds findings "$SCRATCH/moment" "$SCRATCH/alone" | tail -n +2)
[ -z "$found" ] || fail "a host whose links were slow for a moment is named: $found"
# A link that no host explains counts only where it was slow again alone.
read -r _ a b < <(judge_speeds candidates "$speeds/openmpi4.1-healthy-b" | sort -gr)
[ -n "$b" ] || fail "the noisiest healthy sample has no link to measure alone"
awk -v a="$a" -v b="$b" '$1 == a && $2 == b { $4 = 1000; print }' "$speeds/openmpi4.1-healthy-b" >"$SCRATCH/alone"
expect_lines "a link slow again alone" \
  "$(judge_speeds findings "$speeds/openmpi4.1-healthy-b" "$SCRATCH/alone" | tail -n +2)" \
  "^1 slow links .*: $a -> $b \(.*; alone: 0\.0 MB/s.*\)$" '! at one end'
# A host slow to enter, and one slow to start MPI.
printf '%s\n' "h1 0.4" "h2 0.5" "h3 5.2" "h4 0.6" >"$SCRATCH/entries"
printf '%s\n' "h1 0.7" "h2 9.0" "h3 0.8" "h4 0.6" >"$SCRATCH/inits"
expect_lines "hosts slow to enter and to start" \
  "$(judge_speeds findings "$speeds/mpich4.0-healthy" /dev/null "$SCRATCH/inits" "$SCRATCH/entries" /dev/null)" \
  '^entering h3 took 5\.2 s, against a median of 0\.6 s: is its ssh server looking up names' \
  '^MPI_Init took 9\.0 s on h2, against a median of 0\.8 s' '! h1|h4'

# --- the hosts fit to use

HOSTS=(h1 h2 h3 h4) MODE=hosts HOSTFILE="$SCRATCH/hostfile"
printf '%s\n' "# the cluster" "h1 slots=2" "h2:2" "h3" "h4 slots=1" "h1" >"$HOSTFILE"
mkdir "$SCRATCH/fit"
steps_table "all - FAIL
h1 h2 pass
h2 h3 FAIL
h3 h4 FAIL
h4 h1 pass" >"$SCRATCH/fit/steps"
echo h3 >"$SCRATCH/fit/named"
expect_lines "what the verdict says of them" "$(write_good_hosts "$SCRATCH/fit" "$SCRATCH/good")" \
  '^hosts that passed everything: 3 of 4, written to .*/good$'
expect_bytes "the hostfile of the hosts that passed" "$SCRATCH/good" $'h1 slots=2\nh2:2\nh4 slots=1\n'
# Where a step failed and no host was named, none of its hosts is fit.
rm "$SCRATCH/fit/named"
write_good_hosts "$SCRATCH/fit" "$SCRATCH/good" >/dev/null
expect_bytes "the hosts fit where nothing was named" "$SCRATCH/good" ""
# Under Slurm, the nodes to leave out.
echo h3 >"$SCRATCH/fit/named"
expect_lines "the nodes to leave out" "$(MODE=slurm write_good_hosts "$SCRATCH/fit" "")" \
  '^nodes that did not pass: --exclude=h3$'

# --- a launcher that will not end when asked is killed, and says so in its step

# running PID: whether PID is a process that has not ended. One that was
# killed may stay a zombie a moment, until the machine's init reaps it.
running() {
  local state
  state=$(ps -o stat= -p "$1") || return 1
  [[ "$state" != Z* ]]
}

# The output of the stand-ins for launchers below is complete once it says
# "done".
# shellcheck disable=SC2317 # launch_watched calls it
done_output_complete() { grep -q '^done' "$1/launcher.stdout"; }

# A "launcher" that prints a complete group's output, then ignores SIGTERM.
(
  FAILURES=0
  dir="$SCRATCH/deaf"
  mkdir "$dir"
  COMMAND=(bash -c 'trap "" TERM; echo done; exec sleep 60')
  LAUNCH_LIMIT=30 WATCH_GRACE=0 WATCH_COMPLETE=done_output_complete
  launch_watched "$dir" 2>"$SCRATCH/deaf.stderr"
  expect_bytes "the check's standard error, where it killed a launcher" "$SCRATCH/deaf.stderr" ""
  expect_lines "how that launch ended" "$(cat "$dir/end")" '^status 137$' '^ended grace$'
  [ "$FAILURES" -eq 0 ] || exit 1
) || fail "a launcher that had to be killed was not recorded so, or bash told the user"

# --- the ranks that wrote a line, counted from each launcher's tags

# Each a rank's own: rank 0 twice, one line with the words inside it, one
# line of the launcher's own, one rank cut off in the middle of its tag.
for launcher in "openmpi 4.1 [1,R]<stdout>:" "openmpi 5.0 [1,R]<stdout>: " "mpich 4.0 [R] " "srun - R: "; do
  read -r flavour version _ <<<"$launcher"
  tag=${launcher#"$flavour $version "}
  (
    LAUNCHER_FLAVOUR=$flavour LAUNCHER_VERSION=$version
    if [ "$flavour" = srun ]; then srun_tagged_output_flags; else tagged_output_flags; fi
    for rank in 0 0 2 11; do
      echo "${tag/R/$rank}mpi-hello-pairs-done $rank 0.5"
    done >"$SCRATCH/tagged"
    {
      echo "${tag/R/3}said mpi-hello-pairs-done 3 0.5"
      echo "mpi-hello-pairs-done 4 0.5"
      printf '%s' "${tag/R/5}" | head -c 2
      echo
    } >>"$SCRATCH/tagged"
    [ "$(ranks_that_wrote "$SCRATCH/tagged" "mpi-hello-pairs-done ")" = 3 ] ||
      { echo "FAIL: under $flavour $version, $(ranks_that_wrote "$SCRATCH/tagged" "mpi-hello-pairs-done ") ranks wrote, not 3" >&2; exit 1; }
  ) || fail "the ranks that wrote a line were miscounted from $launcher's tags"
done

# --- a launch that hangs once its output is complete is waited for as long
# as the output took, within bounds

# "TOOK_US MOST_US GRACE_US"
while read -r took most want; do
  grace_for "$took" "$most"
  [ "$GRACE_US" = "$want" ] || fail "grace_for $took $most set $GRACE_US, not $want"
done <<'EOF'
300000 5000000 1000000
2500000 5000000 2500000
9000000 5000000 5000000
300000 0 0
EOF
# A "launcher" whose output is complete at once, then never ends: it goes on
# about a second more, not the most it may (WATCH_GRACE).
(
  FAILURES=0
  dir="$SCRATCH/hangs"
  mkdir "$dir"
  COMMAND=(bash -c 'echo done; exec sleep 60')
  LAUNCH_LIMIT=30 WATCH_GRACE=5 WATCH_COMPLETE=done_output_complete
  launch_watched "$dir"
  expect_lines "how that launch ended" "$(cat "$dir/end")" '^ended grace$' '^seconds (0|1|2)\.'
  [ "$FAILURES" -eq 0 ] || exit 1
) || fail "a launch that hung as soon as its output was complete was waited for longer than its output took"

# --- a launch whose output is complete is left to end by itself, and does
# not outlive the check

# A "launcher" that prints its output, then takes a second to end.
(
  FAILURES=0
  dir="$SCRATCH/detached"
  mkdir "$dir"
  COMMAND=(bash -c 'echo done; sleep 1')
  LAUNCH_LIMIT=30 WATCH_GRACE=5 WATCH_COMPLETE=done_output_complete WATCH_DETACH=1 DETACHED=()
  start=${EPOCHREALTIME/./}
  launch_watched "$dir"
  [ "$((${EPOCHREALTIME/./} - start))" -lt 800000 ] || fail "the check waited for a launcher whose output was complete"
  expect_lines "how that launch stands while it ends" "$(cat "$dir/end")" '^ended detached$'
  settle_detached
  [ "$((${EPOCHREALTIME/./} - start))" -ge 1000000 ] || fail "the check did not wait for the launcher before going on"
  expect_lines "how that launch ended" "$(cat "$dir/end")" '^status 0$' '^ended self$'
  [ "$FAILURES" -eq 0 ] || exit 1
) || fail "a launch left to end by itself was not waited for, or not recorded so"
# A check that ends, however, while such a launcher still runs, ends it.
(
  dir="$SCRATCH/outlived"
  mkdir "$dir"
  trap settle_detached EXIT
  COMMAND=(bash -c 'echo done; exec sleep 60')
  LAUNCH_LIMIT=30 WATCH_GRACE=1 WATCH_COMPLETE=done_output_complete WATCH_DETACH=1 DETACHED=()
  launch_watched "$dir"
  echo "${DETACHED[0]%% *}" >"$dir/pid"
  exit 3
) && fail "the check's own exit status was lost"
read -r pid <"$SCRATCH/outlived/pid"
! running "$pid" || fail "a launcher left to end by itself outlived the check (process $pid)"
kill -KILL "$pid" 2>/dev/null || true

# --- what an agent leaves in its own session is ended, also once the agent
# itself has gone (a launcher's agent that failed, its ranks still running)

# An "agent" that starts a "rank" in the background and leaves at once.
cat >"$SCRATCH/leaving-agent" <<'AGENT'
#!/usr/bin/env bash
sleep 60 >/dev/null 2>&1 </dev/null &
echo "$!" >"$RANK_PID_FILE"
AGENT
chmod +x "$SCRATCH/leaving-agent"
# launch_leaving_agent DIR: a launch, its files in DIR, whose "launcher"
# starts that agent as a launcher does, in a session of its own; the rank's
# process number goes to DIR/rank.pid.
# With SESSION_BESIDE=1 what is left is ended beside what follows, and
# waited for as the check finishes.
launch_leaving_agent() {
  (
    mkdir "$1"
    export MPI_HELLO_AGENT="$SCRATCH/leaving-agent" RANK_PID_FILE="$1/rank.pid"
    # shellcheck disable=SC2016 # expanded by the launcher
    COMMAND=(bash -c 'setsid "$1" h1 true; echo done' launcher "$SUPPORT_DIR/agent-exec")
    LAUNCH_LIMIT=30 WATCH_GRACE=0 WATCH_COMPLETE="" DETACHED=() SESSION_KILLS=()
    launch_watched "$1"
    [ -z "${SESSION_KILLS[*]}" ] || wait "${SESSION_KILLS[@]}"
  )
}
launch_leaving_agent "$SCRATCH/orphan"
read -r pid <"$SCRATCH/orphan/rank.pid"
! running "$pid" || fail "a rank that its agent left behind outlived its launch (process $pid)"
kill -KILL "$pid" 2>/dev/null || true

# The same "agent", but its "rank" in a session of its own, as MPICH 4.2's
# proxies start ranks: no session or parent of the launch's leads to it.
sed -i 's/^sleep 60/setsid sleep 60/' "$SCRATCH/leaving-agent"
launch_leaving_agent "$SCRATCH/orphan-session"
read -r pid <"$SCRATCH/orphan-session/rank.pid"
! running "$pid" || fail "a rank in a session of its own, left behind by its agent, outlived its launch (process $pid)"
kill -KILL "$pid" 2>/dev/null || true
SESSION_BESIDE=1 launch_leaving_agent "$SCRATCH/orphan-beside"
read -r pid <"$SCRATCH/orphan-beside/rank.pid"
! running "$pid" || fail "a rank left behind by a launch that ended by itself outlived the end of its session beside what followed (process $pid)"
kill -KILL "$pid" 2>/dev/null || true

# --- a rank crashed by the MPI library's race in MPI_Init: the group runs again

# What srun printed of a healthy group of two, labelled, as the race's
# sample shows its lines.
printf '%s\n' "0: ${RANK_HOST_MARK}h1" "1: ${RANK_HOST_MARK}h2" "0: There are 2 processes" "1: " \
  '1: Process 1 has received string "Hello World" from process 0.' >"$SCRATCH/srun-pass.stdout"
# launch_watched DIR: instead of a launch, the race's sample first, then the
# healthy group.
launch_watched() {
  if [ ! -d "$1/first-run" ]; then
    cp "$samples/openmpi5.0-init-race"/{end,launcher.stdout,launcher.stderr} "$1"
  else
    cp "$SCRATCH/srun-pass.stdout" "$1/launcher.stdout"
    : >"$1/launcher.stderr"
    printf 'status 0\nseconds 0.5\nended self\ncomplete\n' >"$1/end"
  fi
}
# check_state NAME FLAVOUR VERSION MODE: what run_group needs of a check
# whose launcher is FLAVOUR VERSION, in MODE, its run's folder SCRATCH/NAME,
# with hosts h1 and h2 that give themselves those names.
check_state() {
  FAILURES=0
  LAUNCHER_FLAVOUR=$2 LAUNCHER_VERSION=$3 MODE=$4 TIME_LIMIT=10 PROGRAM=/bin/mpi-hello
  PROGRAM_FLAVOUR=$2 PROGRAM_FLAVOUR_OR_LAUNCHER=$2 BAD_HOSTS=" " STEP_TOTAL=2
  WORK="$SCRATCH/$1"
  mkdir -p "$WORK"
  : >"$WORK/steps"
  STEPS_BEGUN=0 DETACHED=()
  declare -gA HOST_SELF_NAME=([h1]=h1 [h2]=h2)
}
(
  check_state race openmpi 5.0 slurm
  run_group pair "h1 -> h2" 2 h1 h2 2>"$SCRATCH/race.stderr" || cat "$SCRATCH/race.stderr" >&2
  expect_lines "the step of a group that the race crashed once" "$(cut -f 3 "$WORK/steps")" '^warn$'
  expect_lines "its details" "$(cat "$WORK/step.1/details")" \
    '^the first run of this group crashed in MPI_Init \(.*first-run\): rank 1 on h2 crashed in MPI_Init' \
    '^it passed when started again'
  [ "$FAILURES" -eq 0 ] || exit 1
) || fail "a group that the MPI library's race crashed once was not run again and judged by that"
# The probe that starts once the whole group's launch has ended, while the
# group is judged, is ended when the race makes the group run again, and
# starts again after that run: two launches never run at once.
(
  check_state race-probe openmpi 5.0 slurm
  # A probe that runs until it is ended, as start_early_probe leaves it.
  # shellcheck disable=SC2317 # called through AFTER_LAUNCH
  start_early_probe() {
    EARLY_PROBE="$WORK/step.$((STEP_INDEX + 1))"
    mkdir "$EARLY_PROBE"
    sleep 60 &
    EARLY_PROBE_PID=$! EARLY_PROBE_START_US=${EPOCHREALTIME/./}
    echo "$EARLY_PROBE_PID" >>"$WORK/probes"
  }
  AFTER_LAUNCH=start_early_probe run_group group "all 2 hosts" 2 h1 h2 2>"$SCRATCH/race-probe.stderr" ||
    cat "$SCRATCH/race-probe.stderr" >&2
  mapfile -t probes <"$WORK/probes"
  [ "${#probes[@]}" -eq 2 ] || fail "the probe started ${#probes[@]} times, not once after each run of the group"
  ! running "${probes[0]}" || fail "the probe that started after the crashed run still ran while the group ran again"
  running "${probes[1]:-0}" || fail "the probe that started after the second run was not left running"
  [ "$EARLY_PROBE" = "$WORK/step.2" ] && [ -d "$EARLY_PROBE" ] || fail "the second probe's folder is not the next step's"
  kill -KILL "${probes[@]}" 2>/dev/null || true
  [ "$FAILURES" -eq 0 ] || exit 1
) || fail "a probe started beside the judging of a group was not ended when the group ran again"

# --- the whole group starts beside the pre-flight, and is ended, unjudged,
# where a host failed it
(
  check_state early-group mpich 4.0 hosts
  BAD_HOSTS=" h2 "
  mkdir "$WORK/step.1"
  COMMAND=(sleep 60)
  launch_start "$WORK/step.1"
  EARLY_GROUP="$WORK/step.1"
  run_group group "all 2 hosts" 2 h1 h2 2>/dev/null
  ! running "$LAUNCH_PID" || fail "a group started beside the pre-flight outlived a host's failed pre-flight"
  expect_lines "its step" "$(cut -f 1,3 "$WORK/steps")" $'^1\tskip$'
  expect_lines "its details" "$(cat "$WORK/step.1/details")" '^not judged: h2 failed its pre-flight check'
  kill -KILL "$LAUNCH_PID" 2>/dev/null || true
  [ "$FAILURES" -eq 0 ] || exit 1
) || fail "a group started beside the pre-flight was not ended where a host failed it"

# --- the JUnit report, read by a real XML reader

WORK="$SCRATCH/run"
mkdir -p "$WORK/step.1" "$WORK/step.2"
printf '1\tgroup\tFAIL\t-\t1.5\tall 2 hosts <&>\th1\th2\th1 h2\n2\tpair\twarn\t-\t0.5\th1 -> h2\th1\th2\th1 h2\n' \
  >"$WORK/steps"
cp "$samples/openmpi4.1-control-characters/launcher.stderr" "$WORK/step.1/details"
printf 'colour \033[1;31mred\033[0m, a bell \a, quotes "\x27, bytes \xff\xfe, and & < >\n' \
  >>"$WORK/step.1/details"
printf 'a warning\n' >"$WORK/step.2/details"
write_junit "$WORK" >"$SCRATCH/report.xml"
if ! xmllint --noout "$SCRATCH/report.xml" 2>"$SCRATCH/xmllint.out"; then
  fail "xmllint does not take the JUnit report: $(head -n 5 "$SCRATCH/xmllint.out")"
fi
[ "$(xmllint --xpath 'string(/testsuite/@failures)' "$SCRATCH/report.xml")" = 1 ] ||
  fail "the JUnit report does not count one failure"
expect_lines "the JUnit report" "$(xmllint --xpath 'string(//failure)' "$SCRATCH/report.xml")" \
  'colour red, a bell , quotes "'"'"', bytes , and & < >' '! \[31mred'

# --- the table a person reads

# The pre-flight checks that passed are one line, with the longest time, also
# where each took less than a twentieth of a second.
printf '1\tpreflight\tpass\t-\t0.0\tpre-flight h1\t-\t-\th1\n2\tpreflight\tpass\t-\t0.0\tpre-flight h2\t-\t-\th2\n3\tgroup\tpass\t-\t0.6\tall 2 hosts\th1\th2\th1 h2\n' \
  >"$SCRATCH/steps"
expect_bytes "the table of two quick pre-flight checks and a group" <(print_table "$SCRATCH/steps") \
  "step                 result  seconds
pre-flight, 2 hosts  pass        0.0
all 2 hosts          pass        0.6
"

# --- a group's command keeps its environment

# shellcheck disable=SC2016 # for the kept command's shell
COMMAND=(sh -c 'echo "$UCX_NET_DEVICES $MPIEXEC_TIMEOUT"')
STEP_NAME="h1 -> h2"
mkdir "$SCRATCH/kept"
(
  export UCX_NET_DEVICES="eth0 with blanks" MPIEXEC_TIMEOUT=12
  write_command_file "$SCRATCH/kept"
)
expect_bytes "what the kept command repeats" <(env -u UCX_NET_DEVICES -u MPIEXEC_TIMEOUT \
  "$SCRATCH/kept/command") $'eth0 with blanks 12\n'

# --- bad input: exit 2, a message, and nothing run

# refused WHAT PATTERN ARG...: the check, given ARGs, exits 2 with a
# message that matches PATTERN, and starts nothing.
refused() {
  local what=$1 pattern=$2 status=0
  shift 2
  mkdir -p "$SCRATCH/tmp"
  TMPDIR="$SCRATCH/tmp" "$check" "$@" >"$SCRATCH/out" 2>"$SCRATCH/err" </dev/null || status=$?
  [ "$status" -eq 2 ] || fail "$what: the check exited $status, not 2: $(cat "$SCRATCH/err")"
  grep -qE -- "$pattern" "$SCRATCH/err" || fail "$what: the message does not say '$pattern': $(cat "$SCRATCH/err")"
  ! grep -q '^\[1/' "$SCRATCH/err" || fail "$what: the check started a step"
  [ -z "$(ls -A "$SCRATCH/tmp")" ] || fail "$what: the check made files: $(ls "$SCRATCH/tmp")"
}
hostfile="$SCRATCH/hosts"
# shellcheck disable=SC2016 # the hostfile's text, as a user's file holds it
for name in '-oProxyCommand=touch${IFS}/tmp/owned' 'a/b' 'h1;reboot' '"h1"' "h1'" '$(reboot)' \
  '`reboot`' 'h1|x' 'h1&' '.hidden'; do
  printf 'h1\n%s slots=2\n' "$name" >"$hostfile"
  refused "the host name $name" "line 2 of $hostfile: '.*' is not a host name" --hostfile "$hostfile"
done
printf 'h1 slots=2\nh2\n# h3\nh1:4\n-bad\n' >"$hostfile"
refused "a host named twice" "line 4 of $hostfile names h1 again \(first at line 1 of $hostfile\); it is checked once" \
  --hostfile "$hostfile"
printf '# no hosts\n\n' >"$hostfile"
refused "an empty hostfile" "names no host" --hostfile "$hostfile"
refused "a hostfile that is a folder" "cannot read the hostfile" --hostfile "$SCRATCH"
refused "a missing hostfile" "cannot read the hostfile" --hostfile "$SCRATCH/none"
refused "a time limit that is not a number" "take whole numbers" --timeout 1m -n 2
refused "a group of one" "no rank 1 to greet" -n 1
refused "an unknown option" "unknown option '--frobnicate'" --frobnicate
refused "an option without its value" "--hostfile needs a value" --hostfile

finish
