// runwarden-launcher: runs one job in place of itself.
//
//   runwarden-launcher EXECUTABLE [ARGUMENT...]
//
// The monitor encloses the executable and every argument in double quotes;
// one pair of enclosing quotes is removed from each (an argument that does
// not both begin and end with a quote, or a lone quote, is taken as it is).
// The job is executed with the launcher's descriptors, environment, identity,
// directory, session and process group. A name containing "/" is executed
// as it is; a bare name is searched along PATH.
//
// Exit status: the job's own once it runs; 126 when executing it was refused
// for lack of permission, 127 for any other failure or a missing argument.
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

constexpr int EXIT_NOT_PERMITTED = 126;
constexpr int EXIT_CANNOT_RUN = 127;

// Writes the pieces of one line to standard error, ignoring failures: there
// is nowhere else to report them.
void report(const char *const *pieces)
{
    for (; *pieces != nullptr; ++pieces) {
        const char *p = *pieces;
        size_t left = strlen(p);
        while (left > 0) {
            ssize_t n = write(STDERR_FILENO, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
}

// Removes one pair of enclosing double quotes in place.
void unquote(char *arg)
{
    size_t n = strlen(arg);
    if (n < 2 || arg[0] != '"' || arg[n - 1] != '"')
        return;
    memmove(arg, arg + 1, n - 2);
    arg[n - 2] = '\0';
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        const char *usage[] = {"usage: runwarden-launcher EXECUTABLE [ARGUMENT...]\n", nullptr};
        report(usage);
        return EXIT_CANNOT_RUN;
    }
    for (int i = 1; i < argc; ++i)
        unquote(argv[i]);

    char **job_argv = argv + 1;
    const char *name = job_argv[0];
    if (strchr(name, '/') != nullptr)
        execv(name, job_argv);
    else
        execvp(name, job_argv);

    int exec_errno = errno;
    const char *line[] = {"runwarden-launcher: cannot execute ", name, ": ", strerror(exec_errno), "\n", nullptr};
    report(line);
    // Found but not executable, as shells tell it: refused, or a format the
    // system cannot execute (a script without "#!").
    return exec_errno == EACCES || exec_errno == ENOEXEC ? EXIT_NOT_PERMITTED : EXIT_CANNOT_RUN;
}
