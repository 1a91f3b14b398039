// The fd,N redirection: descriptors the monitor inherits from its starter,
// which the job uses itself or the buffers feed, without the starter's file
// status flags ever changing, and the arguments that name them wrongly.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e_support.h"

namespace e2e {
namespace {

using runwarden::agent::descriptor_target;
using runwarden::agent::file_target;

// A pipe of the test's, closed at the end.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe()
    {
        close_read();
        close_write();
    }
    int read_end() const { return fds[0]; }
    int write_end() const { return fds[1]; }
    void close_read() { close_end(0); }
    void close_write() { close_end(1); }
    std::string inode() const
    {
        struct stat st;
        return ::fstat(fds[0], &st) == 0 ? "pipe:[" + std::to_string(st.st_ino) + "]" : "";
    }
    // Everything up to the end of file.
    std::string drain() const
    {
        std::string data;
        char chunk[65536];
        ssize_t n;
        while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0)
            data.append(chunk, static_cast<std::size_t>(n));
        return data;
    }

private:
    void close_end(int i)
    {
        if (fds[i] >= 0)
            ::close(fds[i]);
        fds[i] = -1;
    }
};

class InheritedDescriptors : public E2eTest {
protected:
    JobCommand shell(const std::string &script) const { return job_command({"-c", script}).executable("/bin/sh"); }
    StartOptions passing(const std::vector<int> &fds) const
    {
        StartOptions options = default_options();
        options.pass_fds = fds;
        return options;
    }
};

// The only destination of both streams: the job writes the starter's pipe
// itself, both streams in the order it wrote them, and the report says so.
TEST_F(InheritedDescriptors, OnlyDestinationIsTheJobsOwnDescriptor)
{
    Pipe out;
    Monitor monitor =
        Monitor::start(monitor_binary(),
                       shell("echo one; echo two >&2; echo three; readlink /proc/self/fd/1 /proc/self/fd/2; "
                             "ls /proc/$$/fd | tr '\\n' ' '")
                           .output(descriptor_target(3))
                           .error(descriptor_target(3)),
                       passing({out.write_end()}))
            .value();
    out.close_write();
    Outcome o = collect(monitor);
    ASSERT_EQ(o.exit_status(), 0) << o.stderr_text << o.trace;
    EXPECT_EQ(o.report.exit_code(), 0);
    // The job holds the descriptor as its 1 and 2 and nowhere else.
    EXPECT_EQ(out.drain(), "one\ntwo\nthree\n" + out.inode() + "\n" + out.inode() + "\n0 1 2 ");
    EXPECT_EQ(o.report.get("JOB_DESTINATION_1"), "output,fd,-1,direct,0,3");
    EXPECT_EQ(o.report.get("JOB_DESTINATION_2"), "error,fd,-1,direct,0,3");
}

// Input: the job reads the descriptor itself (what it leaves stays there);
// one stream straight to a descriptor while the other is relayed to a file.
TEST_F(InheritedDescriptors, InputIsReadByTheJobAndStreamsMix)
{
    Pipe in, err;
    ASSERT_EQ(::write(in.write_end(), "first\nsecond\n", 13), 13);
    in.close_write();
    Outcome o = run(shell("read line; echo \"got $line\"; echo oops >&2")
                        .input(descriptor_target(3))
                        .output(file_target(dir.file("out")))
                        .error(descriptor_target(4)),
                    passing({in.read_end(), err.write_end()}));
    err.close_write();
    ASSERT_EQ(o.exit_status(), 0) << o.stderr_text << o.trace;
    EXPECT_EQ(read_file(dir.file("out")), "got first\n");
    EXPECT_EQ(err.drain(), "oops\n");
    // The shell reads a pipe a byte at a time: the rest is still there.
    EXPECT_EQ(in.drain(), "second\n");

    // A socket's input still passes through the monitor while both streams
    // go straight to one descriptor.
    TcpSource source("from the socket\n");
    Pipe both;
    Monitor monitor = Monitor::start(monitor_binary(),
                                     job_command({"cat"})
                                         .input(runwarden::agent::socket_target("127.0.0.1", source.port()))
                                         .combined(descriptor_target(3)),
                                     passing({both.write_end()}))
                          .value();
    both.close_write();
    Outcome c = collect(monitor);
    ASSERT_EQ(c.exit_status(), 0) << c.stderr_text << c.trace;
    EXPECT_EQ(both.drain(), "from the socket\n");
    EXPECT_EQ(c.report.get("JOB_DESTINATIONS"), "1");
    EXPECT_EQ(c.report.get("JOB_DESTINATION_1"), "combined,fd,-1,direct,0,3");
}

