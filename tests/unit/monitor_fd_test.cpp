// The wiring rules: when the job's streams pass through buffers, which
// buffers exist, and how descriptors are bound to them; and what an agent
// connection sends back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "monitor_fd.h"
#include "monitor_run.h"

namespace {

struct command_shape {
    const char *name;
    int in;      // input redirections (file targets)
    int out;     // output redirections
    int err;     // error redirections
    int outerr;  // combined redirections
    int filtering;
    bool output;  // buffers expected
    bool error;
    bool combined;
};

class Wiring : public ::testing::Test {
protected:
    // Value initialisation leaves both fields 0, and 0 is a real failure code (ZOR_MON_CWD_ERR is
    // reported as 0), so the no-failure value -1 is set by hand.
    void SetUp() override
    {
        pe.error = -1;
        pe.errorjr = -1;
    }

    void TearDown() override { release(&pe); }

    // Gives back what a test's set-up allocated: operations (and with them
    // their descriptors), buffers and the loop's array.
    static void release(proc_execution *run)
    {
        // The reference is needed: removal changes the head through its address, so a copy of the
        // head would leave the array slot pointing at a removed entry.
        for (io_op_list *&head : run->io_ops) {
            while (head != nullptr)
                io_op_list_remove(&head, head);
        }
        while (run->io_bufs != nullptr)
            io_buf_list_release(&run->io_bufs, run->io_bufs->buf);
        // free accepts the null of a run that had no array. The fresh value then clears the old
        // pointers, which lets a test call release itself and TearDown call it again.
        free(run->ops);
        *run = proc_execution{};
    }

    // All four kinds point at the same four-element vector and differ only in their counts. A
    // count must therefore stay within four, and a change to redirs[0] is seen as the first
    // redirection of every kind.
    proc_params command(const command_shape &s)
    {
        proc_params p{};
        p.job_in = redirs.data();
        p.num_job_in = s.in;
        p.job_out = redirs.data();
        p.num_job_out = s.out;
        p.job_err = redirs.data();
        p.num_job_err = s.err;
        p.job_outerr = redirs.data();
        p.num_job_outerr = s.outerr;
        return p;
    }

    // A descriptor record on /dev/null, as an opener leaves it.
    io_des *open_des()
    {
        io_des *des = add_io_des(&pe, &error);
        des->type = IO_DES_FILE;
        des->des.file = open("/dev/null", O_WRONLY | O_CLOEXEC);
        return des;
    }

    // A null head is an empty list and gives 0.
    static int count(const io_op_list *head)
    {
        int n = 0;
        for (const io_op_list *l = head; l != nullptr; l = l->next)
            n++;
        return n;
    }

    // Runs the set-up step at a level that skips every redirection (they are
    // all monitor-level, the step runs at the user level without the control
    // socket), so only the buffers are created.
    int create_buffers(proc_params *p)
    {
        for (redir &r : redirs)
            r.required_privilege = 0;
        // Set here and not in SetUp, because release wipes pe between table rows and the level
        // would be lost with it.
        pe.privilege_level = 1;
        return fd_init_io(p, &pe, &error);
    }

