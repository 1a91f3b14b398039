// User identity and impersonation, the job's environment and executable
// lookup, spawning, waiting, cancelling, and exit hooks.
#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace {

constexpr char module_path[] = "src/unix/unix_proc.cpp";

}  // namespace

// ---------------------------------------------------------------- environment entries

char *platform_make_envvar(char *var)
{
    size_t n = strlen(var);
    char *converted = static_cast<char *>(malloc(3 * n + 1));
    if (converted == nullptr)
        return nullptr;
    if (i18n_utf8_to_local(var, static_cast<int>(n), converted, static_cast<int>(3 * n + 1)) != 0)
        return nullptr;
    return converted;
}
