// What the files of monitor_fd share.
#ifndef RUNWARDEN_MONITOR_FD_INTERNAL_H
#define RUNWARDEN_MONITOR_FD_INTERNAL_H

// A description as messages show it: "N/A" when there is none.
inline const char *name_of(const char *description)
{
    return description != nullptr ? description : "N/A";
}

#endif
