# shellcheck shell=bash disable=SC2034 # sets globals for its callers
# Sourced by the run script and the tests: everything that differs between the
# MPI launchers we support, and between their releases, lives here. Callers
# say what they want (a group of N, each rank's output in files, ranks over
# these hosts, messages over TCP); the functions below say it in the words of
# the launcher at hand.
#
#   Open MPI 4 (Debian 12): mpiexec is ORTE's orterun.
#   Open MPI 5 (Debian 13): mpiexec is PRRTE's prterun, with PMIx 5; its own
#     settings go with --prtemca, the library's with --mca.
#   MPICH (both): mpiexec is hydra.
#
# The build records LAUNCHER_FLAVOUR (openmpi or mpich) and LAUNCHER_VERSION
# (major.minor) beside the launcher's path, as the check's launchers module
# identifies them, so callers source that record.

# launcher_version_below MAJOR.MINOR
launcher_version_below() {
  local major=${LAUNCHER_VERSION%%.*} minor=${LAUNCHER_VERSION#*.}
  [ "$major" -lt "${1%%.*}" ] || { [ "$major" -eq "${1%%.*}" ] && [ "$minor" -lt "${1#*.}" ]; }
}

# Whether the launcher is Open MPI 5 or later (PRRTE).
launcher_is_prrte() { [ "$LAUNCHER_FLAVOUR" = openmpi ] && ! launcher_version_below 5.0; }

# Physical cores, which is what Open MPI counts as slots on a host by default.
physical_cores() {
  local cores
  cores=$(lscpu -p=Core,Socket 2>/dev/null | grep -v '^#' | sort -u | wc -l) || cores=0
  [ "$cores" -gt 0 ] || cores=$(nproc)
  echo "$cores"
}

# launcher_rule_flags NPROCS: sets LAUNCHER_RULE_FLAGS to what any group of
# NPROCS needs on this machine.
#   Open MPI refuses root without --allow-run-as-root, and more processes than
#   cores without --oversubscribe; MPICH has neither rule.
#   Open MPI 5's TCP transport pairs every address of a host with the peer's,
#   finds no pair for the IPv6 ones on a dual-stack host, and says so on
#   standard error ("Unable to find reachable pairing between local and remote
#   interfaces"), several times a rank, although the run goes on over IPv4.
#   Keeping that transport to IPv4 silences it.
launcher_rule_flags() {
  local nprocs=$1
  LAUNCHER_RULE_FLAGS=()
  [ "$LAUNCHER_FLAVOUR" = openmpi ] || return 0
  if [ "$(id -u)" -eq 0 ]; then
    LAUNCHER_RULE_FLAGS+=(--allow-run-as-root)
  fi
  if [ "$nprocs" -gt "$(physical_cores)" ]; then
    LAUNCHER_RULE_FLAGS+=(--oversubscribe)
  fi
  if launcher_is_prrte; then
    LAUNCHER_RULE_FLAGS+=(--mca btl_tcp_disable_family 6)
  fi
}

# The stand-in that becomes each rank's program where the launcher cannot
# keep the ranks' output apart, or start several programs, by itself.
RANK_EXEC="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/rank-exec"

# per_rank_output_flags OUTDIR: sets PER_RANK_FLAGS, launcher flags, and
# PER_RANK_EXEC, words to put before the program, which together keep every
# rank's standard output and error in files below OUTDIR; and OUTPUT_LAYOUT,
# which rank_output_file reads them by.
#   Open MPI 4 writes OUTDIR/ranks/<job>/rank.<N>/std{out,err}, N padded to the
#   width of the group size (rank.00 from 10 processes on).
#   Open MPI 5 would write the same, but PMIx 5.0.7 (Debian 13) loses one of
#   the two files of every rank: the first stream's file creates the rank's
#   folder and the second one's fails on it (PMIX_ERR_EXISTS, and the
#   stream's output is gone). There each rank becomes the program through
#   rank-exec, which sends its two streams to files of a pattern.
#   MPICH fills in a pattern, OUTDIR/ranks/rank.<N>.std{out,err}; it creates
#   no folder, does not truncate an existing file and writes no file for a
#   rank that printed nothing.
per_rank_output_flags() {
  OUTPUT_LAYOUT=$LAUNCHER_FLAVOUR
  PER_RANK_FLAGS=()
  PER_RANK_EXEC=()
  if launcher_is_prrte; then
    per_rank_output_pattern "$1" ""
    PER_RANK_EXEC=("$RANK_EXEC" --output "$1/ranks")
  elif [ "$LAUNCHER_FLAVOUR" = openmpi ]; then
    PER_RANK_FLAGS=(--output-filename "$1/ranks")
  else
    per_rank_output_pattern "$1" %r
    PER_RANK_FLAGS=(-outfile-pattern "$RANK_PATTERN.stdout"
      -errfile-pattern "$RANK_PATTERN.stderr")
  fi
}

# launcher_takes_mpmd: whether the launcher starts several programs as one
# group from one command line (PROGRAM : PROGRAM).
#   Open MPI 5.0.7's prterun dies of a segmentation fault (status 139) on
#   any such line, as on an --app file, and starts nothing; there every rank
#   runs rank-exec, which becomes the program of its rank.
launcher_takes_mpmd() { ! launcher_is_prrte; }

# launcher_mpmd_table FILE FIRST_RANK PROGRAM [ARG...]: adds a range of
# ranks, from FIRST_RANK up to the next range's, to the table that rank-exec
# reads.
launcher_mpmd_table() {
  local file=$1 first=$2 index
  shift 2
  [ -f "$file" ] || echo "RANK_FIRST=()" >"$file"
  index=$(grep -c '^RANK_PROGRAM_' "$file" || true)
  {
    echo "RANK_FIRST+=($first)"
    printf 'RANK_PROGRAM_%s=(' "$index"
    printf ' %q' "$@"
    echo ' )'
  } >>"$file"
}

# per_rank_output_pattern OUTDIR PLACEHOLDER: for launchers that take a file
# name pattern with a placeholder for the rank (MPICH's %r, srun's %t; none
# for rank-exec, which adds the rank itself); sets RANK_PATTERN, to which the
# caller adds .stdout or .stderr.
per_rank_output_pattern() {
  OUTPUT_LAYOUT=pattern
  [ -d "$1/ranks" ] || mkdir -p "$1/ranks"
  RANK_PATTERN="$1/ranks/rank.$2"
}

# rank_output_file OUTDIR RANK stdout|stderr: prints the file that holds what
# the rank wrote to that stream, /dev/null where it wrote nothing.
rank_output_file() {
  rank_output_path "$@"
  echo "$RANK_OUTPUT"
}

# rank_output_path OUTDIR RANK stdout|stderr: sets RANK_OUTPUT to that file,
# without a process of its own, for loops over every rank.
rank_output_path() {
  local outdir=$1 rank=$2 stream=$3 dir
  RANK_OUTPUT=/dev/null
  case "$OUTPUT_LAYOUT" in
  openmpi)
    for dir in "$outdir"/ranks/*/rank.*; do
      [ -f "$dir/$stream" ] || continue
      if [ "$((10#${dir##*.}))" -eq "$rank" ]; then
        RANK_OUTPUT="$dir/$stream"
        return
      fi
    done
    ;;
  pattern)
    [ ! -f "$outdir/ranks/rank.$rank.$stream" ] || RANK_OUTPUT="$outdir/ranks/rank.$rank.$stream"
    ;;
  esac
}

# launcher_group_command OUTPUT OUTDIR [LAUNCHER_FLAG...] -- NPROCS PROGRAM [ARG...] [: NPROCS PROGRAM [ARG...]]...
# Sets GROUP_COMMAND to the command that starts one group of the programs,
# each with CMake's pre- and post-flags around it, and what this machine's
# rules need (launcher_rule_flags). OUTPUT says where the ranks' output goes:
#   files   each rank's streams in files below OUTDIR (per_rank_output_flags),
#           which the ranks' hosts must share;
#   tagged  the launcher's own output, each line led by its rank's tag, to be
#           split into such files on this host by split_tagged_output; each
#           rank first reports its host there (rank-exec --report-host);
#   merged  the launcher's own output, as a user sees it.
# Several programs go to the launcher as apps between colons or, where it
# cannot start several, as one app of rank-exec with a table of them in
# OUTDIR.
launcher_group_command() {
  local output=$1 outdir=$2
  shift 2
  local extra=()
  while [ "$1" != -- ]; do
    extra+=("$1")
    shift
  done
  shift
  PER_RANK_FLAGS=() PER_RANK_EXEC=()
  case "$output" in
  files) per_rank_output_flags "$outdir" ;;
  tagged)
    tagged_output_flags
    PER_RANK_FLAGS=("${TAGGED_OUTPUT_FLAGS[@]}")
    PER_RANK_EXEC=("$RANK_EXEC" --report-host)
    ;;
  esac
  local table="" word
  for word in "$@"; do
    if [ "$word" = : ] && ! launcher_takes_mpmd; then
      table="$outdir/programs"
      rm -f "$table"
    fi
  done
  local apps=() total=0
  while [ $# -gt 0 ]; do
    local nprocs=$1 app_words=()
    shift
    while [ $# -gt 0 ] && [ "$1" != : ]; do
      app_words+=("$1")
      shift
    done
    [ $# -eq 0 ] || shift
    if [ -n "$table" ]; then
      launcher_mpmd_table "$table" "$total" "${app_words[@]}"
    else
      [ "${#apps[@]}" -eq 0 ] || apps+=(:)
      apps+=("${MPIEXEC_NUMPROC_FLAG[@]}" "$nprocs" "${MPIEXEC_PREFLAGS[@]}"
        "${PER_RANK_EXEC[@]}" ${PER_RANK_EXEC[0]+--} "${app_words[0]}" "${MPIEXEC_POSTFLAGS[@]}"
        "${app_words[@]:1}")
    fi
    total=$((total + nprocs))
  done
  if [ -n "$table" ]; then
    apps=("${MPIEXEC_NUMPROC_FLAG[@]}" "$total" "${MPIEXEC_PREFLAGS[@]}"
      "$RANK_EXEC" ${PER_RANK_EXEC[0]+"${PER_RANK_EXEC[@]:1}"} "$table" "${MPIEXEC_POSTFLAGS[@]}")
  fi
  launcher_rule_flags "$total"
  GROUP_COMMAND=("${MPIEXEC[@]}" "${LAUNCHER_RULE_FLAGS[@]}" "${PER_RANK_FLAGS[@]}"
    "${extra[@]}" "${apps[@]}")
}

# tagged_output_flags: sets TAGGED_OUTPUT_FLAGS, launcher flags that lead
# every line a rank writes with a tag naming the rank, and RANK_TAG, a bash
# regular expression that matches such a tag at the start of a line, its
# first group the rank. The launcher writes the lines on the host it runs
# on, so that this works on hosts that share no files.
#   Open MPI 4: --tag-output, "[1,3]<stdout>:" (job, rank, stream).
#   Open MPI 5: --output tag, the same followed by a space.
#   MPICH: -prepend-rank, "[3] ".
#   srun (for srun_tagged_output_flags): --label, "3: ", the rank padded
#   with spaces to the width of the largest.
# LAUNCHER_TAG matches the tag of the launcher's own lines where it tags
# them too: Open MPI 5's "[1,WILDCARD]<stderr>: ".
tagged_output_flags() {
  LAUNCHER_TAG='^$.'
  if launcher_is_prrte; then
    TAGGED_OUTPUT_FLAGS=(--output tag)
    RANK_TAG='^\[[0-9]+,([0-9]+)\]<std(out|err)>: '
    LAUNCHER_TAG='^\[[0-9]+,WILDCARD\]<std(out|err)>: ?'
  elif [ "$LAUNCHER_FLAVOUR" = openmpi ]; then
    TAGGED_OUTPUT_FLAGS=(--tag-output)
    RANK_TAG='^\[[0-9]+,([0-9]+)\]<std(out|err)>:'
  else
    TAGGED_OUTPUT_FLAGS=(-prepend-rank)
    RANK_TAG='^\[([0-9]+)\] '
  fi
}
srun_tagged_output_flags() {
  LAUNCHER_TAG='^$.'
  TAGGED_OUTPUT_FLAGS=(--label)
  RANK_TAG='^ *([0-9]+): '
}

# What rank-exec --report-host writes first, followed by the rank's host name.
RANK_HOST_MARK="mpi-hello-rank-host "

# LAUNCHER_NOISE: the launcher's own lines that say nothing of the group.
#   Open MPI 5 (PRRTE's ssh launcher) sometimes says "[h1:04341] plm:ssh:
#   Warning: setpgid(4346,4346) failed in parent with errno=Permission
#   denied(13)": it and the agent it started both put the agent in a process
#   group of its own, and the agent, quicker, had already done so and become
#   its command, so the second call is refused; the group runs as ever.
LAUNCHER_NOISE='^\[[^]]*\] plm:ssh: Warning: setpgid\([0-9]+,[0-9]+\) failed in parent with errno=Permission denied\(13\)$'

# The awk function that gives the rank of a tag that RANK_TAG matched: its
# last number.
RANK_OF_TAG_AWK='function rank_of(tag,    numbers, count) {
  gsub(/[^0-9]+/, " ", tag)
  count = split(tag, numbers, " ")
  return numbers[count] + 0
}'

# ranks_that_wrote FILE PREFIX: prints how many ranks wrote a line that begins
# with PREFIX in FILE, the launcher's tagged standard output.
ranks_that_wrote() {
  TAG=$RANK_TAG PREFIX=$2 awk "$RANK_OF_TAG_AWK"'
    { gsub(/\000/, "") }
    match($0, ENVIRON["TAG"]) && index(substr($0, RLENGTH + 1), ENVIRON["PREFIX"]) == 1 &&
      !seen[rank_of(substr($0, 1, RLENGTH))]++ { ranks++ }
    END { print ranks + 0 }' "$1"
}

# split_tagged_output OUTDIR: splits the launcher's tagged output in
# OUTDIR/launcher.std{out,err} into each rank's files, as rank_output_file
# reads them, with the host a rank reported in OUTDIR/ranks/rank.<N>.host,
# and leaves the lines without a tag, the launcher's own, in
# OUTDIR/launcher-own.std{out,err}, but for its LAUNCHER_NOISE, which goes
# to OUTDIR/launcher-noise.
split_tagged_output() {
  local outdir=$1 out=/dev/null err=/dev/null
  per_rank_output_pattern "$outdir" ""
  # What an earlier look at the same output split (a launch is looked at
  # while it runs).
  ! compgen -G "$outdir/ranks/rank.*" >/dev/null || rm -f "$outdir"/ranks/rank.*
  [ ! -f "$outdir/launcher.stdout" ] || out="$outdir/launcher.stdout"
  [ ! -f "$outdir/launcher.stderr" ] || err="$outdir/launcher.stderr"
  # One pass of awk: the output of hundreds of ranks is split while the
  # launcher still runs. The patterns come through the environment, which
  # leaves their backslashes as they are. A tag's rank is its last number.
  # Zero bytes are dropped, as the shell's read drops them: Open MPI 5 ends
  # some of its messages with one, and grep takes a file with one for data.
  # awk drops them itself (mawk and gawk keep them in a line).
  NOISE=$LAUNCHER_NOISE OWN=$LAUNCHER_TAG TAG=$RANK_TAG MARK=$RANK_HOST_MARK \
    awk -v dir="$outdir" "$RANK_OF_TAG_AWK"'
    { gsub(/\000/, "") }
    $0 ~ ENVIRON["NOISE"] { noise = noise $0 "\n"; next }
    match($0, ENVIRON["OWN"]) { own[stream] = own[stream] substr($0, RLENGTH + 1) "\n"; next }
    match($0, ENVIRON["TAG"]) {
      rank = rank_of(substr($0, 1, RLENGTH))
      text = substr($0, RLENGTH + 1)
      mark = ENVIRON["MARK"]
      if (stream == "stdout" && substr(text, 1, length(mark)) == mark && !(rank in host)) {
        host[rank] = substr(text, length(mark) + 1)
      } else {
        out[rank "." stream] = out[rank "." stream] text "\n"
      }
      next
    }
    { own[stream] = own[stream] $0 "\n" }
    # Each file is closed once written: a thousand ranks are more files
    # than a process may hold open.
    function write(file, text) { printf "%s", text > file; close(file) }
    END {
      write(dir "/launcher-noise", noise)
      write(dir "/launcher-own.stdout", own["stdout"])
      write(dir "/launcher-own.stderr", own["stderr"])
      for (rank in host) write(dir "/ranks/rank." rank ".host", host[rank] "\n")
      for (key in out) write(dir "/ranks/rank." key, out[key])
    }' stream=stdout "$out" stream=stderr "$err"
}

# srun_group_command OUTDIR PLUGIN HOST... -- PROGRAM [ARG...]: sets
# GROUP_COMMAND to the srun step that starts PROGRAM with rank r on the r-th
# HOST (one HOST a rank), through srun's MPI plug-in PLUGIN, with tagged
# output and each rank's host reported, as launcher_group_command's
# "tagged". Writes OUTDIR/slurm-hostfile.
#   srun's arbitrary distribution places task t on line t of the file named
#   by SLURM_HOSTFILE; --quiet keeps its notes ("job 5 queued and waiting for
#   resources") off standard error, where its errors still go; --overcommit
#   lets a node run more tasks than the allocation gave it processors (the
#   pair probe's two a node, in an allocation of one task a node).
srun_group_command() {
  local outdir=$1 plugin=$2 hosts=()
  shift 2
  while [ "$1" != -- ]; do
    hosts+=("$1")
    shift
  done
  shift
  printf '%s\n' "${hosts[@]}" >"$outdir/slurm-hostfile"
  srun_tagged_output_flags
  GROUP_COMMAND=(env SLURM_HOSTFILE="$outdir/slurm-hostfile" srun --quiet --mpi="$plugin"
    --ntasks="${#hosts[@]}" --overcommit --distribution=arbitrary "${TAGGED_OUTPUT_FLAGS[@]}"
    "$RANK_EXEC" --report-host -- "$@")
}

# srun_lists_mpi_plugin PLUGIN LISTING: whether LISTING, what srun --mpi=list
# printed, names the plug-in. Slurm 22.05 and 24.11 print a heading, then one
# plug-in a line ("pmix", "pmi2", ...), then the versions of PMIx.
srun_lists_mpi_plugin() {
  sed -e '1{/^MPI plugin/d}' -e '/^specific /d' <<<"$2" | tr -s ' \t,' '[\n*]' | grep -qx -- "$1"
}

# launcher_member_killed FILE...: from the launcher's own output, prints
# "RANK HOST HOW" for each member that it reports dead of a signal: RANK is
# "-" where the launcher does not say, HOW "signal N", "exit code N" or the
# signal's name.
#   Open MPI 4 and 5: "... noticed that process rank 0 with PID 12 on node h1
#     exited on signal 9 (Killed)." (standard error; Open MPI 5 breaks the
#     line after "exited on")
#   MPICH 4.0 (hydra, standard output): "=   PID 12 RUNNING AT h1" then
#     "=   EXIT CODE: 9" (the signal's number, for a member killed by one);
#     later releases "=   RANK 0 PID 12 RUNNING AT h1" then
#     "=   KILLED BY SIGNAL: 9 (Killed)".
#   srun: "srun: error: h1: task 0: Killed".
launcher_member_killed() {
  sed -E ':a;/exited on$/{N;s/\n/ /;ba}' "$@" |
    sed -nE 's/.*noticed that process rank ([0-9]+) with PID [0-9]+ on node ([^ ]+) exited on signal ([0-9]+).*/\1 \2 signal \3/p'
  sed -nE '/^=+ +(RANK [0-9]+ )?PID [0-9]+ RUNNING AT /{N
    s/^=+ +(RANK ([0-9]+) )?PID [0-9]+ RUNNING AT ([^ \n]+)\n=+ +KILLED BY SIGNAL: ([0-9]+).*/\2 \3 signal \4/p
    s/^=+ +(RANK ([0-9]+) )?PID [0-9]+ RUNNING AT ([^ \n]+)\n=+ +EXIT CODE: ([0-9]+).*/\2 \3 exit code \4/p
  }' "$@" | sed -E 's/^ /- /'
  sed -nE 's/^srun: error: ([^:]+): tasks? ([0-9]+)[^:]*: (Killed|Segmentation fault|Aborted|Terminated)$/\2 \1 \3/p' "$@"
}

