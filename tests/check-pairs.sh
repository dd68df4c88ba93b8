#!/usr/bin/env bash
# check-pairs.sh CASE PAIRS PEER
# The pair probe (PAIRS) on this machine, each rank standing for a host; it
# must report every directed link exactly as the case says:
#   healthy    5 ranks (one rests each round): every directed link once, ok,
#              with its own text, opened by the lower rank, and measured
#              once (--measure);
#   copies     4 hosts, two ranks each (--copies 2): every directed link
#              twice, once opened by its sender and once answered, and
#              measured once, by the first copy;
#   mute       rank 2 is a peer that joins MPI and answers nothing: every
#              link from it has no answer, no link into it is reported, the
#              rest are ok, and the others finish their rounds in the time
#              of their slots, long before the peer wakes;
#   corrupt    rank 1 is a peer that sends a changed greeting: every link
#              from it is wrong, with what arrived, no link into it is
#              reported, the rest are ok, and only they are measured;
#   counted    the corrupt case with --count-passes: only
#              the links that failed have lines, and each rank's last
#              count covers its every slot, with the greetings that passed
#              and their senders;
#   many       18 ranks, 17 rounds: every directed link measured once, and
#              each rank sends its large message in 9 of its rounds, every
#              other one, and none in the 8 others;
#   sampled    18 ranks, 17 rounds, measuring in 4 of them (--measure-in):
#              each rank measures 4 links, each both ways, and sends each
#              its large message;
#   arguments  --help and wrong arguments, without a launcher.

. "$(dirname "$0")/lib/group.sh"

case=$1 pairs=$2 peer=$3
DEADLINE=0.5

# reported_links OUTDIR NPROCS HOSTS: every link line of every rank, as
# "FROM_HOST TO_HOST KIND RESULT TEXT", sorted.
reported_links() {
  local rank
  for ((rank = 0; rank < $2; rank++)); do
    cat "$(rank_output_file "$1" "$rank" stdout)"
  done | awk -v hosts="$3" '$1 == "mpi-hello-pair" { print $2 % hosts, $3 % hosts, $4, $5, $7 }' | sort
}

# expected_links HOSTS COPIES RULE: the lines reported_links must give, where
# RULE FROM TO prints the result of the link from FROM to TO (ok, wrong or
# no-answer), or nothing where no line may come.
expected_links() {
  local hosts=$1 copies=$2 rule=$3 from to kind result text
  for ((from = 0; from < hosts; from++)); do
    for ((to = 0; to < hosts; to++)); do
      [ "$from" -ne "$to" ] || continue
      result=$("$rule" "$from" "$to")
      [ -n "$result" ] || continue
      printf -v text '"%05d>%05d\\x00"' "$from" "$to"
      case "$result" in
      no-answer) text='""' ;;
      wrong) printf -v text '"%05d>%05d\\x00"' "$from" "$((to ^ 1))" ;;
      esac
      for kind in opened answered; do
        if [ "$copies" -eq 2 ] || { [ "$kind" = opened ] && [ "$from" -lt "$to" ]; } ||
          { [ "$kind" = answered ] && [ "$from" -gt "$to" ]; }; then
          echo "$from $to $kind $result $text"
        fi
      done
    done
  done | sort
}

all_ok() { echo ok; }
# Rank 2 answers nothing: no line from it, and no answer from it.
mute_rank_2() {
  if [ "$2" -eq 2 ]; then
    return
  elif [ "$1" -eq 2 ]; then
    echo no-answer
  else
    echo ok
  fi
}
# Rank 1 reports nothing, and everything from it is wrong.
corrupt_rank_1() {
  if [ "$2" -eq 1 ]; then
    return
  elif [ "$1" -eq 1 ]; then
    echo wrong
  else
    echo ok
  fi
}

