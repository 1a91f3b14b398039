// The Unix layer's descriptor owner: failure paths read errno after the
// owners of the call that failed have closed their descriptors, so closing
// must leave errno as it was.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

#include "unix_raii.h"

namespace {

bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesOnceKeepingErrnoAndReleaseHandsTheDescriptorOn)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        unique_fd first(fds[0]);
        unique_fd moved(std::move(first));
        EXPECT_EQ(first.get(), -1);
        moved.reset();
        EXPECT_FALSE(is_open(fds[0]));

        // A close that fails (here EBADF: the number is no longer open)
        // must not replace the errno of the call that failed before it.
        unique_fd stale(fds[0]);
        errno = EXDEV;
        stale.reset();
        EXPECT_EQ(errno, EXDEV) << "a failed close changed errno";

        unique_fd handed(fds[1]);
        EXPECT_EQ(handed.release(), fds[1]);
    }
    EXPECT_TRUE(is_open(fds[1])) << "a released descriptor was closed";
    close(fds[1]);
}

}  // namespace
