// Limits on the job's cgroup and the counters read after the job.
#include "unix_cgroup_limits.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform.h"

namespace {

// The controllers -L files belong to: the part of the name before the dot.
constexpr const char *CONTROLLERS[] = {"memory", "pids", "cpu", "io"};

// The sum of "key=N" over every line of a nested-keyed file (io.stat).
long long summed(const char *text, const char *key)
{
    // A hit counts only as a whole key: it starts the text or follows a space, and "=" comes right
    // after it. For "8:0 rbytes=4096 wbytes=512" and "8:16 rbytes=1024", the key "rbytes" gives
    // 4096 + 1024 = 5120.
    size_t len = strlen(key);
    long long total = 0;
    for (const char *at = text; (at = strstr(at, key)) != nullptr; at += len) {
        if ((at == text || at[-1] == ' ') && at[len] == '=') {
            long long value = cgroup_number(at + len + 1);
            // cgroup_number gives -1 when no digits follow, which would lower the total if it were
            // added.
            if (value > 0)
                total += value;
        }
    }
    // With no match the sum is 0, which cgroup_read_counts keeps apart from -1, its mark for a
    // file that could not be read.
    return total;
}

// A closed descriptor, a failed read and a missing key all come out as -1, so callers can store
// the result without testing for an absent file first.
long long read_keyed(int fd, const char *key)
{
    char text[512];
    if (fd == -1 || cgroup_read_text(fd, text, sizeof text) == -1)
        return -1;
    return cgroup_keyed_value(text, key);
}

// True when the space-separated list `list` names `word`.
bool lists(const char *list, const char *word)
{
    size_t len = strlen(word);
    for (const char *at = list; (at = strstr(at, word)) != nullptr; at += len) {
        // Both ends are tested because one name can begin another: in "cpuset cpu memory" the
        // first hit for "cpu" is followed by "s" and is passed over, and the search goes on to the
        // second. The newline covers the last name in the file.
        bool starts = at == list || at[-1] == ' ';
        bool ends = at[len] == '\0' || at[len] == ' ' || at[len] == '\n';
        if (starts && ends)
            return true;
    }
    return false;
}

// The controller a setting's file belongs to.
const char *controller_of(const char *setting)
{
    // The dot must follow directly, so "cpu.max=1000" belongs to "cpu" while "cpuset.cpus=0"
    // belongs to none of these. The pointer returned is the table's own entry, and
    // enable_controllers relies on that when it compares addresses.
    for (const char *c : CONTROLLERS) {
        size_t len = strlen(c);
        if (strncmp(setting, c, len) == 0 && setting[len] == '.')
            return c;
    }
    return nullptr;
}

int fail(cgroup_limits_failure *failure, int refused, int error, const char *setting, const char *controller,
         const char *step)
{
    // The texts are stored as pointers, not copied, so `setting` must outlive the failure record.
    // The constant -1 lets callers fill the record and return in one statement.
    failure->refused = refused;
    failure->error = error;
    failure->setting = setting;
    failure->controller = controller;
    failure->step = step;
    return -1;
}

// Opens the cgroup's directory and its parent by the path, and makes sure
// the directory is the cgroup that was created (its cgroup.procs is the one
// already open), so that nothing renamed meanwhile is written instead.
int open_dirs(job_cgroup *cg, int *dir, int *parent)
{
    *dir = cgroup_open_at(AT_FDCWD, cg->path, O_RDONLY | O_DIRECTORY);
    if (*dir == -1)
        return -1;
    struct stat expected, found;
    int procs = cgroup_open_at(*dir, "cgroup.procs", O_RDONLY);
    // Device and inode number together identify a file. The tests run in this order so that the
    // two stat records are compared only after both have been filled.
    bool same = procs != -1 && fstat(procs, &found) == 0 && fstat(cg->procs_fd, &expected) == 0 &&
                found.st_dev == expected.st_dev && found.st_ino == expected.st_ino;
    // close() may change errno, so the reason for a failed open is kept first.
    int saved = errno;
    if (procs != -1)
        close(procs);
    if (!same) {
        cgroup_close_fd(*dir);
        // A failed open reports its own error; a different file, or one whose identity could not
        // be read, reports ESTALE.
        errno = procs == -1 ? saved : ESTALE;
        return -1;
    }
    *parent = cgroup_open_at(*dir, "..", O_RDONLY | O_DIRECTORY);
    // The caller gets both descriptors or neither, so it has nothing to close after a failure.
    if (*parent == -1) {
        saved = errno;
        cgroup_close_fd(*dir);
        errno = saved;
        return -1;
    }
    return 0;
}

// Enables in the parent's subtree_control each controller a setting needs
// that it does not enable yet.
int enable_controllers(int parent, char **settings, int num, void (*enabled)(const char *),
                       cgroup_limits_failure *failure)
{
    // Going by controller rather than by setting means at most one write for each, however many
    // settings share it.
    for (const char *controller : CONTROLLERS) {
        // The first setting that needs the controller stands for all of them in a failure message.
        const char *needed_by = nullptr;
        for (int i = 0; i < num && needed_by == nullptr; ++i)
            if (controller_of(settings[i]) == controller)
                needed_by = settings[i];
        if (needed_by == nullptr)
            continue;
        int fd = cgroup_open_at(parent, "cgroup.subtree_control", O_RDWR);
        if (fd == -1)
            return fail(failure, 0, errno, needed_by, controller, "cannot open its cgroup.subtree_control");
        char text[256];
        if (cgroup_read_text(fd, text, sizeof text) == -1) {
            int error = errno;
            close(fd);
            return fail(failure, 0, error, needed_by, controller, "cannot read its cgroup.subtree_control");
        }
        // A controller that is already on is neither written nor passed to `enabled`, so the trace
        // names only what this run changed.
        if (lists(text, controller)) {
            close(fd);
            continue;
        }
        char request[16];
        snprintf(request, sizeof request, "+%s", controller);
        int rc = cgroup_write_control(fd, request);
        int error = errno;
        close(fd);
        if (rc != 0)
            return fail(failure, 0, error, needed_by, controller, "the write to its cgroup.subtree_control failed");
        // Nothing here switches a controller off again: if a later one fails, those already
        // enabled stay enabled and have been traced.
        enabled(controller);
    }
    return 0;
}

}  // namespace