# ranks_over_hosts NPROCS HOST...: sets RANK_HOSTS, the host of each rank of
# a group of NPROCS dealt out to the HOSTs in turn: rank r on host r mod count.
ranks_over_hosts() {
  local nprocs=$1 rank
  shift
  RANK_HOSTS=()
  for ((rank = 0; rank < nprocs; rank++)); do
    RANK_HOSTS+=("${@:rank % $# + 1:1}")
  done
}

# launcher_hosts_flags HOSTFILE AGENT SUBNET IFACE HOST...: sets HOSTS_FLAGS,
# which place rank r on the r-th HOST (one HOST a rank), enter the hosts with
# AGENT instead of ssh, and keep the launcher's own connections on SUBNET
# (interface IFACE). An empty AGENT, SUBNET or IFACE leaves the launcher's
# default. Writes HOSTFILE.
#   Open MPI: the sequential mapper, which puts rank r on line r of the
#     hostfile. Mapping by node would not do: it puts rank 0 on the launching
#     host whenever that host is in the file, wherever it stands there. The
#     agent and the daemons' network are settings: ORTE's plm_rsh_agent and
#     oob_tcp_if_include with --mca, PRRTE's plm_ssh_agent and
#     oob_tcp_if_include with --prtemca (both take a subnet or an
#     interface's name). PRRTE's daemons (Open MPI 5) leave the session
#     that entered their host (setsid) unless asked to stay in it: one that
#     cannot connect back to the launcher stays running there after the
#     launcher has been ended, out of reach. --leave-session-attached keeps
#     them in it, where ending the launcher's session ends them.
#   MPICH (hydra): a hostfile of names, one slot a line, which hydra fills in
#     the file's order; the agent with -launcher-exec, its own connections
#     with -iface.
launcher_hosts_flags() {
  local hostfile=$1 agent=$2 subnet=$3 iface=$4
  shift 4
  printf '%s\n' "$@" >"$hostfile"
  case "$LAUNCHER_FLAVOUR" in
  openmpi)
    HOSTS_FLAGS=(--hostfile "$hostfile" --map-by seq)
    local setting=--mca agent_name=plm_rsh_agent
    if launcher_is_prrte; then
      setting=--prtemca
      agent_name=plm_ssh_agent
      HOSTS_FLAGS+=(--leave-session-attached)
    fi
    [ -z "$agent" ] || HOSTS_FLAGS+=("$setting" "$agent_name" "$agent")
    [ -z "${subnet:-$iface}" ] || HOSTS_FLAGS+=("$setting" oob_tcp_if_include "${subnet:-$iface}")
    ;;
  mpich)
    HOSTS_FLAGS=(-f "$hostfile")
    [ -z "$agent" ] || HOSTS_FLAGS+=(-launcher ssh -launcher-exec "$agent")
    [ -z "$iface" ] || HOSTS_FLAGS+=(-iface "$iface")
    ;;
  esac
}

