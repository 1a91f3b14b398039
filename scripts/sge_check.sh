#!/usr/bin/env bash
# runwarden-agent as the job wrapper of real Grid Engine jobs: starts a
# one-node cell (sge_qmaster, sge_execd) of its own on private ports, its
# cell and spool in a private temporary directory, runs qsub/qdel/qmod jobs
# through the built agent as an unprivileged user, checks what Grid Engine
# (qacct) and the job saw, and stops the daemons by their pids.
#
#   scripts/sge_check.sh [BUILD]
#
# Skips (exit 0, with the reason) where it cannot run: not root, no Grid
# Engine packages and none to be had, no private mount namespace. Needs the
# packages gridengine-master, gridengine-exec and gridengine-client;
# installs them from Debian's archive, with the packages' own cell left
# unconfigured (no daemon of theirs is started).
set -uo pipefail

BUILD=${1:-build}
case "$BUILD" in /*) ;; *) BUILD="$PWD/$BUILD" ;; esac

say() { echo "sge-check: $*"; }
skip() { say "skipped: $*"; exit 0; }
. "$(dirname "$0")/batch_check_lib.sh"

SGE_BIN=/usr/lib/gridengine

# ---------------------------------------------------------------- set-up

if [ "${RUNWARDEN_SGE_INNER:-}" != 1 ]; then
    [ "$(id -u)" -eq 0 ] || skip "needs root (it starts sge_qmaster and sge_execd of its own)"
    for p in "$BUILD/runwarden-agent" "$BUILD/runwarden" "$BUILD/runwarden-launcher"; do
        [ -x "$p" ] || { say "missing $p (run make build first)"; exit 1; }
    done
    missing=()
    for p in gridengine-master gridengine-exec gridengine-client; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        say "installing ${missing[*]}"
        # Without a cell of the packages' own: this check makes its own.
        for p in gridengine-common "${missing[@]}"; do
            echo "$p shared/gridengineconfig boolean false"
        done | debconf-set-selections
        # Nor do the packages start daemons of theirs meanwhile (a start
        # that fails would fail the install).
        policy=
        if [ ! -e /usr/sbin/policy-rc.d ]; then
            policy=/usr/sbin/policy-rc.d
            printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy"
        fi
        apt-get -o DPkg::Lock::Timeout=600 update -qq &&
            DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
                "${missing[@]}" >/dev/null
        installed=$?
        [ -z "$policy" ] || rm -f "$policy"
        [ "$installed" -eq 0 ] || skip "cannot install ${missing[*]} from Debian's archive"
    fi
    for p in sge_qmaster sge_execd qsub qdel qmod qacct qconf spoolinit spooldefaults; do
        [ -x "$SGE_BIN/$p" ] || skip "$SGE_BIN/$p is not installed"
    done
    command -v unshare >/dev/null || skip "unshare is not installed"
    unshare --mount --propagation private true 2>/dev/null || skip "no private mount namespace can be made here"
    RUNWARDEN_SGE_INNER=1 exec unshare --mount --propagation private "$0" "$BUILD"
fi

T=$(mktemp -d /tmp/runwarden-sge.XXXXXX) || exit 1
chmod 755 "$T"
PIDS=()
JOB_USER=rwsge
JOB_UID=4321
stop_daemons() {
    # The execd first (its shepherds end with it), then the qmaster, by
    # their pids, each given a bounded time, then killed.
    local pid
    for pid in "${PIDS[@]}"; do
        kill -TERM "$pid" 2>/dev/null
        for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null
    done
    PIDS=()
}
cleanup() {
    stop_daemons
    # What a job left behind: processes of the job user (nothing should be
    # left; the checks below say so when something is).
    kill_user_processes
    umount /etc/passwd /etc/group 2>/dev/null
    [ -n "${KEEP:-}" ] || rm -rf "$T"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

mkdir -p "$T/home" "$T/bin" "$T/work" "$T/spool/qmaster" "$T/spool/execd"
add_job_user "$T" "$JOB_USER" "$JOB_UID" "runwarden grid engine check"
chown "$JOB_UID:$JOB_UID" "$T/home" "$T/work"

cp "$BUILD/runwarden-agent" "$BUILD/runwarden" "$BUILD/runwarden-launcher" "$T/bin/"
chmod 755 "$T/bin"/*
AGENT="$T/bin/runwarden-agent"

# The cell: a root of links to the packages' programs, and a cell directory
# of our own with classic (flat-file) spooling.
export SGE_ROOT="$T/root" SGE_CELL=rw
COMMON="$SGE_ROOT/$SGE_CELL/common"
mkdir -p "$COMMON"
for d in bin lib utilbin; do ln -s "/var/lib/gridengine/$d" "$SGE_ROOT/$d"; done
ln -s /usr/share/gridengine/util "$SGE_ROOT/util"

export SGE_QMASTER_PORT SGE_EXECD_PORT
SGE_QMASTER_PORT=$(free_port)
SGE_EXECD_PORT=$(free_port)
while [ "$SGE_EXECD_PORT" = "$SGE_QMASTER_PORT" ]; do SGE_EXECD_PORT=$(free_port); done

# This host under one name: its own. Grid Engine also names it by what its
# address resolves back to (on many hosts 127.0.0.1, as localhost); the
# host_aliases file makes every such name this one.
NODE=$(hostname)
ADDRESS=$(getent ahostsv4 "$NODE" | awk 'NR == 1 { print $1 }')
aliases=""
for n in $(hostname -s) $(getent hosts "$NODE") ${ADDRESS:+$(getent hosts "$ADDRESS")}; do
    case "$n" in "$NODE" | *[!A-Za-z0-9.-]* | [0-9]*[0-9]) continue ;; esac
    case " $aliases " in *" $n "*) ;; *) aliases="$aliases $n" ;; esac
done
[ -z "$aliases" ] || echo "$NODE$aliases" >"$COMMON/host_aliases"
echo "$NODE" >"$COMMON/act_qmaster"

cat >"$COMMON/bootstrap" <<EOF
admin_user              none
default_domain          none
ignore_fqdn             true
spooling_method         classic
spooling_lib            libspoolc
spooling_params         $COMMON;$T/spool/qmaster
binary_path             $SGE_ROOT/bin
qmaster_spool_dir       $T/spool/qmaster
security_mode           none
listener_threads        2
worker_threads          2
scheduler_threads       1
EOF
# Accounting flushed at once (qacct reads it), quick load reports, jobs of
# any uid.
sed -e "s|^execd_spool_dir .*|execd_spool_dir        $T/spool/execd|" \
    -e "s|^mailer .*|mailer                 /bin/true|" \
    -e "s|^min_uid .*|min_uid                0|" -e "s|^min_gid .*|min_gid                0|" \
    -e "s|^load_report_time .*|load_report_time       00:00:05|" \
    -e "s|^reporting_params .*|reporting_params       accounting=true reporting=false flush_time=00:00:01 joblog=false sharelog=00:00:00|" \
    /usr/share/gridengine/default-configuration >"$T/configuration"
{
    "$SGE_BIN/spoolinit" classic libspoolc "$COMMON;$T/spool/qmaster" init &&
    "$SGE_BIN/spooldefaults" configuration "$T/configuration" &&
    "$SGE_BIN/spooldefaults" complexes /usr/share/gridengine/util/resources/centry &&
    "$SGE_BIN/spooldefaults" usersets /usr/share/gridengine/util/resources/usersets &&
    "$SGE_BIN/spooldefaults" managers root
} >"$T/spoolinit.out" 2>&1 || { say "cannot make the cell:"; cat "$T/spoolinit.out"; exit 1; }

export PATH="$SGE_BIN:$PATH"
SGE_ND=1 sge_qmaster >"$T/qmaster.out" 2>&1 &
PIDS=($! "${PIDS[@]}")
wait_for 300 qstat || { say "sge_qmaster did not come up:"; tail -5 "$T/qmaster.out"; exit 1; }
# Scheduling at once, on a host whose load does not count.
qconf -ssconf | sed -e 's/^schedule_interval .*/schedule_interval 0:0:1/' \
    -e 's/^flush_submit_sec .*/flush_submit_sec 1/' -e 's/^flush_finish_sec .*/flush_finish_sec 1/' \
    -e 's/^job_load_adjustments .*/job_load_adjustments NONE/' \
    -e 's/^load_adjustment_decay_time .*/load_adjustment_decay_time 0:0:0/' >"$T/sconf"
