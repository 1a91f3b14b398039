#!/usr/bin/env bash
# runwarden-agent as the task wrapper of real Slurm jobs: starts a one-node
# Slurm (munged, slurmctld, slurmd) of its own on 127.0.0.1 in a private
# temporary directory, runs sbatch/srun/scancel jobs through the built agent
# as an unprivileged user, checks what Slurm and the job saw, and stops the
# daemons by their pids.
#
#   scripts/slurm_check.sh [BUILD]          the checks
#   scripts/slurm_check.sh [BUILD] --bench  also the figures: per-job
#                                           overhead under srun, a 200-task
#                                           array with and without the agent
#
# Skips (exit 0, with the reason) where it cannot run: not root, no Slurm
# packages and none to be had, no private mount namespace. Needs the
# packages slurm-wlm and munge; installs them from Debian's archive.
set -uo pipefail

BUILD=${1:-build}
BENCH=${2:-}
case "$BUILD" in /*) ;; *) BUILD="$PWD/$BUILD" ;; esac

say() { echo "slurm-check: $*"; }
skip() { say "skipped: $*"; exit 0; }
. "$(dirname "$0")/batch_check_lib.sh"

# ---------------------------------------------------------------- set-up

if [ "${RUNWARDEN_SLURM_INNER:-}" != 1 ]; then
    [ "$(id -u)" -eq 0 ] || skip "needs root (it starts munged, slurmctld and slurmd of its own)"
    for p in "$BUILD/runwarden-agent" "$BUILD/runwarden" "$BUILD/runwarden-launcher"; do
        [ -x "$p" ] || { say "missing $p (run make build first)"; exit 1; }
    done
    missing=()
    for p in slurm-wlm munge; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        say "installing ${missing[*]}"
        if ! { apt-get -o DPkg::Lock::Timeout=600 update -qq &&
               DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
                   "${missing[@]}" >/dev/null; }; then
            skip "cannot install ${missing[*]} from Debian's archive"
        fi
    fi
    for p in munged slurmctld slurmd sbatch srun scancel scontrol; do
        command -v "$p" >/dev/null || skip "$p is not installed"
    done
    # The job user exists only in this private mount namespace, where the
    # daemons started below see it too.
    command -v unshare >/dev/null || skip "unshare is not installed"
    unshare --mount --propagation private true 2>/dev/null || skip "no private mount namespace can be made here"
    RUNWARDEN_SLURM_INNER=1 exec unshare --mount --propagation private "$0" "$BUILD" "$BENCH"
fi

T=$(mktemp -d /tmp/runwarden-slurm.XXXXXX) || exit 1
chmod 755 "$T"
PIDS=()
JOB_USER=rwslurm
JOB_UID=4320
MUNGE_PID=
stop_daemons() {
    # Slurm's, by their pids, each given a bounded time, then killed.
    local pid
    for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    for pid in "${PIDS[@]}"; do
        for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null
    done
    PIDS=()
}
cleanup() {
    stop_daemons
    [ -z "$MUNGE_PID" ] || PIDS=("$MUNGE_PID")
    stop_daemons
    # What a job left behind: processes of the job user (nothing should be
    # left; the checks below say so when something is).
    kill_user_processes
    umount /etc/passwd /etc/group 2>/dev/null
    [ -n "${KEEP:-}" ] || rm -rf "$T"
}
trap cleanup EXIT

mkdir -p "$T/home" "$T/bin" "$T/munge" "$T/munge-key" "$T/ctld" "$T/spool" "$T/log" "$T/work"
add_job_user "$T" "$JOB_USER" "$JOB_UID" "runwarden slurm check"
chown "$JOB_UID:$JOB_UID" "$T/home" "$T/work"

# The programs as the job user reaches them.
cp "$BUILD/runwarden-agent" "$BUILD/runwarden" "$BUILD/runwarden-launcher" "$T/bin/"
chmod 755 "$T/bin"/*
AGENT="$T/bin/runwarden-agent"

# munged: its own key, socket and state.
chmod 700 "$T/munge-key"
dd if=/dev/urandom of="$T/munge-key/key" bs=1024 count=1 status=none
chmod 400 "$T/munge-key/key"
munged --foreground --force --key-file="$T/munge-key/key" --socket="$T/munge/socket" \
    --pid-file="$T/munge/pid" --log-file="$T/log/munged.log" --seed-file="$T/munge-key/seed" \
    >"$T/log/munged.out" 2>&1 &
MUNGE_PID=$!

# Two free ports of the loopback interface.
CTLD_PORT=$(free_port)
SLURMD_PORT=$(free_port)
NODE=$(hostname -s)
KILL_WAIT=8

write_config() {
    cat >"$T/slurm.conf" <<EOF
ClusterName=rwcheck
SlurmctldHost=$NODE(127.0.0.1)
SlurmctldPort=$CTLD_PORT
SlurmdPort=$SLURMD_PORT
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$T/munge/socket
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$T/ctld
SlurmdSpoolDir=$T/spool
SlurmctldPidFile=$T/slurmctld.pid
SlurmdPidFile=$T/slurmd.pid
SlurmctldLogFile=$T/log/slurmctld.log
SlurmdLogFile=$T/log/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
ProctrackType=$1
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SlurmdParameters=config_overrides
MpiDefault=none
ReturnToService=2
KillWait=$KILL_WAIT
MinJobAge=900
MaxArraySize=1000
PlugStackConfig=$T/plugstack.conf
NodeName=$NODE NodeAddr=127.0.0.1 CPUs=32 RealMemory=1000 State=UNKNOWN
PartitionName=check Nodes=$NODE Default=YES MaxTime=INFINITE State=UP
EOF
    : >"$T/plugstack.conf"
    printf 'CgroupPlugin=autodetect\nConstrainCores=no\nConstrainRAMSpace=no\n' >"$T/cgroup.conf"
}
export SLURM_CONF="$T/slurm.conf"

# wait_for, giving up early when the process $1 has ended.
wait_while_alive() {
    local pid=$1 tenths=$2
    shift 2
    for _ in $(seq "$tenths"); do
        "$@" >/dev/null 2>&1 && return 0
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

start_slurm() {
    write_config "$1"
    slurmctld -D -i -f "$T/slurm.conf" >"$T/log/slurmctld.out" 2>&1 &
    CTLD_PID=$!
    PIDS+=("$CTLD_PID")
    wait_while_alive "$CTLD_PID" 300 scontrol ping || { say "slurmctld did not come up:"; tail -5 "$T/log/slurmctld.log"; return 1; }
    slurmd -D -f "$T/slurm.conf" >"$T/log/slurmd.out" 2>&1 &
    SLURMD_PID=$!
    PIDS+=("$SLURMD_PID")
    wait_while_alive "$SLURMD_PID" 300 sh -c "sinfo -h -o %t | grep -Eq '^(idle|mix|alloc)'" ||
        { say "slurmd did not register:"; tail -5 "$T/log/slurmd.log"; return 1; }
    # A job step proves the process tracking plugin works on this host.
    timeout 60 srun -t 1 true >/dev/null 2>&1
}

wait_for 100 test -S "$T/munge/socket" || { say "munged did not start:"; cat "$T/log/munged.log"; exit 1; }
PROCTRACK=proctrack/cgroup
if ! start_slurm proctrack/cgroup; then
    say "proctrack/cgroup does not work on this host; using proctrack/linuxproc"
    stop_daemons
    rm -rf "$T/ctld"/* "$T/spool"/*
    PROCTRACK=proctrack/linuxproc
    start_slurm proctrack/linuxproc || { say "cannot start Slurm here"; exit 1; }
fi
say "Slurm $(sinfo -V | awk '{print $2}') on $NODE (127.0.0.1), $PROCTRACK, KillWait=$KILL_WAIT s"

# ---------------------------------------------------------------- helpers

# The job user's commands; their jobs inherit the environment, a TMPDIR of
# the check's own among it (the agent's run directories go there).
as_user() {
    setpriv --reuid "$JOB_UID" --regid "$JOB_UID" --clear-groups \
        env HOME="$T/home" TMPDIR="$T/work/tmp" SLURM_CONF="$SLURM_CONF" "$@"
}
submit() { (cd "$1" && shift && as_user sbatch --parsable "$@"); }
# One field of a job (or of each array task), e.g. field 12 JobState.
field() { scontrol show job -o "$1" 2>/dev/null | grep -oE "(^| )$2=[^ ]*" | sed "s/^ *$2=//"; }
state_is() { [ "$(field "$1" JobState)" = "$2" ]; }
ended() { case "$(field "$1" JobState | sort -u | tr '\n' ' ')" in *PENDING* | *RUNNING* | *COMPLETING* | "") return 1 ;; esac; }
wait_ended() { wait_for "$2" ended "$1" || say "job $1 did not end within $(($2 / 10)) s"; }
W="$T/work"
as_user mkdir -p "$W/submit" "$W/reports" "$W/tmp"

# A job that notes USR1 and TERM in the file $1 and runs until $2 exists.
cat >"$W/job.sh" <<'EOF'
#!/bin/sh
marks=$1
trap 'echo got-usr1 >> "$marks"' USR1
trap 'echo trapped >> "$marks"; sleep 1; echo finished >> "$marks"; exit 0' TERM
echo ready >> "$marks"
while [ ! -e "$2" ]; do sleep 0.1 & wait; done
echo done >> "$marks"
EOF
chmod 755 "$W/job.sh"

# ---------------------------------------------------------------- the long ones first

# The warning before the time limit (--signal=B:USR1@N) reaches the job's
# handler through the agent; the job goes on and ends by the time limit.
J_WARN=$(submit "$W/submit" -t 1 --signal=B:USR1@50 -o "$W/warn.out" \
    --wrap "exec $AGENT run --kill-after 3 -- $W/job.sh $W/warn.marks $W/never")
# An srun step's time limit: slurmstepd's SIGTERM and srun's forwarded one
# are one cancel, and the job's trap runs to its end.
J_STEP=$(submit "$W/submit" -t 1 -o "$W/step.out" \
    --wrap "srun $AGENT run --kill-after 4 -- $W/job.sh $W/step.marks $W/never")

# ---------------------------------------------------------------- the quick ones

# The job runs in the submit directory, and a relative executable is
# found there.
printf '#!/bin/sh\npwd > "$1"\n' >"$W/submit/where.sh"
chmod 755 "$W/submit/where.sh"
chown "$JOB_UID:$JOB_UID" "$W/submit/where.sh"
J_CWD=$(submit "$W/submit" -o "$W/cwd.out" --wrap "exec $AGENT run -- ./where.sh $W/cwd.pwd")

# scancel --batch -s USR1 reaches the job's handler; the job goes on.
J_USR1=$(submit "$W/submit" -o "$W/usr1.out" --wrap "exec $AGENT run -- $W/job.sh $W/usr1.marks $W/usr1.go")

# A job that dies of SIGSEGV shows signal 11, as it does without the agent.
J_SEGV=$(submit "$W/submit" -o "$W/segv.out" --wrap "exec $AGENT run -- /bin/sh -c 'kill -SEGV \$\$'")
J_SEGV_BARE=$(submit "$W/submit" -o "$W/segv-bare.out" --wrap "exec /bin/sh -c 'kill -SEGV \$\$'")

# A cgroup the job user may not create: the message names it and why.
CG_PARENT=$(awk '$9 == "cgroup2" { print $5; exit }' /proc/self/mountinfo)
if [ -n "$CG_PARENT" ]; then
    J_CG=$(submit "$W/submit" -o "$W/cgroup.out" --wrap "exec $AGENT run --cgroup $CG_PARENT -- true")
fi

# A --kill-after that Slurm's KillWait would cut short is told.
J_KW=$(submit "$W/submit" -o "$W/killwait.out" --wrap "exec $AGENT run --quiet --kill-after $KILL_WAIT -- true")

# A command that is not there, and one that cannot be executed: 127 and
# 126 with the cause.
printf 'echo hi\n' >"$W/submit/not-executable"
chown "$JOB_UID:$JOB_UID" "$W/submit/not-executable"
J_127=$(submit "$W/submit" -o "$W/127.out" --wrap "exec $AGENT run -- no-such-command-here")
J_126=$(submit "$W/submit" -o "$W/126.out" --wrap "exec $AGENT run -- $W/submit/not-executable")

# The batch script's input (--input) reaches the job through the agent.
printf 'line one\nline two\n' >"$W/submit/input.txt"
J_IN=$(submit "$W/submit" -i "$W/submit/input.txt" -o "$W/input.out" --wrap "exec $AGENT run --quiet --kill-after 4 -- /bin/cat")

# Fifteen running array tasks cancelled at once: fifteen graceful ends.
J_ARR15=$(submit "$W/submit" --array=0-14 -o /dev/null --wrap \
    "exec $AGENT run --kill-after 4 -- $W/job.sh $W/arr15.\$SLURM_ARRAY_TASK_ID $W/never")

# An agent the batch script did not exec is told so.
J_NOEXEC=$(submit "$W/submit" -o "$W/noexec.out" --wrap "$AGENT run --quiet -- true")

# An exec'ed agent cancelled by scancel: the trap runs, and the report
# file holds the JSON with the job's id.
J_CANCEL=$(submit "$W/submit" -o "$W/cancel.out" --wrap \
    "exec $AGENT run --kill-after 4 --report-file $W/reports/cancel.json --label SLURM_JOB_ID=\$SLURM_JOB_ID -- $W/job.sh $W/cancel.marks $W/never")

# An srun pipe into the job.
check "an srun pipe reaches the job" expect_eq "output" \
    "$(printf 'piped\n' | (cd "$W/submit" && as_user timeout 120 srun -Q "$AGENT" run --quiet -- /bin/cat))" "piped"

wait_for 300 has_line "$W/usr1.marks" ready
scancel --batch -s USR1 "$J_USR1"
wait_for 100 has_line "$W/usr1.marks" got-usr1
as_user touch "$W/usr1.go"
wait_ended "$J_USR1" 300
check "scancel --batch -s USR1: the job's handler runs and the job goes on" \
    expect_eq "marks, state, exit code" "$(tr '\n' ' ' <"$W/usr1.marks")$(field "$J_USR1" JobState) $(field "$J_USR1" ExitCode)" \
    "ready got-usr1 done COMPLETED 0:0"

wait_for 300 has_line "$W/cancel.marks" ready
scancel "$J_CANCEL"
wait_ended "$J_CANCEL" 300
wait_for 100 test -s "$W/reports/cancel.json"
check "scancel of an exec'ed agent: the trap runs to its end" \
    expect_eq "marks, state, exit code" "$(tr '\n' ' ' <"$W/cancel.marks")$(field "$J_CANCEL" JobState) $(field "$J_CANCEL" ExitCode)" \
    "ready trapped finished CANCELLED 0:15"
check "--report-file holds the JSON with the label after scancel" \
    grep -q "\"outcome\":\"canceled\".*\"labels\":{\"SLURM_JOB_ID\":\"$J_CANCEL\"}" "$W/reports/cancel.json"

all_ready() { [ "$(cat "$W"/arr15.* 2>/dev/null | grep -c ready)" = 15 ]; }
wait_for 600 all_ready
scancel "$J_ARR15"
wait_ended "$J_ARR15" 300
check "15 running array tasks cancelled: 15 graceful ends" expect_eq "finished traps, states" \
    "$(cat "$W"/arr15.* | grep -c finished) $(field "$J_ARR15" JobState | sort -u | tr '\n' ' ')" "15 CANCELLED "

for j in "$J_CWD" "$J_SEGV" "$J_SEGV_BARE" "$J_KW" "$J_NOEXEC" "$J_127" "$J_126" "$J_IN" ${J_CG:+"$J_CG"}; do
    wait_ended "$j" 300
done
check "a command not found: 127:0 and the cause" expect_eq "exit code, said" \
    "$(field "$J_127" ExitCode) $(grep -c "cannot run 'no-such-command-here': command not found" "$W/127.out")" "127:0 1"
check "a command that cannot be executed: 126:0 and the cause" expect_eq "exit code, said" \
    "$(field "$J_126" ExitCode) $(grep -c "cannot run '$W/submit/not-executable'" "$W/126.out")" "126:0 1"
check "sbatch --input reaches the job, its output the output file" expect_eq "output file" \
    "$(tr '\n' ' ' <"$W/input.out")" "line one line two "
check "an agent the batch script did not exec is told" grep -q "runs the agent without exec" "$W/noexec.out"
check "... and an exec'ed one is not" bash -c "! grep -q 'without exec' '$W/usr1.out' '$W/cancel.out'"
check "--kill-after not below KillWait is told" grep -q "is not below Slurm's KillWait of $KILL_WAIT s" "$W/killwait.out"
check "the job runs in the submit directory (relative executable)" \
    expect_eq "working directory, state" "$(cat "$W/cwd.pwd" 2>/dev/null) $(field "$J_CWD" JobState)" \
    "$W/submit COMPLETED"
check "SIGSEGV: ExitCode 0:11 as without the agent" \
    expect_eq "exit code, state (agent; bare)" \
    "$(field "$J_SEGV" ExitCode) $(field "$J_SEGV" JobState); $(field "$J_SEGV_BARE" ExitCode) $(field "$J_SEGV_BARE" JobState)" \
    "0:11 FAILED; 0:11 FAILED"
if [ -n "${J_CG:-}" ]; then
    check "a cgroup that cannot be created is named, with the reason" \
        grep -q "cannot create the job's cgroup $CG_PARENT/runwarden-agent-.*Permission denied" "$W/cgroup.out"
    check "... and is no launcher failure" bash -c "! grep -q launcher '$W/cgroup.out'"
fi

# ---------------------------------------------------------------- a 200-task array

array_run() {   # array_run NAME WRAPPER...: submits, waits, prints seconds
    local name=$1 start end id
    shift
    start=$(date +%s%N)
    id=$(submit "$W/submit" --array=0-199 -o "$W/array-$name-%a.out" --wrap \
        "exec $* /bin/sh -c 'exit \$((SLURM_ARRAY_TASK_ID % 7))'")
    wait_for 1800 ended "$id"
    end=$(date +%s%N)
    echo "$id $(((end - start) / 1000000000)).$(printf %03d $(((end - start) / 1000000 % 1000)))"
}
read -r J_ARRAY ARRAY_S < <(array_run agent "$AGENT run --quiet --report-file $W/reports/task-\$SLURM_ARRAY_TASK_ID.json --label SLURM_JOB_ID=\$SLURM_JOB_ID --label TASK=\$SLURM_ARRAY_TASK_ID --")
array_ok() {
    local bad=0 line task code file
    while read -r line; do
        task=$(grep -oE 'ArrayTaskId=[0-9]+' <<<"$line" | cut -d= -f2)
        code=$(grep -oE 'ExitCode=[0-9:]+' <<<"$line" | cut -d= -f2)
        file="$W/reports/task-$task.json"
        if [ "$code" != "$((task % 7)):0" ] || ! grep -q "\"exit_code\":$((task % 7)),.*\"TASK\":\"$task\"" "$file" 2>/dev/null; then
            [ $bad -lt 3 ] && echo "     task $task: ExitCode $code, report $(head -c 120 "$file" 2>/dev/null)"
            bad=$((bad + 1))
        fi
    done < <(scontrol show job -o "$1")
    expect_eq "tasks" "$(scontrol show job -o "$1" | wc -l) tasks, $bad wrong" "200 tasks, 0 wrong"
}
check "a 200-task array: every exit code and every report file right" array_ok "$J_ARRAY"
say "200-task array through the agent: ${ARRAY_S} s"

# ---------------------------------------------------------------- the long ones end

wait_ended "$J_WARN" 1500
wait_ended "$J_STEP" 1500
check "--signal=B:USR1@50: the job's handler runs; the job ends by the time limit" \
    expect_eq "warnings noted, state, exit code" \
    "$(grep -c got-usr1 "$W/warn.marks") $(field "$J_WARN" JobState) $(field "$J_WARN" ExitCode)" "1 TIMEOUT 0:15"
check "an srun step's time limit: one cancel, the trap runs to its end" \
    expect_eq "marks, state" "$(tr '\n' ' ' <"$W/step.marks")$(field "$J_STEP" JobState)" \
    "ready trapped finished TIMEOUT"
check "nothing of any job is left running" wait_for 100 no_user_process

# ---------------------------------------------------------------- figures

if [ "$BENCH" = --bench ]; then
    read -r _ BARE_S < <(array_run bare "")
    say "200-task array without the agent: ${BARE_S} s"
    steps() {   # steps N PREFIX...: N srun steps in one allocation, seconds
        local n=$1
        shift
        submit "$W/submit" -o "$W/steps.out" -W --wrap \
            "s=\$(date +%s%N); for i in \$(seq $n); do srun -n1 $* true; done; e=\$(date +%s%N); echo \$(((e - s) / $n / 1000))" >/dev/null
        tail -n1 "$W/steps.out"
    }
    BARE_US=$(steps 50)
    AGENT_US=$(steps 50 "$AGENT run --quiet --")
    say "srun step: ${BARE_US} us bare, ${AGENT_US} us through the agent (mean of 50)"
fi

echo "slurm-check: $PASSED passed, $FAILED failed"
[ "$FAILED" -eq 0 ]