# launcher_message_network IFACE: makes the ranks pass their messages on
# interface IFACE; sets MESSAGE_NETWORK_FLAGS, and exports what the library
# reads from the environment.
#   Open MPI: its TCP transport's btl_tcp_if_include.
#   MPICH: UCX's UCX_NET_DEVICES (it warns when the device does not exist).
launcher_message_network() {
  MESSAGE_NETWORK_FLAGS=()
  case "$LAUNCHER_FLAVOUR" in
  openmpi) MESSAGE_NETWORK_FLAGS=(--mca btl_tcp_if_include "$1") ;;
  mpich) export UCX_NET_DEVICES="$1" ;;
  esac
}

# program_mpi_flavour PROGRAM: prints which MPI the program is linked with,
# in the words of LAUNCHER_FLAVOUR (openmpi or mpich), or "unknown".
program_mpi_flavour() {
  local libraries
  libraries=$(ldd "$1" 2>/dev/null) || true
  case "$libraries" in
  *libmpi.so.*) echo openmpi ;;
  *libmpich.so.*) echo mpich ;;
  *) echo unknown ;;
  esac
}

# mpi_name FLAVOUR: the name people know it by.
mpi_name() {
  case "$1" in
  openmpi) echo "Open MPI" ;;
  mpich) echo MPICH ;;
  *) echo "an unknown MPI" ;;
  esac
}