qconf -Msconf "$T/sconf" >/dev/null && qconf -as "$NODE" >/dev/null || { say "cannot configure the cell"; exit 1; }
# Two queues: grace.q ends a job with SIGTERM (terminate_method), kill.q
# with SIGKILL, after the notify time's warning for a -notify job.
NOTIFY_S=4
queue() {   # queue NAME TERMINATE_METHOD
    qconf -sq | sed -e "s/^qname .*/qname $1/" -e "s/^hostlist .*/hostlist $NODE/" -e 's/^slots .*/slots 48/' \
        -e 's/^shell_start_mode .*/shell_start_mode unix_behavior/' -e "s/^terminate_method .*/terminate_method $2/" \
        -e "s/^notify .*/notify 00:00:0$NOTIFY_S/" -e 's/^pe_list .*/pe_list NONE/' \
        -e 's/^load_thresholds .*/load_thresholds NONE/' >"$T/$1"
    qconf -Aq "$T/$1" >/dev/null
}
queue grace.q SIGTERM && queue kill.q NONE || { say "cannot add the queues"; exit 1; }
SGE_ND=1 sge_execd >"$T/execd.out" 2>&1 &
PIDS=($! "${PIDS[@]}")
execd_up() { qhost -h "$NODE" | awk -v n="$NODE" '$1 == n && $7 != "-" { found = 1 } END { exit !found }'; }
wait_for 600 execd_up || { say "sge_execd did not register:"; tail -5 "$T/execd.out"; exit 1; }
say "Grid Engine $(qstat -help | head -1 | awk '{print $2}') on $NODE, ports $SGE_QMASTER_PORT/$SGE_EXECD_PORT"

