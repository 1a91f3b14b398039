// User identity and impersonation, the job's environment and executable
// lookup, spawning, waiting, cancelling, and exit hooks.
#include "unix_proc.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "monitor_run.h"
#include "platform.h"
#include "unix_cgroup.h"
#include "unix_cgroup_limits.h"
#include "unix_raii.h"

extern char **environ;

namespace {

constexpr char module_path[] = "src/unix/unix_proc.cpp";

// Write end of the internal control pipe for the SIGCHLD handler; -1 once
// the event loop has let go of the pipe (or before the spawn created it).
volatile sig_atomic_t ctrl_pipe_write = -1;

// Converts a UTF-8 text into a fresh buffer of three times its length plus
// one byte. 0 with the buffer in *out; -1 with *error ENOMEM when it cannot
// be allocated, 0 when the text cannot be converted.
int convert_to_local(const char *utf8, char **out, int *error)
{
    size_t n = strlen(utf8);
    if (n > static_cast<size_t>((INT_MAX - 1) / 3)) {
        *error = 0;
        return -1;
    }
    char *converted = static_cast<char *>(malloc(3 * n + 1));
    if (converted == nullptr) {
        *error = ENOMEM;
        return -1;
    }
    if (i18n_utf8_to_local(const_cast<char *>(utf8), static_cast<int>(n), converted,
                           static_cast<int>(3 * n + 1)) != 0) {
        free(converted);
        *error = 0;
        return -1;
    }
    *out = converted;
    return 0;
}

// A heap copy of text between two double quotes, or null.
char *enclose(const char *text)
{
    size_t n = strlen(text);
    char *quoted = static_cast<char *>(malloc(n + 3));
    if (quoted == nullptr)
        return nullptr;
    quoted[0] = '"';
    memcpy(quoted + 1, text, n);
    quoted[n + 1] = '"';
    quoted[n + 2] = '\0';
    return quoted;
}

// Converts text and encloses it in double quotes. 0 with the result in *out;
// -1 with *error as convert_to_local leaves it (ENOMEM for the enclosed copy).
int convert_and_enclose(const char *utf8, char **out, int *error)
{
    char *converted;
    if (convert_to_local(utf8, &converted, error) != 0)
        return -1;
    char *quoted = enclose(converted);
    free(converted);
    if (quoted == nullptr) {
        *error = ENOMEM;
        return -1;
    }
    *out = quoted;
    return 0;
}

// Records why a spawn step failed whose cause is a conversion (*error 0) or
// an allocation (*error ENOMEM).
void record_spawn_failure(proc_execution *pe, int error)
{
    if (error == 0) {
        pe->error = ZOR_MON_STRING_CONVERSION;
        pe->errorjr = 0;
    } else {
        pe->error = ZOR_MON_INTERNAL_ERROR;
        pe->errorjr = error;
    }
}

// Creates a pipe with both ends off 0..2 and close-on-exec, its ends in
// *read_end and *write_end. 0, or -1 with errno in *error and nothing left
// open.
int open_private_pipe(unique_fd *read_end, unique_fd *write_end, int *error)
{
    int raw[2];
    if (pipe(raw) != 0) {
        *error = errno;
        return -1;
    }
    unique_fd raw_write(raw[1]);
    // dup_no_std closes what it cannot move.
    unique_fd moved_read(dup_no_std(raw[0]));
    if (moved_read.get() == -1) {
        *error = errno;
        return -1;
    }
    unique_fd moved_write(dup_no_std(raw_write.release()));
    if (moved_write.get() == -1) {
        *error = errno;
        return -1;
    }
    if (unix_set_inheritable(moved_read.get(), 0, error) != 0 || unix_set_inheritable(moved_write.get(), 0, error) != 0)
        return -1;
    *read_end = std::move(moved_read);
    *write_end = std::move(moved_write);
    return 0;
}

// Creates the internal control pipe (see open_private_pipe).
int open_ctrl_pipe(int fds[2], int *error)
{
    unique_fd read_end, write_end;
    if (open_private_pipe(&read_end, &write_end, error) != 0)
        return -1;
    // The write end alone is non-blocking: a flood of SIGCHLDs (any process
    // of the job user can send them) fills the pipe faster than the loop
    // reads it, and the handler must then drop its byte rather than block
    // the monitor for good. A byte already waiting wakes the loop anyway.
    int flags = fcntl(write_end.get(), F_GETFL);
    if (flags == -1 || fcntl(write_end.get(), F_SETFL, flags | O_NONBLOCK) == -1) {
        *error = errno;
        return -1;
    }
    fds[0] = read_end.release();
    fds[1] = write_end.release();
    return 0;
}

// Empties the signal mask.
void clear_sh()
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Gives every signal its default disposition, in the child before it
// executes the launcher: signals the agent had the monitor ignore would
// otherwise stay ignored in the job (handled ones are reset by exec anyway).
void default_dispositions()
{
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &dfl, nullptr);
    }
}

// Prepares a hook process's environment; the hook inherits the monitor's.
void setup_user_exit_env(zor_mon_user_exits /*which*/) {}

// Tells the event loop that a child ended. Any process of the job user may
// send SIGCHLD, so the loop confirms the job's end itself; the handler never
// ends the monitor, and a closed pipe or a failed write is simply ignored.
void sigchld_handler(int /*signo*/)
{
    int saved_errno = errno;
    int fd = ctrl_pipe_write;
    if (fd != -1) {
        const char message = 'j';
        ssize_t written = write(fd, &message, 1);
        (void)written;
    }
    errno = saved_errno;
}

// Blocks every signal but SIGCHLD (SIGKILL and SIGSTOP cannot be blocked)
// and installs the SIGCHLD handler without automatic restart, so a blocking
// call in progress returns EINTR. 0, or -1 when the handler was refused.
int register_sh()
{
    sigset_t all_but_chld;
    sigfillset(&all_but_chld);
    sigdelset(&all_but_chld, SIGCHLD);
    sigdelset(&all_but_chld, SIGKILL);
    sigdelset(&all_but_chld, SIGSTOP);
    sigprocmask(SIG_SETMASK, &all_but_chld, nullptr);

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = sigchld_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_NOCLDSTOP;
    return sigaction(SIGCHLD, &action, nullptr) == 0 ? 0 : -1;
}

// True when one of the process's real, effective and saved user ids is
// not uid (or they cannot be read).
bool user_ids_differ(uid_t uid)
{
    uid_t real, effective, saved;
    if (getresuid(&real, &effective, &saved) != 0)
        return true;
    return real != uid || effective != uid || saved != uid;
}

bool group_ids_differ(gid_t gid)
{
    gid_t real, effective, saved;
    if (getresgid(&real, &effective, &saved) != 0)
        return true;
    return real != gid || effective != gid || saved != gid;
}