# launcher_tcp_transports SUBNET: makes the ranks pass their messages over TCP
# on SUBNET where the launcher's MPI allows choosing.
#   Open MPI: its ob1 layer with only the self and tcp transports (not UCX).
#   MPICH: its default. It carries messages over UCX, which picks TCP between
#     hosts by itself when they do not share memory.
launcher_tcp_transports() {
  if [ "$LAUNCHER_FLAVOUR" = openmpi ]; then
    export OMPI_MCA_pml=ob1 OMPI_MCA_btl=self,tcp OMPI_MCA_btl_tcp_if_include="$1"
  fi
}

# launcher_transport_report: makes the ranks' MPI library report the
# transports it picks for each peer; sets TRANSPORT_REPORT_FLAGS, launcher
# flags, and exports what the library reads from the environment.
#   Open MPI: its ob1 layer says, on each rank's standard error, "Using tcp btl
#     for send to [[job,1],rank]" (btl_base_verbose).
#   MPICH: UCX's information log, on each rank's standard output, lists the
#     configuration of every endpoint a rank made, whose tag lane carries
#     MPI's point-to-point messages: "ep_cfg[1]: tag(tcp/eth0) ..." (UCX 1.13,
#     Debian 12), "ucp_context_0 inter-node cfg#1 tag(tcp/eth0) ..." (UCX
#     1.18, Debian 13).
launcher_transport_report() {
  TRANSPORT_REPORT_FLAGS=()
  case "$LAUNCHER_FLAVOUR" in
  openmpi) TRANSPORT_REPORT_FLAGS=(--mca btl_base_verbose 100) ;;
  mpich) export UCX_LOG_LEVEL=info ;;
  esac
}

