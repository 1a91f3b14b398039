// Owners for the Unix layer's resources outside the records: one descriptor
// (unique_fd) and one block from malloc (unique_malloc). Each lets go of
// its resource when it goes out of scope, unless release() handed it on,
// so a failure path needs no clean-up of its own. Never used in the child
// after fork: it ends in execv or _exit, and no destructor may run there.
#ifndef RUNWARDEN_UNIX_RAII_H
#define RUNWARDEN_UNIX_RAII_H

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <unistd.h>

// Owns one descriptor until released; -1 owns nothing. Closing keeps errno
// intact, so that a failure path can still report the error of the call
// that failed.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    // The descriptor, now the caller's; the owner is left with -1.
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes what is owned and takes fd instead.
    void reset(int fd = -1)
    {
        if (fd_ != -1) {
            int saved = errno;
            close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct malloc_deleter {
    void operator()(void *block) const { std::free(block); }
};

// Owns a block from malloc, calloc or strdup; freed with free.
template <typename T> using unique_malloc = std::unique_ptr<T, malloc_deleter>;

#endif