int cgroup_apply_limits(job_cgroup *cg, char **settings, int num, void (*enabled)(const char *controller),
                        cgroup_limits **out, cgroup_limits_failure *failure)
{
    int dir = -1, parent = -1;
    if (open_dirs(cg, &dir, &parent) != 0)
        return fail(failure, 0, errno, nullptr, nullptr, "cannot open the cgroup's directory");
    // This comes before the settings are written because the kernel shows a controller's files in
    // a cgroup only once the parent has enabled it.
    int rc = enable_controllers(parent, settings, num, enabled, failure);
    close(parent);
    // The first failure ends the loop; settings written before it stay in force.
    for (int i = 0; rc == 0 && i < num; ++i) {
        const char *equals = strchr(settings[i], '=');
        char file[32];
        // A missing "=" is given a length that the next test rejects, so one test covers that and
        // a name too long for the buffer. "memory.max=1G" gives length 10, the file "memory.max"
        // and the value "1G".
        size_t len = equals != nullptr ? static_cast<size_t>(equals - settings[i]) : sizeof file;
        if (len >= sizeof file) {
            rc = fail(failure, 1, EINVAL, settings[i], nullptr, "not FILE=VALUE");
            break;
        }
        memcpy(file, settings[i], len);
        file[len] = '\0';
        int fd = cgroup_open_at(dir, file, O_WRONLY);
        if (fd == -1) {
            rc = fail(failure, 0, errno, settings[i], controller_of(settings[i]), "cannot open the control file");
            break;
        }
        // Only a failed write is blamed on the value (refused = 1); platform_limit_cgroup then
        // reports bad arguments instead of a set-up error. errno is taken before close() can
        // change it.
        if (cgroup_write_control(fd, equals + 1) != 0)
            rc = fail(failure, 1, errno, settings[i], nullptr, "the kernel refused the value");
        close(fd);
    }
    cgroup_limits *limits = nullptr;
    if (rc == 0) {
        limits = static_cast<cgroup_limits *>(calloc(1, sizeof(cgroup_limits)));
        if (limits == nullptr)
            rc = fail(failure, 0, ENOMEM, nullptr, nullptr, "out of memory");
    }
    if (rc == 0) {
        // Each is there only where its controller is enabled.
        limits->memory_events_fd = cgroup_open_at(dir, "memory.events", O_RDONLY);
        // A failed open is no error here: the -1 stays in the record and the counter later reads
        // as -1.
        limits->pids_events_fd = cgroup_open_at(dir, "pids.events", O_RDONLY);
        limits->io_stat_fd = cgroup_open_at(dir, "io.stat", O_RDONLY);
        limits->memory_max_fd = cgroup_open_at(dir, "memory.max", O_RDONLY);
        // The memory controller may have come with the limits: the peak is
        // there now.
        if (cg->memory_peak_fd == -1)
            cg->memory_peak_fd = cgroup_open_at(dir, "memory.peak", O_RDONLY);
        *out = limits;
    }
    close(dir);
    return rc;
}