# transport_to_peer STDOUT STDERR PEER: from the report of one rank of a group
# of two, prints the transport its messages to rank PEER took (such as "tcp",
# "tcp/eth0" or "sysv/memory").
transport_to_peer() {
  case "$LAUNCHER_FLAVOUR" in
  openmpi)
    sed -n 's/.* Using \([a-z0-9]*\) btl for send to \[\[[0-9]*,[0-9]*\],'"$3"'\].*/\1/p' "$2"
    ;;
  mpich)
    # Two endpoints: one to the rank itself (over UCX's self transport), and
    # the one to its peer.
    sed -n 's/.* \(ep_cfg\[[0-9]*\]:\|cfg#[0-9]*\) tag(\([^ )]*\).*/\2/p' "$1" | grep -v '^self/'
    ;;
  esac
}

# transport_report_lines: a pattern of the lines that the report adds to the
# ranks' output, to leave out before comparing the program's own.
transport_report_lines() {
  case "$LAUNCHER_FLAVOUR" in
  openmpi) echo '^\[[^]]*:[0-9]*\] ' ;;
  mpich) echo '^\[[0-9.]*\] \[[^]]*\] .* UCX ' ;;
  esac
}

# srun_mpi_plugin [FLAVOUR]: the srun MPI plug-in that this MPI's library (or
# FLAVOUR's) starts under:
# PMIx for Open MPI, PMI-2 for MPICH (Debian builds it for hydra's PMI).
srun_mpi_plugin() {
  case "${1:-$LAUNCHER_FLAVOUR}" in
  openmpi) echo pmix ;;
  mpich) echo pmi2 ;;
  esac
}

