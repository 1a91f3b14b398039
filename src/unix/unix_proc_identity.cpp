// The unix_proc module's identity functions: deciding the job user and
// group, switching the whole monitor to them, the identity the job will
// have for the cgroup's check, and the monitor's own process.
#include "unix_proc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "platform.h"
#include "unix_cgroup.h"
#include "unix_raii.h"

namespace {

// The module's trace names unix_proc, whichever of its files a line is in.
constexpr char module_path[] = "src/unix/unix_proc.cpp";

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

int decode_user(const char *user, const char *group, int allow_root, proc_execution *pe, int *error)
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
    if (name == nullptr || (pw->pw_dir != nullptr && home == nullptr) || (has_shell && shell == nullptr)) {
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
                static_cast<int>(u->gid), *error);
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
