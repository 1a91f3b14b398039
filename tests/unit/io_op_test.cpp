// Operations: their lists, reference-counted descriptors, typing, the working
// array and undoing an initialisation.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "io.h"
#include "platform.h"

namespace {

// F_GETFD changes nothing and fails when the number is not an open descriptor, which makes it a
// plain test for that.
bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

int dummy_cb(int, unsigned, io_des *, io_op *)
{
    return 0;
}

class Operations : public testing::Test {
protected:
    proc_execution pe{};
    io_buf buf{};
    std::vector<int> peer_fds;  // the pipe ends no operation owns
    std::string dir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/io_op_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        int error = 0;
        ASSERT_EQ(io_buf_init(&buf, nullptr, 64, &error), 0);
    }
    void TearDown() override
    {
        // Removing the last operation of a descriptor closes it, so what is left for this function
        // are the arrays, the buffer's storage and the read ends. The reference lets
        // io_op_list_remove move the head in pe itself.
        for (io_op_list *&head : pe.io_ops) {
            while (head != nullptr)
                io_op_list_remove(&head, head);
        }
        free(pe.ops);
        free(buf.data);
        free(buf.read_positions);
        for (int fd : peer_fds)
            close(fd);
        monitor_trc_fini();
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    // A record holding the write end of a new pipe.
    io_des *new_des(int type = IO_DES_PIPE)
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        peer_fds.push_back(fds[0]);
        // From calloc because the record passes to the operations that use it: a test frees it
        // itself when no operation is left to do so.
        io_des *des = static_cast<io_des *>(calloc(1, sizeof(io_des)));
        des->type = type;
        des->des.pipe = fds[1];
        return des;
    }

    io_op *add(io_des *des, int direction)
    {
        io_op *op = static_cast<io_op *>(calloc(1, sizeof(io_op)));
        int error = 0;
        // Direction 0 makes a write operation, which takes bytes from the shared buffer and so
        // registers as a reader; direction 1 makes a read operation, which fills the buffer and
        // registers as its writer.
        EXPECT_EQ(io_op_init(&pe, op, &buf, des, dummy_cb, &pe, direction, &error), 0);
        return op;
    }

    std::vector<io_op *> walk(int type) const
    {
        std::vector<io_op *> order;
        io_op_list *head = pe.io_ops[type];
        if (head == nullptr)
            return order;
        const io_op_list *prev = head->prev;
        for (const io_op_list *l = head; l != nullptr; l = l->next) {
            EXPECT_EQ(l->prev, prev);
            order.push_back(l->op);
            prev = l;
        }
        EXPECT_EQ(head->prev, prev);
        return order;
    }