# launcher_leaves_agents: whether the launcher, giving up on a group, may
# leave the agents it started (ssh, entering the hosts) running, with its
# proxies on the hosts they entered.
#   MPICH 4.2's hydra (Debian 13) does, when one host's proxy cannot connect
#     back: it exits at once, and the other hosts' proxies stay, each in a
#     session of its own, for more than 20 s. MPICH 4.0's and Open MPI's
#     launchers end theirs.
launcher_leaves_agents() { [ "$LAUNCHER_FLAVOUR" = mpich ]; }

# launcher_init_race FILE: whether a rank's standard error FILE shows the
# MPI library's own race in MPI_Init, in which a message from a rank that has
# finished joining reaches one that has not yet set up MPI_COMM_WORLD, and
# crashes it.
#   Open MPI 5.0 (Debian 13): a segmentation fault in ob1's
#     mca_pml_ob1_recv_frag_callback_match, called from MPI_Init (a backtrace
#     that UCX's signal handler, or AddressSanitizer, prints), seen under srun.
launcher_init_race() {
  launcher_is_prrte && grep -q 'mca_pml_ob1_recv_frag_callback_match' "$1" && grep -q 'MPI_Init' "$1"
}
launcher_init_race_words() {
  echo "a segmentation fault in Open MPI $LAUNCHER_VERSION's ob1 (mca_pml_ob1_recv_frag_callback_match), a known race of that release: a message from a rank that had finished joining reached one that had not yet set up MPI_COMM_WORLD"
}

