// Unix forms of the platform types: descriptor handles, the job user's
// identity and the child process record.
#ifndef RUNWARDEN_UNIX_COMMON_H
#define RUNWARDEN_UNIX_COMMON_H

#include <sys/types.h>

// Every handle is a Unix descriptor number; -1 means closed.
typedef int FILEDES;
typedef int CSOCKETDES;
typedef int SSOCKETDES;
typedef int PIPEDES;

// The job user's identity, filled once by platform_become_user.
struct USERDES {
    int user_impersonation_needed;   // job uid differs from the real, effective or saved uid
    int group_impersonation_needed;  // job gid differs from the real, effective or saved gid
    uid_t uid;
    char *user_name;  // heap copy of the entry's login name
    gid_t gid;
    char *home_dir;    // heap copy, null when the entry has none
    char *user_shell;  // heap copy, null when empty
};

// The child that runs the launcher, and the internal control pipe.
struct PROCDES {
    pid_t child;          // 0 until spawned; also the job's process group
    int skip_check_exec;  // copy of proc_params.skip_check_exec
    int child_ended;      // unused on Unix
    int pipe_fds[2];      // [0] read end (event loop), [1] write end (SIGCHLD handler)
};

#endif