# ---------------------------------------------------------------- helpers

as_user() {
    setpriv --reuid "$JOB_UID" --regid "$JOB_UID" --clear-groups \
        env HOME="$T/home" TMPDIR="$T/work/tmp" SGE_ROOT="$SGE_ROOT" SGE_CELL="$SGE_CELL" \
        SGE_QMASTER_PORT="$SGE_QMASTER_PORT" SGE_EXECD_PORT="$SGE_EXECD_PORT" PATH="$PATH" "$@"
}
submit() { (cd "$1" && shift && as_user qsub -terse "$@") | sed -n '1{s/\..*//;p}'; }
# A field of a finished job's accounting record (of task $3, when given).
acct() { qacct -j "$1" ${3:+-t "$3"} 2>/dev/null | awk -v f="$2" '$1 == f { print $2; exit }'; }
ended() { [ -n "$(acct "$1" exit_status)" ] && ! qstat -j "$1" >/dev/null 2>&1; }
wait_ended() { wait_for "$2" ended "$1" || say "job $1 did not end within $(($2 / 10)) s"; }
W="$T/work"
as_user mkdir -p "$W/submit" "$W/reports" "$W/tmp"

# A job that notes USR1, USR2 and TERM in the file $1 (its TERM trap takes
# $3 seconds, and ignores the SIGTERMs Grid Engine repeats meanwhile, as a
# careful job's clean-up does: they would kill the trap's sleep), writes a
# tick into $1.tick every tenth of a second, and runs until $2 exists.
cat >"$W/job.sh" <<'EOF'
#!/bin/sh
marks=$1
trap 'echo got-usr1 >> "$marks"' USR1
trap 'echo got-usr2 >> "$marks"' USR2
trap 'trap "" TERM; echo trapped >> "$marks"; sleep "${3:-0}"; echo finished >> "$marks"; exit 0' TERM
echo ready >> "$marks"
n=0
while [ ! -e "$2" ]; do n=$((n + 1)); echo $n > "$marks.tick"; sleep 0.1 & wait; done
echo done >> "$marks"
EOF
chmod 755 "$W/job.sh"
# A job script that execs the agent with the options and job in its
# arguments, as the recipe has it.
printf '#!/bin/sh\nexec %s run "$@"\n' "$AGENT" >"$W/agent.sh"
chmod 755 "$W/agent.sh"
ticks() { cat "$1.tick" 2>/dev/null; }

# ---------------------------------------------------------------- jobs

# qdel under terminate_method SIGTERM: Grid Engine sends SIGTERM again
# every few seconds; the grace stands and the 6 s trap runs to its end,
# started once: the agent's cancel adds no SIGTERM of its own to the one
# Grid Engine sent every process of the job.
J_GRACE=$(submit "$W/submit" -q grace.q -o "$W/grace.out" -j y "$W/agent.sh" --kill-after 20 -- \
    "$W/job.sh" "$W/grace.marks" "$W/never" 6)
# -notify: the USR2 before qdel's SIGKILL reaches the job's handler once.
J_NOTIFY=$(submit "$W/submit" -q kill.q -notify -o "$W/notify.out" -j y "$W/agent.sh" --kill-after 3 -- \
    "$W/job.sh" "$W/notify.marks" "$W/never")
# s_rt: the soft limit's USR1 reaches the job's handler; the job goes on.
J_SRT=$(submit "$W/submit" -q kill.q -l s_rt=0:0:3 -o "$W/srt.out" -j y "$W/agent.sh" -- \
    "$W/job.sh" "$W/srt.marks" "$W/srt.go")