# launcher_waits_for_lost_hosts: whether the launcher keeps waiting for a host
# whose daemon never starts or never connects back, until its time limit.
#   Open MPI notices and says so at once; MPICH's hydra waits.
launcher_waits_for_lost_hosts() { [ "$LAUNCHER_FLAVOUR" = mpich ]; }

# launcher_probe_copies FLAVOUR: sets PROBE_COPIES, the ranks of the pair
# probe on each host, for programs of that MPI (mpi-hello-pairs --copies).
#   Open MPI's TCP transport keeps one connection for a pair of processes,
#   opened by the first to send, and carries both directions over it: a
#   link blocked one way is seen only where its sender opens. Two ranks a
#   host let each direction be opened by a sender of its own.
#   MPICH (UCX over TCP) connects a pair of processes both ways: a link
#   blocked one way stalls both ranks, or the whole start, whichever sends
#   first. One rank a host sees what two would, at half the start-up.
launcher_probe_copies() {
  PROBE_COPIES=1
  [ "$1" != openmpi ] || PROBE_COPIES=2
}

# launcher_groups_at_once MODE: sets GROUPS_AT_ONCE, how many groups of two
# the check may launch side by side (its retests and follow-ups).
#   srun (MODE slurm) starts the steps of one allocation on nodes that they
#   share only one after another, each waiting for the CPUs of the one
#   before, and says so on its standard error: one at a time.
#   mpirun and mpiexec through ssh: each launch is its own, and a group of
#   two is light beside the probe of every host: four.
launcher_groups_at_once() {
  GROUPS_AT_ONCE=4
  [ "$1" != slurm ] || GROUPS_AT_ONCE=1
}

# launcher_hangs_leaving_over_tcp: whether a group whose ranks on different
# hosts talk over TCP can hang in MPI_Finalize.
#   MPICH 4.0 with UCX 1.13 (Debian 12): in about one run in six of 4
#   processes over two hosts (33 of 200), one rank waits in UCX, in
#   MPI_Finalize, for peers that already wait in the launcher's barrier and no
#   longer answer; the run hangs until the launcher's time limit. MPICH 4.2
#   with UCX 1.18 (Debian 13) does not.
launcher_hangs_leaving_over_tcp() {
  [ "$LAUNCHER_FLAVOUR" = mpich ] && launcher_version_below 4.2
}
