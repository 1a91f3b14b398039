// The unix_proc module's environment functions: converting and quoting
// command texts, the job's environment and the lookup of its executable.
#include "unix_proc.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "platform.h"
#include "unix_raii.h"

namespace {

// The module's trace names unix_proc, whichever of its files a line is in.
constexpr char module_path[] = "src/unix/unix_proc.cpp";

}  // namespace

// ---------------------------------------------------------------- converted texts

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
    if (i18n_utf8_to_local(const_cast<char *>(utf8), static_cast<int>(n), converted, static_cast<int>(3 * n + 1)) !=
        0) {
        free(converted);
        *error = 0;
        return -1;
    }
    *out = converted;
    return 0;
}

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