// One more destination of the buffers: every byte arrives, and a reader
// that stops reading stalls the stream but not the loop (the control socket
// answers, a cancel ends the run). The starter's descriptor never becomes
// non-blocking: the monitor writes through an opening of its own.
TEST_F(InheritedDescriptors, BufferDestinationKeepsTheStartersFlags)
{
    {
        Pipe live;
        Monitor monitor = Monitor::start(monitor_binary(),
                                         job_command({"emit", "7", std::to_string(1 << 20), "out"})
                                             .output(descriptor_target(3))
                                             .output(file_target(dir.file("a"))),
                                         passing({live.write_end()}))
                              .value();
        live.close_write();
        std::string got = live.drain();
        Outcome o = collect(monitor);
        ASSERT_EQ(o.exit_status(), 0) << o.stderr_text << o.trace;
        EXPECT_TRUE(same_bytes(random_payload(7, 1 << 20), got));
        EXPECT_TRUE(same_bytes(random_payload(7, 1 << 20), read_file(dir.file("a"))));
        EXPECT_EQ(o.report.get("JOB_DESTINATION_1"), "output,fd," + std::to_string(1 << 20) + ",complete,0,3");
    }
    remove_tree(dir.file("a"));
    Pipe stalled;
    int before = ::fcntl(stalled.write_end(), F_GETFL);
    Monitor monitor = Monitor::start(monitor_binary(),
                                     job_command({"emit", "7", std::to_string(64 << 20), "out"})
                                         .output(descriptor_target(3))
                                         .output(file_target(dir.file("a"))),
                                     passing({stalled.write_end()}))
                          .value();
    std::optional<Notification> n = monitor.read_notification(30s);
    ASSERT_TRUE(n);
    ASSERT_TRUE(wait_for_steady_size(dir.file("a"), 500ms, 30s)) << "the relay never stalled";
    EXPECT_EQ(::fcntl(stalled.write_end(), F_GETFL), before) << "the shared file status flags changed";
    std::optional<ControlConnection> c = ControlConnection::connect(n->address, n->port, 10s);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->ping(job_id, 10s)) << "monitor unresponsive while the descriptor is full";
    ASSERT_TRUE(c->cancel());
    ASSERT_TRUE(monitor.wait(30s)) << "cancelled run did not end with a full descriptor";
    EXPECT_EQ(runwarden::agent::parse_exit_file(exit_path()).value_or(ExitReport{}).status(), "canceled");
    EXPECT_EQ(::fcntl(stalled.write_end(), F_GETFL), before);
}

// A descriptor named wrongly is a bad argument: status 254 and a message
// naming it, before anything is opened.
TEST_F(InheritedDescriptors, BadDescriptorIsABadArgument)
{
    struct Case {
        std::vector<std::string> redirections;
        const char *message;
    } cases[] = {
        {{"-o", "fd,2"}, "-o fd,2: descriptor 2 is a standard stream"},
        {{"-i", "fd,0"}, "-i fd,0: descriptor 0 is a standard stream"},
        {{"-e", "fd,987"}, "-e fd,987: descriptor 987 is not open"},
        {{"-o", "fd,3", "-o", "fd,3"}, "-o fd,3: descriptor 3 is given twice for the job's standard output"},
        {{"-e", "fd,3", "-b", "fd,3"}, "-b fd,3: descriptor 3 is given twice for the job's standard output and error"},
        {{"-b", "fd,3", "-O", "fd,3"}, "-O fd,3: descriptor 3 is given twice for the job's standard output"},
        {{"-i", "fd,3", "-i", "fd,3"}, "-i fd,3: descriptor 3 is given twice for the job's standard input"},
        {{"-o", "fd,3x"}, "malformed redirection 'fd,3x' for -o"},
    };
    Pipe held;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args{"-l", launcher_binary(), "-m", exit_path(), "-f", "/bin/true"};
        args.insert(args.end(), c.redirections.begin(), c.redirections.end());
        StartOptions options = passing({held.write_end()});
        Monitor monitor = Monitor::start_raw(monitor_binary(), args, std::nullopt, options).value();
        std::optional<int> status = monitor.wait(30s);
        ASSERT_TRUE(status);
        EXPECT_EQ(shell_status(*status), 254);
        EXPECT_NE(read_file(dir.file("monitor.stderr")).find(c.message), std::string::npos)
            << read_file(dir.file("monitor.stderr"));
        EXPECT_FALSE(file_exists(exit_path()));
    }
}

}  // namespace
}  // namespace e2e