# qmod -s for three leases: the job stops with the agent, nothing cancels
# it, and qmod -us lets both go on.
J_SUSP=$(submit "$W/submit" -q kill.q -o "$W/susp.out" -j y "$W/agent.sh" --lease 2s -- \
    "$W/job.sh" "$W/susp.marks" "$W/susp.go")
# Exit codes as qacct has them, with the agent and without.
J_EXIT=$(submit "$W/submit" -q kill.q -o /dev/null -j y "$W/agent.sh" --quiet -- /bin/sh -c 'exit 3')
J_SEGV=$(submit "$W/submit" -q kill.q -o /dev/null -j y "$W/agent.sh" --quiet -- /bin/sh -c 'kill -SEGV $$')
J_SEGV_BARE=$(submit "$W/submit" -q kill.q -o /dev/null -j y -b y /bin/sh -c "'kill -SEGV \$\$'")
J_127=$(submit "$W/submit" -q kill.q -o "$W/127.out" -j y "$W/agent.sh" -- no-such-command-here)
# -cwd: the job runs in the submit directory; a relative executable is
# found there.
printf '#!/bin/sh\npwd > "$1"\n' >"$W/submit/where.sh"
chmod 755 "$W/submit/where.sh"
chown "$JOB_UID:$JOB_UID" "$W/submit/where.sh"
J_CWD=$(submit "$W/submit" -cwd -q kill.q -o /dev/null -j y "$W/agent.sh" --quiet -- ./where.sh "$W/cwd.pwd")
# -i: the job's input through the agent.
printf 'line one\nline two\n' >"$W/submit/input.txt"
J_IN=$(submit "$W/submit" -q kill.q -i "$W/submit/input.txt" -o "$W/input.out" -e /dev/null "$W/agent.sh" --quiet -- /bin/cat)
# -j y: 2,000 alternating lines of output and error, in the order written.
cat >"$W/alternate.sh" <<'EOF'
#!/bin/sh
i=1
while [ $i -le 1000 ]; do echo "out $i"; echo "err $i" >&2; i=$((i + 1)); done
EOF
chmod 755 "$W/alternate.sh"
J_ORDER=$(submit "$W/submit" -q kill.q -o "$W/order.out" -j y "$W/agent.sh" --quiet -- "$W/alternate.sh")
# A 40-task array as the recipe has it, each task's exit status, output and
# report its own.
as_user mkdir "$W/array"
cat >"$W/task.sh" <<EOF
#!/bin/sh
#\$ -S /bin/sh
#\$ -N simulate
#\$ -cwd
#\$ -j y
exec $AGENT run --quiet \\
    --report-file "report.\$JOB_ID.\$SGE_TASK_ID.json" \\
    --label JOB_ID="\$JOB_ID" --label TASK="\$SGE_TASK_ID" \\
    -- /bin/sh -c 'echo task \$SGE_TASK_ID; exit \$((SGE_TASK_ID % 7))'
EOF
chmod 755 "$W/task.sh"
J_ARRAY=$(submit "$W/array" -q grace.q -t 1-40 "$W/task.sh")

# ---------------------------------------------------------------- scenarios

wait_for 600 has_line "$W/grace.marks" ready
qdel "$J_GRACE" >/dev/null
wait_for 100 has_line "$W/notify.marks" ready
qdel "$J_NOTIFY" >/dev/null

wait_for 600 has_line "$W/susp.marks" ready
qmod -sj "$J_SUSP" >/dev/null
stopped_ticks() { local a; a=$(ticks "$W/susp.marks"); sleep 1; [ "$a" = "$(ticks "$W/susp.marks")" ]; }
wait_for 50 stopped_ticks
SUSP_STOPPED=$?
SUSP_BEFORE=$(ticks "$W/susp.marks")
sleep 6
SUSP_AFTER=$(ticks "$W/susp.marks")
qmod -usj "$J_SUSP" >/dev/null
moving_ticks() { [ "$(ticks "$W/susp.marks")" != "$SUSP_AFTER" ]; }
wait_for 100 moving_ticks
SUSP_MOVED=$?
as_user touch "$W/susp.go"

wait_for 300 has_line "$W/srt.marks" got-usr1
as_user touch "$W/srt.go"

for j in "$J_GRACE" "$J_NOTIFY" "$J_SUSP" "$J_SRT" "$J_EXIT" "$J_SEGV" "$J_SEGV_BARE" "$J_127" "$J_CWD" "$J_IN" "$J_ORDER"; do
    wait_ended "$j" 600