    std::vector<redir> redirs = std::vector<redir>(4);
    proc_execution pe{};
    int error = 0;
};

TEST_F(Wiring, FilteringRuleAndStandardBuffers)
{
    // The rows pin the thresholds: one combined redirection alone needs no filtering, two do. Any
    // output or error redirection brings the separate output and error buffers, even beside a
    // combined one. A file input filters through the combined buffer alone.
    const command_shape shapes[] = {
        {"nothing", 0, 0, 0, 0, 0, false, false, false},
        {"one combined", 0, 0, 0, 1, 0, false, false, false},
        {"two combined", 0, 0, 0, 2, 1, false, false, true},
        {"one output", 0, 1, 0, 0, 1, true, true, false},
        {"one error", 0, 0, 1, 0, 1, true, true, false},
        {"output and combined", 0, 1, 0, 1, 1, true, true, false},
        {"input file only", 1, 0, 0, 0, 1, false, false, true},
        {"input file and one combined", 1, 0, 0, 1, 1, false, false, true},
    };
    for (const command_shape &s : shapes) {
        SCOPED_TRACE(s.name);
        // Without this, the buffers of an earlier row would still be there: "one output" fills
        // slots 1 and 2, which "input file only" expects to be null.
        release(&pe);
        for (redir &r : redirs)
            r.tgt.type = REDIR_TARGET_FILE;
        proc_params p = command(s);
        EXPECT_EQ(fd_need_io_filtering(&p), s.filtering);
        if (!s.filtering)
            continue;
        ASSERT_EQ(create_buffers(&p), 0);
        // The slots are 0 input, 1 output, 2 error and 3 combined.
        EXPECT_EQ(pe.job_std_buffers[0] != nullptr, false) << "a file input gets no buffer";
        EXPECT_EQ(pe.job_std_buffers[1] != nullptr, s.output);
        EXPECT_EQ(pe.job_std_buffers[2] != nullptr, s.error);
        EXPECT_EQ(pe.job_std_buffers[3] != nullptr, s.combined);
        for (io_buf *buf : pe.job_std_buffers) {
            if (buf != nullptr) {
                EXPECT_EQ(buf->size, JOB_STD_BUFFER_SIZE);
            }
        }
    }
}

TEST_F(Wiring, SocketInputGetsTheInputBuffer)
{
    // redirs[0] is the command's only input redirection, and the target type alone makes the
    // difference to the file rows above: a socket input gets slot 0.
    redirs[0].tgt.type = REDIR_TARGET_CSOCKET;
    proc_params p = command({"socket input", 1, 0, 0, 0, 1, false, false, true});
    ASSERT_EQ(create_buffers(&p), 0);
    ASSERT_NE(pe.job_std_buffers[0], nullptr);
    EXPECT_STREQ(pe.job_std_buffers[0]->description, "input");
    EXPECT_NE(pe.job_std_buffers[3], nullptr);
}

// With separate output and error buffers, slot 3 is empty, so binding a destination to index 3
// fans out: two write operations share one descriptor record, and each buffer gains one reader.
TEST_F(Wiring, CombinedDestinationReadsBothBuffersWhenTheyAreSeparate)
{
    proc_params p = command({"output and combined", 0, 1, 0, 1, 1, true, true, false});
    ASSERT_EQ(create_buffers(&p), 0);

    io_des *des = open_des();
    ASSERT_EQ(fd_bind_descriptor(&pe, des, 3, 0, &error), 0);
    EXPECT_EQ(des->reference_count, 2);
    EXPECT_EQ(count(pe.io_ops[IO_OP_WRITE]), 2);
    EXPECT_EQ(pe.job_std_buffers[1]->num_readers, 1);
    EXPECT_EQ(pe.job_std_buffers[2]->num_readers, 1);
    EXPECT_EQ(pe.num_io_ops, 2);
}

TEST_F(Wiring, BindingWithoutItsBufferOrOutOfRange)
{
    proc_params p = command({"two combined", 0, 0, 0, 2, 1, false, false, true});
    ASSERT_EQ(create_buffers(&p), 0);

    io_des *des = open_des();
    // The two refusals differ: 1 means the index is valid but its buffer does not exist, -1 means
    // the index lies outside 0 to 3.
    EXPECT_EQ(fd_bind_descriptor(&pe, des, 1, 0, &error), 1) << "no output buffer when only combined exists";
    EXPECT_EQ(fd_bind_descriptor(&pe, des, 4, 0, &error), -1);
    EXPECT_EQ(fd_bind_descriptor(&pe, des, -1, 0, &error), -1);
    // A refused binding must leave no trace, neither a reference on the descriptor nor an entry in
    // the operation array.
    EXPECT_EQ(des->reference_count, 0);
    EXPECT_EQ(pe.num_io_ops, 0);
    // A filler registers as the buffer's writer.
    ASSERT_EQ(fd_bind_descriptor(&pe, des, 3, 1, &error), 0);
    EXPECT_EQ(pe.job_std_buffers[3]->writer, 0);
    // Seen from the descriptor, filling a buffer is a read, so the operation lands in the read
    // list.
    EXPECT_EQ(count(pe.io_ops[IO_OP_READ]), 1);
}

// A read that fills a job buffer relays a job stream: the pass may take it
// again while its destinations keep up. A destination's write is plain.
TEST_F(Wiring, JobStreamReadsCarryTheRelaysBound)
{
    proc_params p = command({"one output", 0, 1, 0, 0, 1, true, true, false});
    ASSERT_EQ(create_buffers(&p), 0);
    ASSERT_EQ(fd_bind_descriptor(&pe, open_des(), 1, 1, &error), 0);
    ASSERT_EQ(fd_bind_descriptor(&pe, open_des(), 1, 0, &error), 0);
    ASSERT_EQ(count(pe.io_ops[IO_OP_READ]), 1);
    ASSERT_EQ(count(pe.io_ops[IO_OP_WRITE]), 1);
    EXPECT_GT(pe.io_ops[IO_OP_READ]->op->relay_rounds, 1);
    EXPECT_EQ(pe.io_ops[IO_OP_WRITE]->op->relay_rounds, 0);
}

TEST_F(Wiring, TerminationRuleWaitsForTheJobAndActiveJobBuffers)
{
    io_buf *buf = add_job_io_buf(&pe, 1, nullptr, 64, &error);
    ASSERT_NE(buf, nullptr);
    pe.run_state = RUN_RUNNING;
    EXPECT_EQ(fd_need_to_wait(&pe), 1);
    pe.run_state = RUN_GRACE;
    EXPECT_EQ(fd_need_to_wait(&pe), 1);
    pe.run_state = RUN_DRAINING;
    EXPECT_EQ(fd_need_to_wait(&pe), 0) << "no writer, nothing written";
    int writer = -1;
    io_buf_register_writer(buf, &writer, &error);
    EXPECT_EQ(fd_need_to_wait(&pe), 1);
    io_buf_unregister_writer(buf, writer);
    int reader = -1;
    ASSERT_EQ(io_buf_register_reader(buf, &reader, &error), 0);
    io_buf_write_complete(buf, writer, 10);
    EXPECT_EQ(fd_need_to_wait(&pe), 1) << "a reader has bytes left";
    io_buf_read_complete(buf, reader, 10);
    EXPECT_EQ(fd_need_to_wait(&pe), 0);
    // Buffers of agent connections never keep the loop alive.
    io_buf *agent = add_io_buf(&pe, nullptr, 64, &error);
    io_buf_register_writer(agent, &writer, &error);
    EXPECT_EQ(fd_need_to_wait(&pe), 0);
}

TEST(TransferCallback, GivesUpAtTheEleventhFailureInAll)
{
    io_des des{};
    io_op op{};
    op.type = IO_OP_WRITE;
    op.fd = &des;
    // Six failures, one success and four more failures make ten; the next one completes the
    // operation. If the success reset the counter, it would stand at 5 at the end instead of 11.
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(read_write_cb(IO_CB_FAILURE, 0, nullptr, &op), 1);
    EXPECT_EQ(read_write_cb(IO_CB_SUCCESS, 5, nullptr, &op), 0);
    for (int i = 0; i < 4; i++)
        read_write_cb(IO_CB_FAILURE, 0, nullptr, &op);
    EXPECT_EQ(op.complete, 0) << "ten failures are tolerated";
    read_write_cb(IO_CB_FAILURE, 0, nullptr, &op);
    EXPECT_EQ(op.complete, 1);
    EXPECT_EQ(op.retries, 11);

    io_op eof{};
    eof.fd = &des;
    EXPECT_EQ(read_write_cb(IO_CB_EOF, 0, nullptr, &eof), 1);
    EXPECT_EQ(eof.complete, 1);
    io_op unknown{};
    unknown.fd = &des;
    // 42 stands for a status the callback does not know: it answers -1 and still marks the
    // operation complete.
    EXPECT_EQ(read_write_cb(42, 0, nullptr, &unknown), -1);
    EXPECT_EQ(unknown.complete, 1);
}

// A status reply with nothing to tell beyond the state (no figures, no
// destination, no cgroup) ends at its last word. The heap is left full of
// 'x' first, so that a reply read past its end shows them.
TEST(AgentConnection, StatusReplyWithoutFiguresEndsAtItsLastWord)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    char job_id[] = "job-1";
    char accepting[] = "accepting-socket";
    proc_execution pe{};
    pe.error = -1;
    pe.errorjr = -1;
    pe.job_id = job_id;
    pe.proc.pipe_fds[0] = pe.proc.pipe_fds[1] = -1;
    io_des listen_des{};
    listen_des.type = IO_DES_SSOCKET;
    listen_des.des.ssocket = -1;
    listen_des.description = accepting;
    io_op accept_op{};
    accept_op.type = IO_OP_ACCEPT;
    accept_op.fd = &listen_des;
    accept_op.cb = accept_cb;
    accept_op.cb_param = &pe;
    io_des *sock = static_cast<io_des *>(calloc(1, sizeof(io_des)));
    sock->type = IO_DES_CSOCKET;
    sock->des.csocket = pair[0];
    ASSERT_EQ(accept_cb(IO_CB_SUCCESS, 0, sock, &accept_op), 0);
    ASSERT_NE(pe.agt_conns, nullptr);
    io_op *read_op = pe.agt_conns->read_op;
    io_buf *replies = pe.agt_conns->write_op->buf;