// Reads the three group ids and the three user ids back after a switch.
// 0 when all are the job's; -1 with ZOR_MON_SETGID_ERROR or
// ZOR_MON_SETUID_ERROR recorded and in *error the read's errno, or EPERM
// for an id left at another value.
int verify_identity(proc_execution *pe, int *error)
{
    const USERDES *u = &pe->user;
    gid_t rgid = static_cast<gid_t>(-1), egid = rgid, sgid = rgid;
    int problem = 0;
    if (getresgid(&rgid, &egid, &sgid) != 0)
        problem = errno;
    else if (rgid != u->gid || egid != u->gid || sgid != u->gid)
        problem = EPERM;
    if (problem != 0) {
        *error = problem;
        pe->error = ZOR_MON_SETGID_ERROR;
        pe->errorjr = problem;
        MON_LOG("group ids are %d/%d/%d after the switch to group id %d (%d)", static_cast<int>(rgid),
                static_cast<int>(egid), static_cast<int>(sgid), static_cast<int>(u->gid), problem);
        return -1;
    }
    uid_t ruid = static_cast<uid_t>(-1), euid = ruid, suid = ruid;
    if (getresuid(&ruid, &euid, &suid) != 0)
        problem = errno;
    else if (ruid != u->uid || euid != u->uid || suid != u->uid)
        problem = EPERM;
    if (problem != 0) {
        *error = problem;
        pe->error = ZOR_MON_SETUID_ERROR;
        pe->errorjr = problem;
        MON_LOG("user ids are %d/%d/%d after the switch to user id %d (%d)", static_cast<int>(ruid),
                static_cast<int>(euid), static_cast<int>(suid), static_cast<int>(u->uid), problem);
        return -1;
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- environment entries

char *platform_make_envvar(char *var)
{
    size_t n = strlen(var);
    char *converted = static_cast<char *>(malloc(3 * n + 1));
    if (converted == nullptr)
        return nullptr;
    if (i18n_utf8_to_local(var, static_cast<int>(n), converted, static_cast<int>(3 * n + 1)) != 0) {
        free(converted);
        return nullptr;
    }
    return converted;
}

// ---------------------------------------------------------------- identity

namespace {

// A decimal id in `text` (digits only, below the "no id" value -1), as
// chown takes one where no name matches. False for anything else.
bool parse_id(const char *text, unsigned long long limit, unsigned long long *id)
{
    if (text == nullptr || text[0] == '\0')
        return false;
    unsigned long long value = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return false;
        value = value * 10 + static_cast<unsigned long long>(*c - '0');
        if (value >= limit)
            return false;
    }
    *id = value;
    return true;
}

// The user's entry by name, else by number when the text is one. errno as
// the database left it (0: no such entry).
struct passwd *lookup_user(const char *user)
{
    errno = 0;
    struct passwd *pw = getpwnam(user);
    unsigned long long id = 0;
    if (pw == nullptr && parse_id(user, static_cast<uid_t>(-1), &id)) {
        errno = 0;
        pw = getpwuid(static_cast<uid_t>(id));
    }
    return pw;
}

struct group *lookup_group(const char *group)
{
    errno = 0;
    struct group *gr = getgrnam(group);
    unsigned long long id = 0;
    if (gr == nullptr && parse_id(group, static_cast<gid_t>(-1), &id)) {
        errno = 0;
        gr = getgrgid(static_cast<gid_t>(id));
    }
    return gr;
}

// A numeric id that no entry names: its value, or false when the text is a
// name, or when the look-up failed for another reason than a missing entry.
bool nameless_id(const char *text, unsigned long long limit, unsigned long long *id)
{
    return text != nullptr && errno == 0 && parse_id(text, limit, id);
}

}  // namespace

// A user id that no entry names, as chown and container runtimes take one:
// no name, home "/", no shell, no supplementary groups. With no entry there
// is no primary group, so the group must be given; its membership is not
// checked (nothing lists a user without a name).
static int decode_nameless_user(uid_t uid, const char *group, int allow_root, proc_execution *pe, int *error)
{
    USERDES *u = &pe->user;
    u->uid = uid;
    unsigned long long id = 0;
    struct group *gr = group != nullptr ? lookup_group(group) : nullptr;
    if (gr != nullptr) {
        u->gid = gr->gr_gid;
    } else if (nameless_id(group, static_cast<gid_t>(-1), &id)) {
        u->gid = static_cast<gid_t>(id);
    } else {
        *error = group != nullptr ? errno : 0;
        pe->error = ZOR_MON_INVALID_GROUP_NAME;
        pe->errorjr = *error;
        if (group != nullptr)
            MON_LOG("group name %s was not found (error: %d)", group, *error);
        else
            MON_LOG("user id %d has no entry: its group must be given", static_cast<int>(uid));
        return -1;
    }
    if (!allow_root && (u->uid == 0 || u->gid == 0)) {
        *error = 0;
        pe->error = ZOR_MON_ROOT_NOT_ALLOWED;
        pe->errorjr = 0;
        MON_LOG("user root is not allowed to run jobs on this monitor");
        return -1;
    }
    u->user_impersonation_needed = user_ids_differ(u->uid) ? 1 : 0;
    u->group_impersonation_needed = group_ids_differ(u->gid) ? 1 : 0;
    u->user_name = nullptr;
    u->home_dir = strdup("/");
    u->user_shell = nullptr;
    if (u->home_dir == nullptr) {
        *error = ENOMEM;
        pe->error = ZOR_MON_INTERNAL_ERROR;
        pe->errorjr = ENOMEM;
        return -1;
    }
    MON_LOG("user id %d has no entry: the job runs with group id %d, home /, no supplementary groups",
            static_cast<int>(uid), static_cast<int>(u->gid));
    return 0;
}

// The named group of a user with an entry (login name, primary group):
// its id in pe->user.gid when the user belongs to it. A numeric group
// without an entry lists no members: nothing to check. 0, or -1 with
// ZOR_MON_INVALID_GROUP_NAME recorded and in *error the look-up's errno,
// or 0 for a user who is not a member.
static int decode_group(const char *group, gid_t primary_gid, const char *name, proc_execution *pe, int *error)
{
    USERDES *u = &pe->user;
    unsigned long long id = 0;
    struct group *gr = lookup_group(group);
    if (gr == nullptr && nameless_id(group, static_cast<gid_t>(-1), &id)) {
        u->gid = static_cast<gid_t>(id);
        return 0;
    }
    if (gr == nullptr) {
        *error = errno;
        pe->error = ZOR_MON_INVALID_GROUP_NAME;
        pe->errorjr = *error;
        MON_LOG("group name %s was not found (error: %d)", group, *error);
        return -1;
    }
    bool member = gr->gr_gid == primary_gid;
    for (char **m = gr->gr_mem; !member && m != nullptr && *m != nullptr; ++m)
        member = strcmp(*m, name) == 0;
    if (!member) {
        *error = 0;
        pe->error = ZOR_MON_INVALID_GROUP_NAME;
        pe->errorjr = 0;
        MON_LOG("user %s is not part of group %s", name, group);
        return -1;
    }
    u->gid = gr->gr_gid;
    return 0;
}

int decode_user(const char *user, const char *group, int allow_root, proc_execution *pe,
                int *error)
{
    USERDES *u = &pe->user;
    u->user_impersonation_needed = 0;
    u->group_impersonation_needed = 0;
    // The effective identity is the one the monitor acts with; a real id
    // that differs (a set-user-id start) does not make the job that user.
    u->uid = geteuid();
    u->gid = getegid();

    // errno is cleared first so that "no such entry" records 0, not a stale value.
    struct passwd *pw;
    unsigned long long id = 0;
    if (user != nullptr) {
        pw = lookup_user(user);
        if (pw == nullptr && nameless_id(user, static_cast<uid_t>(-1), &id))
            return decode_nameless_user(static_cast<uid_t>(id), group, allow_root, pe, error);
        if (pw == nullptr) {
            *error = errno;
            pe->error = ZOR_MON_INVALID_USER_NAME;
            pe->errorjr = *error;
            MON_LOG("user name %s was not found (error: %d)", user, *error);
            return -1;
        }
        u->uid = pw->pw_uid;
    } else {
        errno = 0;
        pw = getpwuid(u->uid);
        if (pw == nullptr) {
            *error = errno;
            pe->error = ZOR_MON_INVALID_USER_NAME;
            pe->errorjr = *error;
            MON_LOG("user entry was not found even if user not specified (error: %d)", *error);
            return -1;
        }
    }

    // Copy the entry before the group look-up, which may reuse the database's
    // static storage.
    gid_t primary_gid = pw->pw_gid;
    unique_malloc<char> name(strdup(pw->pw_name != nullptr ? pw->pw_name : ""));
    unique_malloc<char> home(pw->pw_dir != nullptr ? strdup(pw->pw_dir) : nullptr);
    bool has_shell = pw->pw_shell != nullptr && pw->pw_shell[0] != '\0';
    unique_malloc<char> shell(has_shell ? strdup(pw->pw_shell) : nullptr);
    if (name == nullptr || (pw->pw_dir != nullptr && home == nullptr) ||
        (has_shell && shell == nullptr)) {
        *error = ENOMEM;
        pe->error = ZOR_MON_INTERNAL_ERROR;
        pe->errorjr = ENOMEM;
        MON_LOG("cannot copy the user entry (error: %d)", ENOMEM);
        return -1;
    }

    if (group == nullptr)
        u->gid = primary_gid;
    else if (decode_group(group, primary_gid, name.get(), pe, error) != 0)
        return -1;
    // Any of the real, effective or saved ids left at another value would
    // hand the job a way back to the caller's rights.
    u->user_impersonation_needed = user_ids_differ(u->uid) ? 1 : 0;
    u->group_impersonation_needed = group_ids_differ(u->gid) ? 1 : 0;

    if (!allow_root && (u->uid == 0 || u->gid == 0)) {
        *error = 0;
        pe->error = ZOR_MON_ROOT_NOT_ALLOWED;
        pe->errorjr = 0;
        MON_LOG("user root is not allowed to run jobs on this monitor");
        return -1;
    }

    u->user_name = name.release();
    u->home_dir = home.release();
    u->user_shell = shell.release();
    return 0;
}

int platform_become_user(proc_params *par, proc_execution *pe, int *error)
{
    if (decode_user(par->user, par->group, par->allow_root, pe, error) != 0) {
        MON_LOG("failed to decode user credentials");
        return -1;
    }
    USERDES *u = &pe->user;
    if (!u->user_impersonation_needed && !u->group_impersonation_needed)
        return 0;
    // Supplementary groups first, then the group ids, then the user ids:
    // once the user ids have changed the other two can no longer be set.
    // The groups are replaced even when only the user changes, so that none
    // of the caller's groups reaches the job.
    // A user without a name has no supplementary groups.
    if (u->user_name != nullptr ? initgroups(u->user_name, u->gid) != 0 : setgroups(0, nullptr) != 0) {
        *error = errno;
        pe->error = ZOR_MON_SETGID_ERROR;
        pe->errorjr = *error;
        MON_LOG("initgroups failed for user %s and group %d (%d)", u->user_name != nullptr ? u->user_name : "(no name)",
                static_cast<int>(u->gid),
                *error);
        return -1;
    }
    if (u->group_impersonation_needed && setresgid(u->gid, u->gid, u->gid) != 0) {
        *error = errno;
        pe->error = ZOR_MON_SETGID_ERROR;
        pe->errorjr = *error;
        MON_LOG("set group failed for group id %d (%d)", static_cast<int>(u->gid), *error);
        return -1;
    }
    if (u->user_impersonation_needed && setresuid(u->uid, u->uid, u->uid) != 0) {
        *error = errno;
        pe->error = ZOR_MON_SETUID_ERROR;
        pe->errorjr = *error;
        MON_LOG("set user failed for user id %d  (%d)", static_cast<int>(u->uid), *error);
        return -1;
    }
    if (verify_identity(pe, error) != 0)
        return -1;
    // The monitor now runs as the job user, who must not be able to trace it
    // or read its memory (the job identifier, the open report): the kernel
    // makes a switched process undumpable only where fs.suid_dumpable says
    // so. The job itself is dumpable again after its exec.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        MON_LOG("cannot make the monitor undumpable (%d)", errno);
    return 0;
}

void platform_own_process(long *pid, unsigned long long *start_ticks)
{
    *pid = static_cast<long>(getpid());
    *start_ticks = 0;
    // Field 22 of the stat line; the command name before it is in
    // parentheses and may hold anything, so count from the last one.
    char line[1024];
    int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ssize_t n = read(fd, line, sizeof line - 1);
    close(fd);
    if (n <= 0)
        return;
    line[n] = '\0';
    const char *p = strrchr(line, ')');
    for (int field = 2; p != nullptr && field < 22; ++field)
        p = strchr(p + 1, ' ');
    if (p != nullptr)
        *start_ticks = strtoull(p + 1, nullptr, 10);
}

// ---------------------------------------------------------------- environment and lookup

int set_var(const char *name, const char *value, int *error)
{
    size_t size = strlen(name) + strlen(value) + 2;
    char *entry = static_cast<char *>(malloc(size));
    if (entry == nullptr) {
        *error = ENOMEM;
        return -1;
    }
    snprintf(entry, size, "%s=%s", name, value);
    // putenv keeps the string itself, so it is never freed once set.
    if (putenv(entry) != 0) {
        *error = errno;
        free(entry);
        return -1;
    }
    return 0;
}

int set_env(proc_params *par, USERDES *user, int *error)
{
    MON_DEBUG("ENTRY");
    if (par->env != nullptr) {
        for (char **entry = par->env; *entry != nullptr; ++entry) {
            MON_DEBUG("Putting var %s", *entry);
            if (putenv(*entry) != 0) {
                *error = errno;
                MON_LOG("ERROR putting var %s. Error is %d", *entry, *error);
                return -1;
            }
        }
    }
    if (user->home_dir != nullptr && user->home_dir[0] != '\0') {
        MON_DEBUG("Setting var HOME as %s", user->home_dir);
        if (set_var("HOME", user->home_dir, error) != 0)
            return -1;
    }
    if (user->user_shell != nullptr && user->user_shell[0] != '\0') {
        MON_DEBUG("Setting var VOLARI_SHELL as %s", user->user_shell);
        if (set_var("VOLARI_SHELL", user->user_shell, error) != 0)
            return -1;
    }
    if (user->user_name != nullptr) {
        MON_DEBUG("Setting var LOGNAME as %s", user->user_name);
        if (set_var("LOGNAME", user->user_name, error) != 0) {
            MON_LOG("ERROR setting var LOGNAME as %s", user->user_name);
            return -1;
        }
        MON_DEBUG("Setting var LOGIN as %s", user->user_name);
        if (set_var("LOGIN", user->user_name, error) != 0) {
            MON_LOG("ERROR setting var LOGIN as %s", user->user_name);
            return -1;
        }
        MON_DEBUG("Setting var USER as %s", user->user_name);
        if (set_var("USER", user->user_name, error) != 0) {
            MON_LOG("ERROR Setting var USER as %s", user->user_name);
            return -1;
        }
    }
    MON_DEBUG("EXIT");
    return 0;
}

namespace {

// Searches name along PATH: the first regular file is the candidate (heap,
// in *found); directories are skipped, anything else refuses at once.
// 0, or -1 with *error ENOENT, or EACCES after a directory of that name or a
// special file was met.
int search_path(const char *name, char **found, int *error)
{
    const char *path = getenv("PATH");
    if (path == nullptr)
        return -1;
    unique_malloc<char> dirs(strdup(path));
    if (dirs == nullptr)
        return -1;
    size_t name_len = strlen(name);
    char *save = nullptr;
    // strtok semantics: empty components are skipped, they never mean ".".
    for (char *dir = strtok_r(dirs.get(), ":", &save); dir != nullptr; dir = strtok_r(nullptr, ":", &save)) {
        size_t size = strlen(dir) + 1 + name_len + 1;
        unique_malloc<char> candidate(static_cast<char *>(malloc(size)));
        if (candidate == nullptr)
            return -1;
        snprintf(candidate.get(), size, "%s/%s", dir, name);
        struct stat st;
        if (stat(candidate.get(), &st) != 0)
            continue;
        if (S_ISREG(st.st_mode)) {
            MON_LOG("Found file %s which is a regular file", candidate.get());
            *found = candidate.release();
            return 0;
        }
        *error = EACCES;
        if (S_ISDIR(st.st_mode)) {
            MON_LOG("Found file %s which is a directory, skipping", candidate.get());
            continue;
        }
        MON_LOG("Found file %s which is not a regular file nor a directory, error", candidate.get());
        return -1;
    }
    return -1;
}

}  // namespace

int check_exec(const char *utf8_exec_file, char **file_to_exec, int *error)
{
    char *name;
    if (convert_to_local(utf8_exec_file, &name, error) != 0) {
        MON_LOG("cannot convert executable name %s (error: %d)", utf8_exec_file, *error);
        return -1;
    }
    *error = ENOENT;
    MON_DEBUG("DEBUG:  file is %s", name);

    char *candidate;
    if (strchr(name, '/') != nullptr) {
        candidate = name;
        MON_DEBUG("DEBUG:  file to check  is %s", candidate);
    } else {
        int found = search_path(name, &candidate, error);
        free(name);
        if (found != 0)
            return -1;
    }

    *file_to_exec = candidate;
    MON_DEBUG("DEBUG:  accessing %s", candidate);
    // A directory passes access(X_OK) but cannot be executed: refused here
    // as execv would refuse it, not reported as the job's exit code 126.
    struct stat st;
    if (stat(candidate, &st) == 0 && S_ISDIR(st.st_mode)) {
        *error = EACCES;
        MON_LOG("%s is a directory, not an executable file", candidate);
        return -1;
    }
    if (access(candidate, X_OK) != 0) {
        *error = errno;
        MON_DEBUG("DEBUG:  accessing %s :---> FAILED", candidate);
        return -1;
    }
    MON_DEBUG("DEBUG:  accessing %s :---> SUCCESS", candidate);
    return 0;
}

int exec_check_error_code(int error)
{
    switch (error) {
    case 0:
        return ZOR_MON_STRING_CONVERSION;
    case EACCES:
        return ZOR_MON_CMD_PERM_DENIED;
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
        return ZOR_MON_CMD_NOT_FOUND;
    default:
        return ZOR_MON_CMD_ERROR;
    }
}

// ---------------------------------------------------------------- spawn, wait, cancel

int64_t cpu_time_ms(const timeval &user_time, const timeval &system_time)
{
    int64_t seconds = static_cast<int64_t>(user_time.tv_sec) + static_cast<int64_t>(system_time.tv_sec);
    int64_t micros = static_cast<int64_t>(user_time.tv_usec) + static_cast<int64_t>(system_time.tv_usec);
    return seconds * 1000 + micros / 1000;
}

namespace {

// What the child tells the monitor through the report pipe when it cannot
// execute the launcher: the step that failed and its errno. Nothing at all
// (end of file at the exec) means the launcher runs.
struct exec_report {
    int step;
    int error;
};
enum : int {
    STEP_STANDARD_DESCRIPTORS = 1,
    STEP_EXEC = 2,
    STEP_PARENT_DEATH_SIGNAL = 3,
    STEP_CONTROLLING_TERMINAL = 4
};

// Frees a null-terminated vector and every string in it.
void free_argv(char **argv)
{
    if (argv == nullptr)
        return;
    for (char **arg = argv; *arg != nullptr; ++arg)
        free(*arg);
    free(argv);
}

struct argv_deleter {
    void operator()(char **argv) const { free_argv(argv); }
};
// Owns a null-terminated vector and every string in it.
using unique_argv = std::unique_ptr<char *, argv_deleter>;

// Builds the launcher's vector: the converted launcher path, enclosed_exec,
// every argument converted and enclosed, and a null pointer. 0 with the
// vector in *out (heap, as are its strings, enclosed_exec among them); -1
// with *error 0 (a conversion) or ENOMEM and nothing left allocated.
int build_launcher_argv(const proc_params *par, unique_malloc<char> enclosed_exec, unique_argv *out, int *error)
{
    int args_num = par->args != nullptr && par->args_num > 0 ? par->args_num : 0;
    // Zeroed, so that a vector cut short by a failure is still terminated.
    unique_argv argv(static_cast<char **>(calloc(static_cast<size_t>(args_num) + 3, sizeof(char *))));
    if (argv == nullptr) {
        *error = ENOMEM;
        return -1;
    }
    char **vector = argv.get();
    if (convert_to_local(par->plauncher, &vector[0], error) != 0)
        return -1;
    vector[1] = enclosed_exec.release();
    for (int n = 0; n < args_num && par->args[n] != nullptr; ++n) {
        if (convert_and_enclose(par->args[n], &vector[n + 2], error) != 0)
            return -1;
    }
    *out = std::move(argv);
    return 0;
}

// Bytes of a null-terminated vector as the system counts them against its
// limit for execv: each string with its terminating byte, and one pointer
// per string and for the terminating null.
size_t exec_vector_bytes(char *const *vector)
{
    size_t bytes = sizeof(char *);
    for (char *const *entry = vector; entry != nullptr && *entry != nullptr; ++entry)
        bytes += strlen(*entry) + 1 + sizeof(char *);
    return bytes;
}

// In the child: sends the failed step and its errno to the monitor and ends.
[[noreturn]] void child_fail(int report_fd, int step, int error)
{
    exec_report report{step, error};
    ssize_t written = write(report_fd, &report, sizeof report);
    (void)written;
    _exit(127);
}

// In the child: lets no descriptor above 2 reach the launcher. Marking them
// close-on-exec keeps report_fd (close-on-exec itself) usable until the
// exec; older kernels close around it, and without close_range every number
// below open_max is closed.
void close_other_descriptors(int report_fd, long open_max)
{
#if defined(__linux__) && defined(SYS_close_range)
    constexpr unsigned close_range_cloexec = 1U << 2;
    if (syscall(SYS_close_range, 3U, ~0U, close_range_cloexec) == 0)
        return;
    unsigned keep = static_cast<unsigned>(report_fd);
    if ((keep == 3 || syscall(SYS_close_range, 3U, keep - 1, 0U) == 0) &&
        syscall(SYS_close_range, keep + 1, ~0U, 0U) == 0)
        return;
#endif
    for (long fd = 3; fd < open_max; ++fd) {
        if (fd != report_fd)
            close(static_cast<int>(fd));
    }
}

// ---------------------------------------------------------------- the child

// In the child, with -I and a terminal on standard input: a session of the
// job's own whose controlling terminal that terminal is. Taking it also
// makes the job's process group (the new session's, numbered as the
// child) the terminal's foreground group, so the terminal's signals and
// job control reach the job. The terminal is never taken from another
// session. 0, or -1 with errno set.
int take_controlling_terminal()
{
    if (setsid() == -1)
        return -1;
    return ioctl(0, TIOCSCTTY, 0) == -1 ? -1 : 0;
}

// What the child needs, prepared by the monitor before the spawn.
struct child_plan {
    int report_read;   // the exec report pipe: the monitor's end, closed in the child
    int report_write;  // the child's end, close-on-exec
    int gate_read;     // with a cgroup: the child waits here until it is placed; else -1
    int gate_write;
    pid_t monitor_pid;
    int job_fds[3];    // become 0, 1 and 2; -1 keeps the monitor's
    long open_max;
    char **argv;       // the launcher's vector
    bool controlling_terminal;  // -I with a terminal on 0: a session of its own
};

// The child's steps from the spawn to the launcher's exec. Only
// async-signal-safe calls; the child ends in execv or _exit. The trace
// streams are left alone: their descriptors are close-on-exec and numbered
// 3 or higher, and closing the streams would free the monitor's memory.
[[noreturn]] void run_child(const child_plan *plan)
{
    int report_fd = plan->report_write;
    close(plan->report_read);
    // The job's process dies with the monitor. Set before the check, so
    // that a monitor gone in between is seen as a changed parent.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0)
        child_fail(report_fd, STEP_PARENT_DEATH_SIGNAL, errno);
    if (getppid() != plan->monitor_pid)
        _exit(127);
    if (plan->gate_read != -1) {
        close(plan->gate_write);
        char go = 0;
        ssize_t n;
        do {
            n = read(plan->gate_read, &go, 1);
        } while (n == -1 && errno == EINTR);
        // End of file: the monitor could not place it, and kills it.
        if (n != 1)
            _exit(127);
        close(plan->gate_read);
    }
    default_dispositions();
    clear_sh();
    if (!plan->controlling_terminal)
        setpgid(0, 0);
    for (int target = 0; target < 3; ++target) {
        if (plan->job_fds[target] == -1)
            continue;
        int inherit_error = 0;
        if (dup2(plan->job_fds[target], target) == -1)
            child_fail(report_fd, STEP_STANDARD_DESCRIPTORS, errno);
        if (unix_set_inheritable(target, 1, &inherit_error) != 0)
            child_fail(report_fd, STEP_STANDARD_DESCRIPTORS, inherit_error);
    }
    // ---- -I: the controlling terminal, once the terminal is on 0.
    if (plan->controlling_terminal && take_controlling_terminal() != 0)
        child_fail(report_fd, STEP_CONTROLLING_TERMINAL, errno);
    // ---- end of the controlling terminal's step.
    // The sources of the copies go too: all are numbered 3 or higher.
    close_other_descriptors(report_fd, plan->open_max);
    execv(plan->argv[0], plan->argv);
    child_fail(report_fd, STEP_EXEC, errno);
}

// Starts the child by fork(), never sharing the monitor's memory: Linux
// counts the memory a process had when it executed into its maximum
// resident size, so a child that shared the monitor's pages would report the
// monitor's size as the job's. The child's pid, or -1 with errno set.
pid_t spawn_child(const child_plan *plan)
{
    pid_t child = fork();
    if (child == 0)
        run_child(plan);
    return child;
}

// Reads the child's exec report until end of file. 1 with the report in
// *report when the child could not execute the launcher, 0 when it did.
int read_exec_report(int fd, exec_report *report)
{
    char *into = reinterpret_cast<char *>(report);
    size_t got = 0;
    for (;;) {
        ssize_t n = read(fd, into + got, sizeof *report - got);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
        if (got == sizeof *report)
            break;
    }
    if (got == 0)
        return 0;
    if (got < sizeof *report) {
        report->step = STEP_EXEC;
        report->error = EIO;
    }
    return 1;
}

// Reaps a child that never became the job and lets go of the control pipe,
// whose byte for that child nobody will read.
void forget_failed_child(proc_execution *pe)
{
    for (;;) {
        int status = 0;
        if (waitpid(pe->proc.child, &status, 0) != -1 || errno != EINTR)
            break;
    }
    pe->proc.child = 0;
    ctrl_pipe_write = -1;
    for (int &fd : pe->proc.pipe_fds) {
        if (fd > 2)
            close(fd);
        fd = -1;
    }
}

// What the spawn prepares before the fork, owned until the spawn returns:
// the executable's path, the launcher's vector and the pipes to the child.
// The child is handed a child_plan, plain numbers and pointers, since
// nothing may be destroyed there.
struct spawn_plan {
    unique_malloc<char> found;        // the executable check's path, when it ran
    const char *exec_name = nullptr;  // the executable as traced
    unique_argv argv;                 // the launcher's vector
    unique_fd report_read;            // the exec report pipe (see child_plan)
    unique_fd report_write;
    unique_fd gate_read;  // the cgroup's gate, with a cgroup only
    unique_fd gate_write;
};

// Creates the internal control pipe and gives the SIGCHLD handler its write
// end. 0, or -1 with ZOR_MON_PIPE_ERR recorded.
int open_job_ctrl_pipe(proc_execution *pe, int *error)
{
    int fds[2];
    if (open_ctrl_pipe(fds, error) != 0) {
        pe->error = ZOR_MON_PIPE_ERR;
        pe->errorjr = *error;
        return -1;
    }
    pe->proc.pipe_fds[0] = fds[0];
    pe->proc.pipe_fds[1] = fds[1];
    ctrl_pipe_write = fds[1];
    return 0;
}

// The executable enclosed in double quotes, as the launcher's first
// argument: the command's name when the check is skipped, else the path the
// check found (kept in plan->found). 0, or -1 with the failure recorded.
int enclose_executable(const proc_params *par, proc_execution *pe, spawn_plan *plan, unique_malloc<char> *enclosed,
                       int *error)
{
    char *quoted = nullptr;
    if (par->skip_check_exec) {
        MON_LOG("Skipping file permission check, as requested");
        plan->exec_name = par->exec_file;
        if (convert_and_enclose(par->exec_file, &quoted, error) != 0) {
            record_spawn_failure(pe, *error);
            return -1;
        }
        enclosed->reset(quoted);
        return 0;
    }
    char *found = nullptr;
    int checked = check_exec(par->exec_file, &found, error);
    plan->found.reset(found);
    if (checked != 0) {
        int code = exec_check_error_code(*error);
        if (code == ZOR_MON_CMD_PERM_DENIED)
            MON_LOG("Permission denied on executable (%d)", *error);
        else if (code == ZOR_MON_CMD_NOT_FOUND)
            MON_LOG("Command not found (%d)", *error);
        else if (code == ZOR_MON_CMD_ERROR)
            MON_LOG("Error checking permission on file (%d)", *error);
        pe->error = code;
        pe->errorjr = *error;
        return -1;
    }
    plan->exec_name = found;
    enclosed->reset(enclose(found));
    if (*enclosed == nullptr) {
        *error = ENOMEM;
        record_spawn_failure(pe, ENOMEM);
        return -1;
    }
    return 0;
}

// The launcher's vector in plan->argv, refused when it and the environment
// exceed the system's limit: refused here rather than by execv in the
// child, where the job would seem to have run. 0, or -1 with the failure
// recorded.
int build_exec_vector(const proc_params *par, proc_execution *pe, spawn_plan *plan, int *error)
{
    unique_malloc<char> enclosed_exec;
    if (enclose_executable(par, pe, plan, &enclosed_exec, error) != 0)
        return -1;
    if (build_launcher_argv(par, std::move(enclosed_exec), &plan->argv, error) != 0) {
        record_spawn_failure(pe, *error);
        return -1;
    }
    long arg_max = sysconf(_SC_ARG_MAX);
    size_t exec_bytes = exec_vector_bytes(plan->argv.get()) + exec_vector_bytes(environ);
    if (arg_max > 0 && exec_bytes > static_cast<size_t>(arg_max)) {
        *error = E2BIG;
        pe->error = ZOR_MON_CREATE_PROCESS_ERR;
        pe->errorjr = E2BIG;
        MON_LOG("the launcher's arguments and environment take %zu bytes, more than the system's limit of %ld",
                exec_bytes, arg_max);
        return -1;
    }
    return 0;
}

// The exec report pipe and, with a cgroup, the gate that holds the child
// until the monitor has moved it into the cgroup: the launcher never runs
// uncontained. 0, or -1 with ZOR_MON_PIPE_ERR recorded.
int open_spawn_pipes(proc_execution *pe, spawn_plan *plan, int *error)
{
    if (open_private_pipe(&plan->report_read, &plan->report_write, error) != 0) {
        pe->error = ZOR_MON_PIPE_ERR;
        pe->errorjr = *error;
        MON_LOG("cannot create the launcher's report pipe (%d)", *error);
        return -1;
    }
    if (pe->cgroup != nullptr && open_private_pipe(&plan->gate_read, &plan->gate_write, error) != 0) {
        pe->error = ZOR_MON_PIPE_ERR;
        pe->errorjr = *error;
        MON_LOG("cannot create the pipe that holds the job until it is in its cgroup (%d)", *error);
        return -1;
    }
    return 0;
}

// Everything the spawn needs before the fork: the monitor's own session, the
// control pipe, the job's environment, the launcher's vector and the pipes
// to the child. 0, or -1 with the failure recorded; what the plan holds is
// released with it, the control pipe stays with pe.
int prepare_spawn(proc_params *par, proc_execution *pe, spawn_plan *plan, int *error)
{
    if (par->plauncher == nullptr || par->exec_file == nullptr) {
        *error = 0;
        pe->error = ZOR_MON_BAD_ARGS;
        pe->errorjr = 0;
        MON_LOG("cannot spawn the job: no %s given", par->plauncher == nullptr ? "launcher path" : "executable");
        return -1;
    }

    // A new session and process group: the agent's signals to its own group
    // no longer reach the monitor. setsid fails harmlessly for a group leader.
    setsid();
    setpgrp();

    // The lease runs from the notification, just after the spawn; a job that
    // stops its monitor before that is held to it by the keeper all the same.
    if (pe->cgroup != nullptr && pe->lease_ms > 0 &&
        cgroup_keeper_deadline(pe->cgroup, platform_now_ms() + pe->lease_ms, KEEPER_LEASE) != 0)
        MON_LOG("cannot tell the cgroup's keeper the lease");

    if (open_job_ctrl_pipe(pe, error) != 0)
        return -1;

    // Built before the lookup, so a PATH from the command governs the search.
    if (set_env(par, &pe->user, error) != 0) {
        pe->error = ZOR_MON_INTERNAL_ERROR;
        pe->errorjr = *error;
        return -1;
    }

    pe->proc.skip_check_exec = par->skip_check_exec;
    if (build_exec_vector(par, pe, plan, error) != 0)
        return -1;
    return open_spawn_pipes(pe, plan, error);
}

// With a cgroup, once the child exists: moves it into the cgroup and opens
// the gate, or kills it when it cannot be placed. The errno of the failed
// step, 0 when the child is placed (or there is no cgroup, or no child).
int place_child(proc_execution *pe, pid_t child, spawn_plan *plan)
{
    if (plan->gate_read.get() == -1)
        return 0;
    plan->gate_read.reset();
    int enter_errno = 0;
    if (child > 0 && cgroup_enter(pe->cgroup, child, &enter_errno) == 0) {
        const char go = 'g';
        ssize_t written;
        do {
            written = write(plan->gate_write.get(), &go, 1);
        } while (written == -1 && errno == EINTR);
        if (written != 1)
            enter_errno = written == -1 ? errno : EIO;
    }
    if (child > 0 && enter_errno != 0)
        kill(child, SIGKILL);
    // End of file at the gate: a child still waiting there ends.
    plan->gate_write.reset();
    return enter_errno;
}

// Forks the child that executes the launcher, records it in pe and hands it
// the job's descriptors, which the monitor then closes. 0 with the child
// started (its exec report still to be read), or -1 with the failure
// recorded: a failed fork, or a child that could not be placed into its
// cgroup (then killed and reaped).
int start_child(proc_execution *pe, spawn_plan *plan, int *error)
{
    long open_max = sysconf(_SC_OPEN_MAX);
    if (open_max < 0 || open_max > INT_MAX)
        open_max = open_max < 0 ? 1024 : INT_MAX;

    MON_LOG("Executing  %s", plan->exec_name);
    register_sh();
    pe->stats.elapsed_time = static_cast<int64_t>(time(nullptr));

    int in_fd = pe->job_in != nullptr ? pe->job_in->des.pipe : -1;
    int out_fd = pe->job_out != nullptr ? pe->job_out->des.pipe : -1;
    int err_fd = pe->job_err != nullptr ? pe->job_err->des.pipe : -1;
    MON_LOG("Calling launcher with redirections %d %d %d", in_fd, out_fd, err_fd);
    // -I: the job gets its standard input as its controlling terminal when
    // that is a terminal; it then leads a session, not just a group.
    const bool controlling_terminal = pe->interactive && isatty(in_fd != -1 ? in_fd : 0) == 1;

    child_plan view{};
    view.report_read = plan->report_read.get();
    view.report_write = plan->report_write.get();
    view.gate_read = plan->gate_read.get();
    view.gate_write = plan->gate_write.get();
    view.monitor_pid = getpid();
    view.job_fds[0] = in_fd;
    view.job_fds[1] = out_fd;
    view.job_fds[2] = err_fd;
    view.open_max = open_max;
    view.argv = plan->argv.get();
    view.controlling_terminal = controlling_terminal;
    pid_t child = spawn_child(&view);
    int fork_errno = errno;
    // Only the child's copy of the write end may remain: its end of file
    // tells that the launcher runs.
    plan->report_write.reset();
    pe->proc.child = child > 0 ? child : 0;
    if (child > 0) {
        pe->job_pid = child;
        pe->start_wall_ms = platform_wall_ms();
        pe->start_mono_ms = platform_now_ms();
    }
    if (child > 0 && !controlling_terminal) {
        // Also from this side, so that a cancel right after the spawn finds
        // the job's group even before the child has run. A child that is to
        // lead a session must not be made a group leader first (setsid
        // would fail); its session exists before the exec report ends.
        setpgid(child, child);
    }
    int enter_errno = place_child(pe, child, plan);

    // The job holds its copies; a record shared by output and error is
    // closed once.
    platform_close_des(pe->job_in);
    platform_close_des(pe->job_out);
    platform_close_des(pe->job_err);
    if (child == -1) {
        *error = fork_errno;
        pe->error = ZOR_MON_FORK_ERROR;
        pe->errorjr = fork_errno;
        MON_LOG("error forking launcher, errno %d", fork_errno);
        return -1;
    }
    if (enter_errno != 0) {
        plan->report_read.reset();
        forget_failed_child(pe);
        *error = enter_errno;
        pe->error = ZOR_MON_CREATE_PROCESS_ERR;
        pe->errorjr = enter_errno;
        MON_LOG("cannot place the job's process into cgroup %s (errno %d)", pe->cgroup->path, enter_errno);
        return -1;
    }
    return 0;
}

// Reads the child's exec report: 0 when the launcher runs; -1 when the
// child could not execute it (then reaped), with ZOR_MON_CREATE_PROCESS_ERR
// recorded and the failed step traced.
int collect_exec_report(const proc_params *par, proc_execution *pe, spawn_plan *plan, int *error)
{
    exec_report report{0, 0};
    int failed = read_exec_report(plan->report_read.get(), &report);
    plan->report_read.reset();
    if (!failed)
        return 0;
    forget_failed_child(pe);
    *error = report.error;
    pe->error = ZOR_MON_CREATE_PROCESS_ERR;
    pe->errorjr = report.error;
    if (report.step == STEP_STANDARD_DESCRIPTORS)
        MON_LOG("the launcher's child could not set up its standard descriptors (errno %d)", report.error);
    else if (report.step == STEP_CONTROLLING_TERMINAL)
        MON_LOG("cannot make the terminal on the job's standard input its controlling terminal (errno %d)",
                report.error);
    else if (report.step == STEP_PARENT_DEATH_SIGNAL)
        MON_LOG("the launcher's child could not be tied to the monitor's life (errno %d)", report.error);
    else
        MON_LOG("cannot execute the launcher %s (errno %d)", par->plauncher, report.error);
    return -1;
}

}  // namespace

int platform_spawn_process(proc_params *par, proc_execution *pe, int *error)
{
    spawn_plan plan;
    if (prepare_spawn(par, pe, &plan, error) != 0 || start_child(pe, &plan, error) != 0 ||
        collect_exec_report(par, pe, &plan, error) != 0)
        return -1;
    run_enter(pe, RUN_RUNNING);
    MON_LOG("launcher spawned, pid is %u", static_cast<unsigned>(pe->proc.child));
    return 0;
}

int platform_job_has_ended(proc_execution *pe)
{
    if (pe->proc.child <= 0)
        return 1;
    for (;;) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        if (waitid(P_PID, static_cast<id_t>(pe->proc.child), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid != 0 ? 1 : 0;
        if (errno != EINTR)
            return 1;  // ECHILD: nothing left to wait for
    }
}

void platform_forget_ctrl_pipe()
{
    ctrl_pipe_write = -1;
}

int platform_wait_process(proc_execution *pe, int * /*error*/)
{
    if (pe->proc.child <= 0) {
        // wait4 with 0 would wait for any child of the group.
        pe->error = ZOR_MON_JOB_UNKNOWN;
        pe->errorjr = ECHILD;
        MON_LOG("Error getting process exit code (errno %d)", ECHILD);
        return -1;
    }
    int status = 0;
    struct rusage usage;
    for (;;) {
        memset(&usage, 0, sizeof usage);
        pid_t rc = wait4(pe->proc.child, &status, WUNTRACED, &usage);
        if (rc == -1) {
            int wait_errno = errno;
            if (wait_errno == EINTR) {
                MON_LOG("wait interrupted, retrying (rc %d, errno %d)", static_cast<int>(rc), wait_errno);
                continue;
            }
            pe->error = ZOR_MON_JOB_UNKNOWN;
            pe->errorjr = wait_errno;
            MON_LOG("Error getting process exit code (errno %d)", wait_errno);
            return -1;
        }
        MON_LOG("out of wait, wait completed successfully");
        if (WIFEXITED(status) || WIFSIGNALED(status))
            break;
    }

    if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        if (pe->proc.skip_check_exec && code == 126)
            MON_LOG("executable access check was disabled, probable permission denied (exit status is 126)");
        if (pe->proc.skip_check_exec && code == 127)
            MON_LOG("executable access check was disabled, probable command not found (exit status is 127)");
        pe->stats.abend = 0;
        pe->stats.exit_info.exit_code = code;
        MON_LOG("Command exited with return code %d", code);
    } else {
        pe->stats.abend = 1;
        pe->stats.exit_info.signal = WTERMSIG(status);
        MON_LOG("Job was killed, signal number is %d", WTERMSIG(status));
    }
    pe->stats.cpu_time = cpu_time_ms(usage.ru_utime, usage.ru_stime);
    pe->stats.mem_usage = usage.ru_maxrss;
    // A job whose end the loop did not see (it ended with an error) ends here.
    if (pe->end_mono_ms == 0) {
        pe->stats.elapsed_time = static_cast<int64_t>(time(nullptr)) - pe->stats.elapsed_time;
        pe->end_wall_ms = platform_wall_ms();
        pe->end_mono_ms = platform_now_ms();
    }
    return 0;
}

int platform_kill_process(proc_execution *pe, int graceful, int64_t kill_at, int *error)
{
    if (pe->proc.child == 0) {
        MON_LOG("child already dead, nothing to cancel");
        return -1;
    }
    int sig = graceful ? SIGTERM : SIGKILL;
    if (graceful)
        MON_LOG("cancelling job: SIGTERM now, SIGKILL in %d s unless it has ended", pe->kill_grace_ms / 1000);
    else
        MON_LOG("cancelling job");
    // The job's own process and its group: a job that moved to another group
    // is still reached, and the group holds the descendants that stayed. A
    // job that has ended but is not reaped yet still accepts the signal.
    // The cgroup holds all of them and also what left the group (setsid,
    // daemons); its grace signal goes to each process once, so a job's
    // clean-up is not interrupted by a second SIGTERM from the group's.
    bool cgroup_reached = false;
    if (pe->cgroup != nullptr) {
        // The keeper learns the deadline first: a monitor stopped from here
        // on does not keep the job alive.
        if (cgroup_keeper_deadline(pe->cgroup, kill_at, graceful ? KEEPER_GRACE : KEEPER_CANCEL) != 0)
            MON_LOG("cannot tell the cgroup's keeper the cancel's deadline");
        int cgroup_errno = 0;
        int rc = graceful ? cgroup_signal_each(pe->cgroup, SIGTERM, &cgroup_errno)
                          : cgroup_kill(pe->cgroup, &cgroup_errno);
        if (rc < 0)
            MON_LOG("error %d signalling the processes of cgroup %s", cgroup_errno, pe->cgroup->path);
        // A listing that found nobody leaves the grace signal to the group's.
        cgroup_reached = graceful ? rc > 0 : rc == 0;
        // Killed: the keeper has nothing more to enforce (processes slow to
        // go are not the monitor failing to act).
        if (!graceful && cgroup_reached)
            cgroup_keeper_deadline(pe->cgroup, 0, 0);
    }
    int kill_errno = 0;
    int killpg_errno = 0;
    if (!(graceful && cgroup_reached)) {
        // The grace signal goes to the job's process once: on its own only
        // when it has left its group, which the group's signal then misses.
        // A job that counts its SIGTERMs (or an agent run as a job, for which
        // a second one means "kill at once") must not get two.
        bool left_group = getpgid(pe->proc.child) != pe->proc.child;
        if ((!graceful || left_group) && kill(pe->proc.child, sig) != 0) {
            kill_errno = errno;
            MON_LOG("error %d from kill", kill_errno);
        }
        if (killpg(pe->proc.child, sig) != 0) {
            killpg_errno = errno;
            MON_LOG("error %d from killpg", killpg_errno);
        }
    }
    if (kill_errno != 0 && killpg_errno != 0 && !cgroup_reached) {
        *error = kill_errno;
        MON_LOG("the job could not be signalled, nothing was cancelled");
        return -1;
    }
    MON_LOG(graceful ? "job asked to terminate" : "job successfully killed");
    return 0;
}

int platform_signal_job(proc_execution *pe, int sig, int *error)
{
    // SIGKILL and SIGSTOP are signals too; 0 and beyond NSIG are not.
    if (sig <= 0 || sig >= NSIG) {
        *error = EINVAL;
        return -1;
    }
    if (pe->proc.child == 0) {
        *error = ESRCH;
        return -1;
    }
    // Each process gets the signal once: from the cgroup's listing, or from
    // the group's signal (and its own when it left the group).
    if (pe->cgroup != nullptr) {
        int cgroup_errno = 0;
        int rc = cgroup_signal_each(pe->cgroup, sig, &cgroup_errno);
        if (rc > 0) {
            MON_LOG("signal %d delivered to %d processes of cgroup %s", sig, rc, pe->cgroup->path);
            return 0;
        }
        if (rc < 0)
            MON_LOG("error %d signalling the processes of cgroup %s", cgroup_errno, pe->cgroup->path);
    }
    int kill_errno = 0;
    int killpg_errno = 0;
    if (getpgid(pe->proc.child) != pe->proc.child && kill(pe->proc.child, sig) != 0)
        kill_errno = errno;
    if (killpg(pe->proc.child, sig) != 0)
        killpg_errno = errno;
    if (killpg_errno != 0 && (kill_errno != 0 || getpgid(pe->proc.child) == pe->proc.child)) {
        *error = killpg_errno;
        MON_LOG("error %d signalling the job's process group with signal %d", killpg_errno, sig);
        return -1;
    }
    MON_LOG("signal %d delivered to the job's process group", sig);
    return 0;
}

void platform_kill_descendants(proc_execution *pe)
{
    if (pe->cgroup == nullptr)
        return;
    MON_LOG("job has ended, killing every process left in cgroup %s", pe->cgroup->path);
    int error = 0;
    if (cgroup_kill(pe->cgroup, &error) != 0)
        MON_LOG("error %d killing the processes of cgroup %s", error, pe->cgroup->path);
}

void platform_end_grace(proc_execution *pe)
{
    if (pe->kill_deadline == 0 || pe->proc.child <= 0)
        return;
    pe->kill_deadline = 0;
    MON_LOG("loop ended within the grace period, killing what is left of the job");
    // Not reaped yet, so the group's number cannot have been reused; a group
    // already empty is no failure here.
    killpg(pe->proc.child, SIGKILL);
    int error = 0;
    if (pe->cgroup != nullptr && cgroup_kill(pe->cgroup, &error) != 0)
        MON_LOG("error %d killing the processes of cgroup %s", error, pe->cgroup->path);
}

void platform_kill_job_now(proc_execution *pe)
{
    if (pe->proc.child <= 0)
        return;
    // Not reaped yet, so the numbers cannot have been reused; a group
    // already empty is no failure here.
    kill(pe->proc.child, SIGKILL);
    killpg(pe->proc.child, SIGKILL);
    int error = 0;
    if (pe->cgroup != nullptr && cgroup_kill(pe->cgroup, &error) != 0)
        MON_LOG("error %d killing the processes of cgroup %s", error, pe->cgroup->path);
}

namespace {

// The identity the job will have, looked up the way the switch will do it,
// for the cgroup parent's check. False when there is nothing to check: a
// root job (it could leave any cgroup), or an entry not found (the switch
// then fails the run).
bool job_identity(const proc_params *par, cgroup_job_user *user, gid_t *groups, int capacity)
{
    struct passwd *pw = par->user != nullptr ? lookup_user(par->user) : getpwuid(geteuid());
    unsigned long long id = 0;
    if (pw == nullptr && nameless_id(par->user, static_cast<uid_t>(-1), &id)) {
        // No entry: the given group is the job's only one.
        struct group *gr = par->group != nullptr ? lookup_group(par->group) : nullptr;
        if (gr == nullptr && !nameless_id(par->group, static_cast<gid_t>(-1), &id))
            return false;  // the switch fails the run
        user->uid = static_cast<uid_t>(std::strtoull(par->user, nullptr, 10));
        user->gid = gr != nullptr ? gr->gr_gid : static_cast<gid_t>(id);
        groups[0] = user->gid;
        user->groups = groups;
        user->group_count = 1;
        return user->uid != 0;
    }
    if (pw == nullptr)
        return false;
    user->uid = pw->pw_uid;
    user->gid = par->user != nullptr ? pw->pw_gid : getegid();
    if (par->group != nullptr) {
        struct group *gr = lookup_group(par->group);
        if (gr == nullptr && !nameless_id(par->group, static_cast<gid_t>(-1), &id))
            return false;
        user->gid = gr != nullptr ? gr->gr_gid : static_cast<gid_t>(id);
    }
    if (user->uid == 0)
        return false;
    int count = capacity;
    if (par->user != nullptr) {
        if (getgrouplist(pw->pw_name, user->gid, groups, &count) == -1)
            count = capacity;  // the first `capacity` of them
    } else {
        count = getgroups(capacity, groups);
        if (count < 0)
            count = 0;
    }
    user->groups = groups;
    user->group_count = count;
    return true;
}

}  // namespace

int platform_create_cgroup(proc_params *par, proc_execution *pe, int *error)
{
    if (par->cgroup_path == nullptr)
        return 0;
    const char *problem = "";
    gid_t groups[256];
    cgroup_job_user user{};
    bool check = job_identity(par, &user, groups, static_cast<int>(sizeof groups / sizeof groups[0]));
    if (cgroup_create(par->cgroup_path, &pe->cgroup, error, &problem, monitor_trc_fd(), check ? &user : nullptr) !=
        0) {
        pe->error = ZOR_MON_CREATE_PROCESS_ERR;
        pe->errorjr = *error;
        MON_LOG("cannot create cgroup %s: %s (errno %d)", par->cgroup_path, problem, *error);
        return -1;
    }
    MON_LOG("job will run contained in cgroup %s", par->cgroup_path);
    return 0;
}

void platform_remove_cgroup(proc_execution *pe)
{
    job_cgroup *cg = pe->cgroup;
    if (cg == nullptr)
        return;
    pe->cgroup = nullptr;
    int error = 0;
    if (cgroup_kill(cg, &error) != 0)
        MON_LOG("error %d killing the processes of cgroup %s", error, cg->path);
    if (cgroup_wait_empty(cg->events_fd, 5000) != 1)
        MON_LOG("processes are still left in cgroup %s", cg->path);
    // The job's figures cover every process that ran in the cgroup, also
    // those nobody waited for; only a job that ran has them.
    if (pe->proc.child > 0) {
        int64_t usec = 0;
        if (cgroup_cpu_usec(cg, &usec, &error) == 0)
            pe->stats.cpu_time = usec / 1000;
        else
            MON_LOG("cannot read the CPU time of cgroup %s (errno %d)", cg->path, error);
        long long peak = -1;
        if (cgroup_memory_peak(cg, &peak, &error) != 0)
            MON_LOG("cannot read the peak memory of cgroup %s (errno %d)", cg->path, error);
        else if (peak >= 0)
            pe->stats.mem_usage = static_cast<long>(peak / 1024);  // kilobytes, as ru_maxrss
        if (pe->cgroup_limits != nullptr) {
            cgroup_read_counts(cg, pe->cgroup_limits, &pe->counts);
            MON_LOG("cgroup %s: memory.peak %lld bytes, %lld OOM kills", cg->path, peak, pe->counts.oom_kills);
        }
    }
    cgroup_limits_release(pe->cgroup_limits);
    pe->cgroup_limits = nullptr;
    const char *path = cg->path;
    char enforced = 0;
    if (cgroup_remove(cg, &error, &enforced) != 0)
        MON_LOG("cannot remove cgroup %s (errno %d)", path, error);
    else
        MON_LOG("cgroup %s removed", path);
    if (enforced != 0) {
        MON_LOG("the cgroup's keeper killed the job: %s passed while the monitor did not act",
                enforced == KEEPER_LEASE ? "the lease" : enforced == KEEPER_GRACE ? "the cancel's grace" : "a cancel");
        // What the monitor would have recorded had it acted in time. A
        // monitor that woke after the keeper had enforced the lease cancels
        // late; the keeper's kill is what ended the job.
        pe->cancelled = 1;
        if (pe->cancel_cause == 0 || (enforced == KEEPER_LEASE && pe->cancel_cause == CANCEL_BY_LEASE))
            pe->cancel_cause = CANCEL_BY_KEEPER;
        pe->cancel_killed = 1;
    }
}

void platform_keep_deadlines(proc_execution *pe)
{
    if (pe->cgroup == nullptr || pe->cgroup->keeper <= 0)
        return;
    int64_t at = 0;
    char why = 0;
    if (pe->kill_deadline != 0) {
        at = pe->kill_deadline;
        why = KEEPER_GRACE;
    } else if (run_job_runs(pe) && pe->lease_deadline != 0) {
        at = pe->lease_deadline;
        why = KEEPER_LEASE;
    } else if (pe->cgroup->keeper_why == KEEPER_CANCEL) {
        return;  // a kill under way keeps its deadline
    }
    if (cgroup_keeper_deadline(pe->cgroup, at, why) != 0 && at != pe->cgroup->keeper_deadline)
        MON_LOG("cannot tell the cgroup's keeper the next deadline");
}

void platform_cleanup(proc_execution * /*pe*/) {}

// ---------------------------------------------------------------- exit hooks

// Kept uncalled with fill_user_exits: the exit-hook facility.
// cppcheck-suppress unusedFunction
int call_user_exit(proc_params *p, zor_mon_user_exits which)
{
    if (which < 0 || which >= ZOR_MON_NUM_USER_EXITS || p->user_exits[which] == nullptr)
        return -1;
    const char *shell = "/bin/sh";
    char *hook_argv[] = {const_cast<char *>(shell), const_cast<char *>("-c"), p->user_exits[which],
                         nullptr};
    pid_t hook = fork();
    if (hook == -1)
        return -1;
    if (hook == 0) {
        setup_user_exit_env(which);
        execv(shell, hook_argv);
        _exit(255);
    }
    for (;;) {
        int status = 0;
        if (waitpid(hook, &status, WUNTRACED) == -1) {
            int wait_errno = errno;
            if (wait_errno == EINTR)
                continue;
            MON_LOG("Error getting user exit status (%d)", wait_errno);
            return -1;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status))
            return 0;
    }
}
