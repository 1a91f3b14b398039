# What the batch-system checks (slurm_check.sh, sge_check.sh) share: a job
# user of their own, free ports, bounded waits and the counting of checks.
# Sourced; the script defines say and skip first.

# add_job_user DIR NAME UID GECOS: the user (and its group) in copies of
# the user database under DIR, bind-mounted over /etc/passwd and /etc/group
# (in the script's private mount namespace); its home is DIR/home.
add_job_user() {
    cp /etc/passwd "$1/passwd" && cp /etc/group "$1/group" || skip "cannot copy the user database"
    echo "$2:x:$3:$3:$4:$1/home:/bin/sh" >>"$1/passwd"
    echo "$2:x:$3:" >>"$1/group"
    mount --bind "$1/passwd" /etc/passwd && mount --bind "$1/group" /etc/group ||
        skip "cannot bind-mount the user database"
}

# A free port of the loopback interface, below the range the kernel picks
# local ports from (a port in it may be some connection's own a moment later).
free_port() {
    local port
    for _ in $(seq 50); do
        port=$((20000 + RANDOM % 12000))
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
    done
    echo 26817
}

# Waits (bounded, in tenths of a second) until the command succeeds.
wait_for() {
    local tenths=$1
    shift
    for _ in $(seq "$tenths"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
    return 1
}

PASSED=0
FAILED=0
check() {   # check NAME COMMAND...: passes when the command succeeds
    local name=$1
    shift
    if "$@"; then
        PASSED=$((PASSED + 1))
        echo "ok   $name"
    else
        FAILED=$((FAILED + 1))
        echo "FAIL $name"
    fi
}
expect_eq() {   # expect_eq WHAT GOT WANTED
    [ "$2" = "$3" ] && return 0
    echo "     $1: got '$2', wanted '$3'"
    return 1
}
has_line() { grep -qx "$2" "$1" 2>/dev/null; }
no_user_process() { [ -z "$(ps -u "$JOB_UID" -o pid= 2>/dev/null)" ]; }
kill_user_processes() {
    local p
    for p in $(ps -u "$JOB_UID" -o pid= 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
}
