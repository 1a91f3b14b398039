// The version of the library itself, as opposed to that of the headers a
// program was compiled with.
#include "agent.h"

namespace runwarden::agent {

const char *library_version() noexcept
{
    return RUNWARDEN_VERSION_STRING;
}

int library_version_number() noexcept
{
    return RUNWARDEN_VERSION_NUMBER;
}

}  // namespace runwarden::agent