void cgroup_read_counts(job_cgroup *cg, const cgroup_limits *limits, cgroup_counts *counts)
{
    // Set even when every counter turns out to be -1: it tells that the reading took place, not
    // that it found anything.
    counts->read = 1;
    // The same file is read again for each key, which works because cgroup_read_text starts from
    // the beginning every time.
    counts->oom_kills = read_keyed(limits->memory_events_fd, "oom_kill");
    counts->memory_max_hits = read_keyed(limits->memory_events_fd, "max");
    counts->memory_high_hits = read_keyed(limits->memory_events_fd, "high");
    counts->pids_max_hits = read_keyed(limits->pids_events_fd, "max");
    // throttled_usec is in cpu.stat only with the cpu controller.
    counts->cpu_throttled_usec = read_keyed(cg->cpu_fd, "throttled_usec");
    counts->io_read_bytes = counts->io_write_bytes = -1;
    // Static storage keeps this large buffer off the stack, but all calls share it, so two must
    // not run at once. io.stat has a line for each device and needs more room than the other
    // files.
    static char io_text[16384];
    if (limits->io_stat_fd != -1 && cgroup_read_text(limits->io_stat_fd, io_text, sizeof io_text) != -1) {
        counts->io_read_bytes = summed(io_text, "rbytes");
        counts->io_write_bytes = summed(io_text, "wbytes");
    }
    // A limit of "max" and a missing memory.max both end as -1, so -1 means that no numeric limit
    // is known.
    counts->memory_limit = -1;
    char text[64];
    if (limits->memory_max_fd != -1 && cgroup_read_text(limits->memory_max_fd, text, sizeof text) != -1)
        counts->memory_limit = cgroup_number(text);  // "max" has no digits
}

void cgroup_limits_release(cgroup_limits *limits)
{
    // Null is accepted, so a run that never set limits can call this too.
    if (limits == nullptr)
        return;
    cgroup_close_fd(limits->memory_events_fd);
    cgroup_close_fd(limits->pids_events_fd);
    cgroup_close_fd(limits->io_stat_fd);
    cgroup_close_fd(limits->memory_max_fd);
    free(limits);
}

// ---------------------------------------------------------------- the run's step

namespace {

constexpr char module_path[] = "src/unix/unix_cgroup_limits.cpp";

// The callback receives only the controller's name, so the path reaches it through this variable.
// It is borrowed, and must be set before cgroup_apply_limits runs.
const char *traced_cgroup;  // the cgroup whose parent trace_enabled names

void trace_enabled(const char *controller)
{
    // The parent is the part before the last slash: "/sys/fs/cgroup/job" prints 14 characters,
    // "/sys/fs/cgroup". For "/job" that part would be empty, so length 1 keeps the "/".
    const char *slash = strrchr(traced_cgroup, '/');
    int parent_len = slash == traced_cgroup ? 1 : static_cast<int>(slash - traced_cgroup);
    MON_LOG("enabled the %s controller in %.*s/cgroup.subtree_control for the job's limits", controller, parent_len,
            traced_cgroup);
}

int refuse(proc_execution *pe, int code, int error, int *out_error)
{
    pe->error = code;
    pe->errorjr = error;
    *out_error = error;
    return -1;
}

}  // namespace

int platform_limit_cgroup(proc_params *par, proc_execution *pe, int *error)
{
    if (par->cgroup_limits_num == 0)
        return 0;
    if (pe->cgroup == nullptr) {
        MON_LOG("-L %s needs -G: limits apply to the job's own cgroup", par->cgroup_limits[0]);
        return refuse(pe, ZOR_MON_BAD_ARGS, EINVAL, error);
    }
    for (int i = 0; i < par->cgroup_limits_num; ++i) {
        const char *problem = "";
        if (monitor_check_cgroup_limit(par->cgroup_limits[i], &problem) != 0) {
            MON_LOG("%s (errno %d)", problem, EINVAL);
            return refuse(pe, ZOR_MON_BAD_ARGS, EINVAL, error);
        }
    }
    traced_cgroup = pe->cgroup->path;
    cgroup_limits_failure failure{};
    if (cgroup_apply_limits(pe->cgroup, par->cgroup_limits, par->cgroup_limits_num, trace_enabled, &pe->cgroup_limits,
                            &failure) != 0) {
        const char *path = pe->cgroup->path;
        const char *slash = strrchr(path, '/');
        int parent_len = slash == path ? 1 : static_cast<int>(slash - path);
        if (failure.refused) {
            MON_LOG("-L %s: the kernel refused the value for cgroup %s (errno %d, %s)", failure.setting, path,
                    failure.error, strerror(failure.error));
            return refuse(pe, ZOR_MON_BAD_ARGS, failure.error, error);
        }
        bool parent_step = failure.controller != nullptr && strstr(failure.step, "subtree_control") != nullptr;
        if (parent_step)
            MON_LOG("-L %s needs the %s controller, which the parent cgroup %.*s does not enable and the monitor "
                    "cannot: %s (errno %d, %s)",
                    failure.setting, failure.controller, parent_len, path, failure.step, failure.error,
                    strerror(failure.error));
        else
            MON_LOG("cannot set the limits of cgroup %s%s%s: %s (errno %d, %s)", path,
                    failure.setting != nullptr ? " for -L " : "", failure.setting != nullptr ? failure.setting : "",
                    failure.step, failure.error, strerror(failure.error));
        return refuse(pe, ZOR_MON_CREATE_PROCESS_ERR, failure.error, error);
    }
    for (int i = 0; i < par->cgroup_limits_num; ++i)
        MON_LOG("cgroup %s: set %s", pe->cgroup->path, par->cgroup_limits[i]);
    return 0;
}