    std::string trace() const
    {
        std::ifstream in(dir + "/trace");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(Operations, ListRemovalReturnsTheSuccessorAndKeepsTheLinks)
{
    struct {
        const char *name;
        int count;
        int removed;
        int returned;  // index of the node returned, -1 for null
        std::vector<int> left;
    } cases[] = {
        {"head", 3, 0, 1, {1, 2}},
        {"middle", 3, 1, 2, {0, 2}},
        {"tail", 3, 2, -1, {0, 1}},
        {"only", 1, 0, -1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<io_op *> ops;
        for (int i = 0; i < c.count; i++)
            ops.push_back(add(new_des(), 0));
        // New operations go to the tail, so the node at index i holds ops[i].
        io_op_list *item = pe.io_ops[IO_OP_WRITE];
        for (int i = 0; i < c.removed; i++)
            item = item->next;
        io_op_list *next = io_op_list_remove(&pe.io_ops[IO_OP_WRITE], item);
        // The successor lets a loop remove while it walks; -1 in the table stands for the null
        // returned after the tail.
        EXPECT_EQ(next != nullptr ? next->op : nullptr, c.returned >= 0 ? ops[c.returned] : nullptr);
        std::vector<io_op *> expected;
        for (int i : c.left)
            expected.push_back(ops[i]);
        EXPECT_EQ(walk(IO_OP_WRITE), expected);
        while (pe.io_ops[IO_OP_WRITE] != nullptr)
            io_op_list_remove(&pe.io_ops[IO_OP_WRITE], pe.io_ops[IO_OP_WRITE]);
    }
}

TEST_F(Operations, SharedDescriptorIsClosedWithItsLastOperation)
{
    monitor_trc_init((dir + "/trace").c_str(), nullptr, 1);
    io_des *des = new_des();
    int fd = des->des.pipe;
    add(des, 0);
    add(des, 0);
    EXPECT_EQ(des->reference_count, 2);
    EXPECT_EQ(buf.num_readers, 2);

    io_op_list_remove(&pe.io_ops[IO_OP_WRITE], pe.io_ops[IO_OP_WRITE]);
    EXPECT_TRUE(is_open(fd));
    EXPECT_EQ(des->reference_count, 1);
    EXPECT_NE(trace().find("descriptor has still 1 referencing operations -- leaving it open"), std::string::npos);

    io_op_list_remove(&pe.io_ops[IO_OP_WRITE], pe.io_ops[IO_OP_WRITE]);
    EXPECT_FALSE(is_open(fd));
    EXPECT_EQ(buf.num_readers, 0);
}

TEST_F(Operations, DescriptorClosedByACallbackIsNotClosedAgain)
{
    io_des *des = new_des();
    add(des, 0);
    add(des, 0);
    int fd = des->des.pipe;
    // Both operations share this record, so the -1 stored here tells each later removal that there
    // is nothing to close.
    platform_close_des(des);
    EXPECT_EQ(des->des.pipe, -1);
    // The number is reused by an unrelated open, which disposal must not close.
    int reused = open("/dev/null", O_RDONLY);
    // POSIX hands out the lowest free number, which is the one just closed; without that the test
    // would prove nothing.
    ASSERT_EQ(reused, fd);
    while (pe.io_ops[IO_OP_WRITE] != nullptr)
        io_op_list_remove(&pe.io_ops[IO_OP_WRITE], pe.io_ops[IO_OP_WRITE]);
    EXPECT_TRUE(is_open(reused));
    close(reused);
}

TEST_F(Operations, ListeningSocketMakesAnAcceptOperationWhateverTheDirection)
{
    for (int direction : {0, 1}) {
        SCOPED_TRACE(direction);
        // add passes buf, yet the accept operation does not keep it and registers neither a reader
        // nor a writer on it, as the checks after the loop show.
        io_op *op = add(new_des(IO_DES_SSOCKET), direction);
        EXPECT_EQ(op->type, IO_OP_ACCEPT);
        EXPECT_EQ(op->buf, nullptr);
    }
    EXPECT_EQ(walk(IO_OP_ACCEPT).size(), 2u);
    EXPECT_EQ(pe.io_ops[IO_OP_READ], nullptr);
    EXPECT_EQ(pe.io_ops[IO_OP_WRITE], nullptr);
    EXPECT_EQ(buf.num_readers, 0);
    EXPECT_EQ(buf.writer, -1);
}

TEST_F(Operations, CountsLiveOperationsAndGrowsTheWorkingArray)
{
    io_op *reader_op = add(new_des(), 1);
    EXPECT_EQ(reader_op->type, IO_OP_READ);
    EXPECT_EQ(reader_op->buf_id, 0);
    EXPECT_EQ(buf.writer, 0);
    add(new_des(), 0);
    add(new_des(), 0);
    EXPECT_EQ(pe.num_io_ops, 3);
    // The loop lowers the count when it removes an operation.
    io_op_list_remove(&pe.io_ops[IO_OP_WRITE], pe.io_ops[IO_OP_WRITE]);
    // io_op_list_remove leaves num_io_ops alone. Without this step the next add would count 4
    // where 3 operations are live.
    pe.num_io_ops--;
    add(new_des(), 0);
    EXPECT_EQ(pe.num_io_ops, 3);
    // Writing to entries 0 to 2 lets an address checker catch an array that grew too little.
    for (int i = 0; i < pe.num_io_ops; i++)
        pe.ops[i] = nullptr;  // room for every live operation
}

TEST_F(Operations, AbandonUndoesAnInitialisation)
{
    io_des *des = new_des();
    int fd = des->des.pipe;
    io_op *write_op = add(des, 0);
    io_op *read_op = add(des, 1);
    io_op *kept = add(new_des(), 0);
    // Unlike io_op_list_remove, this also lowers num_io_ops and does not close the descriptor when
    // its reference count reaches 0, so the test closes fd and frees des at the end.
    io_op_abandon(&pe, write_op);
    io_op_abandon(&pe, read_op);

    EXPECT_EQ(pe.num_io_ops, 1);
    EXPECT_EQ(walk(IO_OP_WRITE), std::vector<io_op *>{kept});
    EXPECT_EQ(pe.io_ops[IO_OP_READ], nullptr);
    EXPECT_EQ(buf.writer, -1);
    EXPECT_EQ(buf.num_readers, 1);
    EXPECT_EQ(des->reference_count, 0);
    EXPECT_TRUE(is_open(fd));  // the descriptor stays with whoever opened it
    close(fd);
    free(des);
}

TEST_F(Operations, BadArgumentsAreRefusedWithNothingRegistered)
{
    struct {
        const char *name;
        bool with_buffer;
        int direction;
    } cases[] = {
        {"no buffer for a write", false, 0}, {"no buffer for a read", false, 1}, {"unknown direction", true, 2}};
    io_des *des = new_des();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        io_op *op = static_cast<io_op *>(calloc(1, sizeof(io_op)));
        int error = 0;
        EXPECT_EQ(io_op_init(&pe, op, c.with_buffer ? &buf : nullptr, des, dummy_cb, &pe, c.direction, &error), -1);
        EXPECT_EQ(error, EINVAL);
        io_op_abandon(&pe, op);  // harmless after a failed initialisation
    }
    EXPECT_EQ(des->reference_count, 0);
    EXPECT_EQ(pe.num_io_ops, 0);
    EXPECT_EQ(buf.num_readers, 0);
    EXPECT_EQ(buf.writer, -1);
    for (io_op_list *head : pe.io_ops)
        EXPECT_EQ(head, nullptr);
    platform_close_des(des);
    free(des);
}

}  // namespace