# expect_counts OUTDIR HOSTS RULE RANK...: the last count that each RANK
# (one a host) wrote of the greetings that passed is of its every slot, and
# of the partners that RULE says are ok into it.
expect_counts() {
  local outdir=$1 hosts=$2 rule=$3 rank from greetings sum
  shift 3
  for rank in "$@"; do
    greetings=0 sum=0
    for ((from = 0; from < hosts; from++)); do
      if [ "$from" -ne "$rank" ] && [ "$("$rule" "$from" "$rank")" = ok ]; then
        greetings=$((greetings + 1)) sum=$((sum + from + 1))
      fi
    done
    echo "mpi-hello-pairs-passed $rank $((hosts - 1 + hosts % 2)) $greetings $sum"
    grep '^mpi-hello-pairs-passed ' "$(rank_output_file "$outdir" "$rank" stdout)" | tail -n 1 >>"$outdir/counts"
  done >"$outdir/counts.expected"
  diff "$outdir/counts.expected" "$outdir/counts" >"$outdir/counts.diff" ||
    fail "the ranks' last counts of greetings passed differ (< expected, > written):
$(cat "$outdir/counts.diff")"
}

# With the passes counted, only what failed has a line.
only_failed_of_corrupt_rank_1() {
  [ "$(corrupt_rank_1 "$@")" != wrong ] || echo wrong
}

# expect_links OUTDIR HOSTS COPIES RULE: the run reported exactly these.
expect_links() {
  local outdir=$1 hosts=$2
  if ! diff <(expected_links "$hosts" "$3" "$4") <(reported_links "$outdir" "$((hosts * $3))" "$hosts") \
    >"$outdir/links.diff"; then
    fail "the probe's links differ from what they must be (< expected, > reported):
$(cat "$outdir/links.diff")"
  fi
}

# expect_done OUTDIR RANK...: each RANK wrote first that it joined MPI, and
# last that it finished its rounds. Where a rank never came to the barrier
# before leaving MPI, the others give up on it, and UCX (under MPICH) warns
# as they leave of the request left behind: the library's lines, on the same
# stream, are not the probe's.
expect_done() {
  local outdir=$1 rank file last
  shift
  for rank in "$@"; do
    file=$(rank_output_file "$outdir" "$rank" stdout)
    [[ "$(head -n 1 "$file")" =~ ^mpi-hello-pairs-joined\ $rank\ [0-9]+\.[0-9]{6}$ ]] ||
      fail "rank $rank did not write first that it joined MPI, and how long that took: $(head -n 1 "$file")"
    last=$(grep '^mpi-hello-pair' "$file" | tail -n 1)
    [[ "$last" == "mpi-hello-pairs-done $rank "* ]] ||
      fail "rank $rank did not write last that it finished its rounds: $last"
  done
}

# expect_speeds OUTDIR NPROCS HOSTS [SKIPPED]: each directed link between
# the HOSTS but SKIPPED's was measured exactly once, by a rank of the first
# copy, with small messages and large ones answered.
expect_speeds() {
  local rank from to
  for ((rank = 0; rank < $2; rank++)); do
    cat "$(rank_output_file "$1" "$rank" stdout)"
  done | awk '$1 == "mpi-hello-pairs-speed" && $6 > 0 && $7 > 0 && $5 > 0 { print $2, $3 }' | sort >"$1/speeds"
  for ((from = 0; from < $3; from++)); do
    for ((to = 0; to < $3; to++)); do
      [ "$from" -eq "$to" ] || [ "$from" -eq "${4:--1}" ] || [ "$to" -eq "${4:--1}" ] || echo "$from $to"
    done
  done | sort | diff - "$1/speeds" >"$1/speeds.diff" ||
    fail "the links measured differ from every directed link once (< expected, > measured):
$(cat "$1/speeds.diff")"
}

run="$SCRATCH/run"
case "$case" in
healthy)
  launch_group "$run" -- 5 "$pairs" --deadline 10 --measure 0.02
  expect_status 0 "$run"
  expect_links "$run" 5 1 all_ok
  expect_speeds "$run" 5 5
  expect_done "$run" 0 1 2 3 4
  ;;
copies)
  launch_group "$run" -- 8 "$pairs" --copies 2 --deadline 10 --measure 0.02
  expect_status 0 "$run"
  expect_links "$run" 4 2 all_ok
  expect_speeds "$run" 8 4
  expect_done "$run" 0 1 2 3 4 5 6 7
  ;;