done
# Grid Engine sends each signal to the job's process group (the agent) and
# to every process of its additional group (the agent, its guard, the
# monitor and the job itself); the job gets what it would get without the
# agent, and the agent adds a copy only of what did not reach the job.
count() { grep -c "^$2\$" "$1" 2>/dev/null; }
once_or_twice() { case "$1" in 1 | 2) echo "1 or 2" ;; *) echo "$1" ;; esac; }
check "qdel, terminate_method SIGTERM: the repeated SIGTERMs leave the grace; the trap runs to its end" \
    expect_eq "marks, killed at once, exit status" \
    "$(tr '\n' ' ' < "$W/grace.marks")$(grep -c 'killed at once' "$W/grace.out") $(acct "$J_GRACE" exit_status)" \
    "ready trapped finished 0 143"
check "qsub -notify, qdel: the USR2 handler runs (once per copy sent); the kill of the whole job starts no clean-up" \
    expect_eq "first mark, USR2 handled 1 or 2 times, trapped, exit status" \
    "$(head -1 "$W/notify.marks") $(once_or_twice "$(count "$W/notify.marks" got-usr2)") $(count "$W/notify.marks" trapped) $(acct "$J_NOTIFY" exit_status)" \
    "ready 1 or 2 0 137"
check "s_rt: the soft limit's USR1 reaches the handler (once per copy sent); the job goes on to exit 0" \
    expect_eq "first mark, USR1 handled 1 or 2 times, last mark, exit status" \
    "$(head -1 "$W/srt.marks") $(once_or_twice "$(count "$W/srt.marks" got-usr1)") $(tail -1 "$W/srt.marks") $(acct "$J_SRT" exit_status)" \
    "ready 1 or 2 done 0"
check "qmod -s past the lease: the job stops with the agent; qmod -us: both go on, exit 0, not cancelled" \
    expect_eq "stopped, still after three leases, moved again, marks, exit status" \
    "$SUSP_STOPPED $([ "$SUSP_BEFORE" = "$SUSP_AFTER" ]; echo $?) $SUSP_MOVED $(tr '\n' ' ' <"$W/susp.marks")$(acct "$J_SUSP" exit_status)" \
    "0 0 0 ready done 0"
check "exit codes in qacct: 3; SIGSEGV as without the agent; 127 for a missing command" \
    expect_eq "exit 3, SIGSEGV (agent; bare), not found" \
    "$(acct "$J_EXIT" exit_status) $(acct "$J_SEGV" exit_status); $(acct "$J_SEGV_BARE" exit_status) $(acct "$J_127" exit_status)" \
    "3 139; 139 127"
check "-cwd: the job runs in the submit directory (relative executable)" \
    expect_eq "working directory" "$(cat "$W/cwd.pwd" 2>/dev/null)" "$W/submit"
check "-i: the job's input reaches it through the agent" \
    expect_eq "output file" "$(tr '\n' ' ' <"$W/input.out")" "line one line two "
check "-j y: 2,000 alternating lines keep their order" \
    expect_eq "lines out of order" \
    "$(awk '{ want = (NR % 2 ? "out " : "err ") int((NR + 1) / 2); if ($0 != want) bad++ } END { print bad + 0, NR }' "$W/order.out")" \
    "0 2000"

wait_for 1800 ended "$J_ARRAY"
array_ok() {
    local bad=0 task code file
    for task in $(seq 40); do
        code=$(acct "$J_ARRAY" exit_status "$task")
        file="$W/array/report.$J_ARRAY.$task.json"
        if [ "$code" != "$((task % 7))" ] || [ "$(cat "$W/array/simulate.o$J_ARRAY.$task" 2>/dev/null)" != "task $task" ] ||
            ! grep -q "\"exit_code\":$((task % 7)),.*\"labels\":{\"JOB_ID\":\"$J_ARRAY\",\"TASK\":\"$task\"}" "$file" 2>/dev/null; then
            [ $bad -lt 3 ] && echo "     task $task: exit_status $code, report $(head -c 120 "$file" 2>/dev/null)"
            bad=$((bad + 1))
        fi
    done
    expect_eq "tasks" "$bad wrong" "0 wrong"
}
check "a 40-task array: every exit status in qacct, every output and report file right" array_ok
check "nothing of any job is left running" wait_for 300 no_user_process

echo "sge-check: $PASSED passed, $FAILED failed"
[ "$FAILED" -eq 0 ]