    std::vector<void *> dirty;
    for (size_t size = 128; size < 320; size += 8)
        for (int i = 0; i < 8; ++i)
            dirty.push_back(memset(malloc(size), 'x', size));
    for (void *block : dirty)
        free(block);
    const char commands[] = "ZOR_MON_PINGjob-1\nZOR_MON_STATUS\n";
    io_buf *buf = read_op->buf;
    memcpy(buf->data + buf->write_position, commands, sizeof commands - 1);
    io_buf_write_complete(buf, read_op->buf_id, sizeof commands - 1);
    sock_read_cb(IO_CB_SUCCESS, sizeof commands - 1, nullptr, read_op);

    std::string sent(replies->data + replies->read_positions[pe.agt_conns->write_op->buf_id],
                     replies->data + replies->write_position);
    std::string status = "ZOR_MON_STATUS " + std::string(run_state_word(pe.run_state)) + " pid=0 elapsed_ms=";
    ASSERT_EQ(sent.compare(0, 6 + status.size(), "job-1\n" + status), 0) << sent;
    size_t words = sent.find_first_not_of("0123456789", 6 + status.size());
    EXPECT_EQ(sent.substr(words), " draining\n") << sent;

    sock_read_cb(IO_CB_EOF, 0, nullptr, read_op);
    EXPECT_EQ(pe.agt_conns, nullptr);
    close(pair[1]);
    for (io_op_list *&head : pe.io_ops)
        while (head != nullptr)
            io_op_list_remove(&head, head);
    free(pe.ops);
}

}  // namespace