mute)
  # The peer sleeps past every deadline of the rounds, then leaves.
  launch_group "$run" -- 2 "$pairs" --deadline "$DEADLINE" : 1 "$peer" mute 5 \
    : 1 "$pairs" --deadline "$DEADLINE"
  expect_status 0 "$run"
  expect_links "$run" 4 1 mute_rank_2
  expect_done "$run" 0 1 3
  # Dead links cost their slots of the rounds (3 of a deadline and a quarter
  # each, under 2 s), not the peer's sleep of 5 s: each rank finished well
  # before the peer woke, with room for a loaded machine.
  for rank in 0 1 3; do
    done_after=$(awk '$1 == "mpi-hello-pairs-done" { print $3 }' "$(rank_output_file "$run" "$rank" stdout)")
    awk -v s="${done_after:-99}" 'BEGIN { exit !(s < 4) }' ||
      fail "rank $rank finished its rounds after ${done_after:-never} s, not before the mute peer woke: it waited for the peer"
  done
  ;;
corrupt)
  launch_group "$run" -- 1 "$pairs" --deadline 10 --measure 0.02 : 1 "$peer" corrupt : 2 "$pairs" --deadline 10 --measure 0.02
  expect_status 0 "$run"
  expect_links "$run" 4 1 corrupt_rank_1
  expect_speeds "$run" 4 4 1
  expect_done "$run" 0 2 3
  ;;
counted)
  launch_group "$run" -- 1 "$pairs" --count-passes --deadline 10 : 1 "$peer" corrupt \
    : 2 "$pairs" --count-passes --deadline 10
  expect_status 0 "$run"
  expect_links "$run" 4 1 only_failed_of_corrupt_rank_1
  expect_counts "$run" 4 corrupt_rank_1 0 2 3
  expect_done "$run" 0 2 3
  ;;
many)
  launch_group "$run" -- 18 "$pairs" --deadline 10 --measure 0.005
  expect_status 0 "$run"
  expect_speeds "$run" 18 18
  for ((rank = 0; rank < 18; rank++)); do
    cat "$(rank_output_file "$run" "$rank" stdout)"
  done | awk '$1 == "mpi-hello-pairs-speed" { n[$2 " " ($10 == "unsent" ? "unsent" : "sent")]++ }
    END { for (k in n) print k, n[k] }' | sort -n >"$run/large"
  for ((rank = 0; rank < 18; rank++)); do
    printf '%s sent 9\n%s unsent 8\n' "$rank" "$rank"
  done | sort -n | diff - "$run/large" >"$run/large.diff" ||
    fail "the large messages each rank sent differ from 9 of its 17 links (< expected, > sent):
$(cat "$run/large.diff")"
  ;;
sampled)
  launch_group "$run" -- 18 "$pairs" --deadline 10 --measure 0.005 --measure-in 4
  expect_status 0 "$run"
  for ((rank = 0; rank < 18; rank++)); do
    cat "$(rank_output_file "$run" "$rank" stdout)"
  done | awk '$1 == "mpi-hello-pairs-speed" { print $2, $3, $10 }' | sort >"$run/measured"
  awk '{ n[$1]++; sent[$1] += ($3 != "unsent") } END { for (r in n) print r, n[r], sent[r] }' \
    "$run/measured" | sort -n >"$run/per-rank"
  for ((rank = 0; rank < 18; rank++)); do echo "$rank 4 4"; done | diff - "$run/per-rank" >"$run/per-rank.diff" ||
    fail "each rank must measure 4 links and send each its large message (< expected, > measured, sent):
$(cat "$run/per-rank.diff")"
  awk '{ print $2, $1 }' "$run/measured" | sort | diff <(awk '{ print $1, $2 }' "$run/measured") - >/dev/null ||
    fail "a link was measured one way only: $(cat "$run/measured")"
  ;;
arguments)
  help=$("$pairs" --help) || fail "--help exited $?"
  [[ "$help" == "usage: mpiexec ... mpi-hello-pairs "* ]] || fail "--help said: $help"
  for wrong in "--deadline 0" "--deadline x" "--copies 3" "--deadline" "--ring" "--measure -1" "--measure 11" "--measure-in 0" "--measure-in x"; do
    status=0
    # shellcheck disable=SC2086 # the words of the case
    said=$("$pairs" $wrong 2>&1) || status=$?
    if [ "$status" -ne 2 ] || [[ "$said" != "mpi-hello-pairs: "*"(see --help)" ]]; then
      fail "'$wrong' exited $status and said: $said"
    fi
  done
  ;;
*)
  echo "usage: check-pairs.sh healthy|copies|mute|corrupt|counted|many|sampled|arguments PAIRS PEER" >&2
  exit 2
  ;;
esac

finish
