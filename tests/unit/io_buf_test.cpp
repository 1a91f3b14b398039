// The shared buffer's rules and the buffer list.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "io.h"

namespace {

// A buffer with its writer and up to two readers registered.
struct Buffer {
    io_buf b{};
    int writer = -1;
    int reader[2] = {-1, -1};

    Buffer(int size, int readers)
    {
        int error = 0;
        EXPECT_EQ(io_buf_init(&b, nullptr, size, &error), 0);
        io_buf_register_writer(&b, &writer, &error);
        for (int i = 0; i < readers; i++)
            EXPECT_EQ(io_buf_register_reader(&b, &reader[i], &error), 0);
    }
    ~Buffer()
    {
        // io_buf_init and the registering of readers allocate these two blocks; read_positions is
        // still null when a case has no readers, which free accepts.
        free(b.data);
        free(b.read_positions);
    }
    // Nothing is copied: the two calls merely report that n bytes were written or read, which is
    // enough for the position rules. r is the index into reader, not the identifier the module
    // gave out.
    void write(int n) { io_buf_write_complete(&b, writer, n); }
    void read(int r, int n) { io_buf_read_complete(&b, reader[r], n); }
    // One slot for each identifier given out so far; -1 marks a reader that has been unregistered.
    std::vector<int> positions() const
    {
        return std::vector<int>(b.read_positions, b.read_positions + b.read_positions_size);
    }
};

// act runs on a fresh Buffer and returns the value of the call under test; the fields after result
// describe the buffer once act is done.
struct BufferCase {
    const char *name;
    int size;
    int readers;
    std::function<int(Buffer &)> act;  // the result of the operation under test
    int result;
    int write_position;
    std::vector<int> positions;
    int active;
    int size_after;
};

const BufferCase buffer_cases[] = {
    {"reset with every reader caught up",
     16,
     2,
     [](Buffer &t) {
         t.write(5);
         t.read(0, 5);
         t.read(1, 5);
         return io_buf_reset(&t.b);
     },
     1,
     0,
     {0, 0},
     1,
     16},
    {"reset refused while one reader is behind",
     16,
     2,
     [](Buffer &t) {
         t.write(5);
         t.read(0, 5);
         // Reader 1 stops at 3 of 5, so bytes 3 and 4 are still wanted; the reset returns 0 and
         // moves neither the write position nor a reader.
         t.read(1, 3);
         return io_buf_reset(&t.b);
     },
     0,
     5,
     {5, 3},
     1,
     16},
    {"reader unregistered while behind no longer holds the reset",
     16,
     2,
     [](Buffer &t) {
         t.write(5);
         t.read(0, 5);
         t.read(1, 3);
         io_buf_unregister_reader(&t.b, t.reader[1]);
         return io_buf_reset(&t.b);
     },
     1,
     0,
     {0, -1},
     1,
     16},
    {"caught-up reader unregistered does not let a reader behind lose its bytes",
     16,
     2,
     [](Buffer &t) {
         t.write(5);
         t.read(0, 5);
         t.read(1, 3);
         // One reader is left, at 3. If the departing reader stayed in the count of caught-up
         // readers, that count of 1 would equal the number of readers and the reset would throw
         // away bytes 3 and 4.
         io_buf_unregister_reader(&t.b, t.reader[0]);
         return io_buf_reset(&t.b);
     },
     0,
     5,
     {-1, 3},
     1,
     16},
    {"reset without readers discards the bytes",
     16,
     0,
     [](Buffer &t) {
         t.write(5);
         return io_buf_reset(&t.b);
     },
     1,
     0,
     {},
     1,
     16},
    {"new bytes clear the caught-up count",
     16,
     1,
     [](Buffer &t) {
         t.write(5);
         t.read(0, 5);
         t.write(2);
         return io_buf_reset(&t.b);
     },
     0,
     7,
     {5},
     1,
     16},
    {"inactive: no writer, only reader caught up",
     16,
     1,
     [](Buffer &t) {
         t.write(10);
         t.read(0, 10);
         io_buf_unregister_writer(&t.b, t.writer);
         return io_buf_is_active(&t.b);
     },
     0,
     10,
     {10},
     0,
     16},
    {"active: no writer, reader behind",
     16,
     1,
     [](Buffer &t) {
         t.write(10);
         t.read(0, 4);
         io_buf_unregister_writer(&t.b, t.writer);
         return io_buf_is_active(&t.b);
     },
     1,
     10,
     {4},
     1,
     16},
    {"inactive: no writer and no readers, bytes left",
     16,
     0,
     [](Buffer &t) {
         t.write(10);
         io_buf_unregister_writer(&t.b, t.writer);
         return io_buf_is_active(&t.b);
     },
     0,
     10,
     {},
     0,
     16},
    {"inactive: last caught-up reader unregistered",
     16,
     1,
     [](Buffer &t) {
         t.write(10);
         t.read(0, 10);
         io_buf_unregister_writer(&t.b, t.writer);
         io_buf_unregister_reader(&t.b, t.reader[0]);
         return io_buf_is_active(&t.b);
     },
     0,
     10,
     {-1},
     0,
     16},
    {"grow_shrink with enough room changes nothing",
     16,
     1,
     [](Buffer &t) {
         // 16 bytes less 6 written leave 10 free, enough for the 8 asked for, so nothing moves
         // although the reader is behind.
         t.write(6);
         return io_buf_grow_shrink(&t.b, 8);
     },
     0,
     6,
     {0},
     1,
     16},
    {"grow_shrink rewinds and reallocates to exactly the need",
     16,
     1,
     [](Buffer &t) {
         // After 12 bytes 4 are free, too few for 8. The reader has caught up, so the positions
         // can go back to 0 and the storage becomes 8 bytes, smaller than before.
         t.write(12);
         t.read(0, 12);
         return io_buf_grow_shrink(&t.b, 8);
     },
     0,
     0,
     {0},
     1,
     8},
    {"grow_shrink grows a rewound buffer",
     16,
     1,
     [](Buffer &t) {
         t.write(16);
         t.read(0, 16);
         return io_buf_grow_shrink(&t.b, 40);
     },
     0,
     0,
     {0},
     1,
     40},
    {"grow_shrink with a reader behind changes nothing",
     16,
     1,
     [](Buffer &t) {
         t.write(12);
         // The same shortage, but ten bytes are unread: rewinding would lose them, so the size
         // stays 16. The result is 0 all the same and does not tell whether room was made.
         t.read(0, 2);
         return io_buf_grow_shrink(&t.b, 8);
     },
     0,
     12,
     {2},
     1,
     16},
    {"late reader starts at offset 0",
     128,
     0,
     [](Buffer &t) {
         t.write(100);
         int id = -1;
         int error = 0;
         EXPECT_EQ(io_buf_register_reader(&t.b, &id, &error), 0);
         // The distance between the two positions is what the late reader still gets: all 100
         // bytes written before it registered.
         return t.b.write_position - t.b.read_positions[id];
     },
     100,
     100,
     {0},
     1,
     128},
    {"first writer and first reader get identifier 0",
     16,
     1,
     [](Buffer &t) { return t.writer + t.reader[0]; },
     0,
     0,
     {0},
     1,
     16},
    {"reader identifiers are not reused",
     16,
     1,
     [](Buffer &t) {
         // The slot of reader 0 keeps its -1 and the newcomer gets 1, so an old identifier cannot
         // come to mean another reader.
         io_buf_unregister_reader(&t.b, t.reader[0]);
         int id = -1;
         int error = 0;
         EXPECT_EQ(io_buf_register_reader(&t.b, &id, &error), 0);
         return id;
     },
     1,
     0,
     {-1, 0},
     1,
     16},
};

// Cases print by name in test listings.
void PrintTo(const BufferCase &c, std::ostream *os)
{
    *os << c.name;
}

class BufferRules : public testing::TestWithParam<BufferCase> {};

TEST_P(BufferRules, Apply)
{
    const BufferCase &c = GetParam();
    Buffer t(c.size, c.readers);
    EXPECT_EQ(c.act(t), c.result);
    EXPECT_EQ(t.b.write_position, c.write_position);
    EXPECT_EQ(t.positions(), c.positions);
    EXPECT_EQ(io_buf_is_active(&t.b), c.active);
    EXPECT_EQ(t.b.size, c.size_after);
}

INSTANTIATE_TEST_SUITE_P(Cases, BufferRules, testing::ValuesIn(buffer_cases),
                         [](const testing::TestParamInfo<BufferCase> &param) {
                             // GoogleTest allows letters, digits and underscores in these names
                             // and wants them distinct, so two cases must differ in more than
                             // punctuation.
                             std::string name;
                             for (const char *p = param.param.name; *p != '\0'; p++)
                                 name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST(BufferInit, ClearsTheRecordAndKeepsTheDescription)
{
    io_buf b;
    // The fill makes a field that io_buf_init leaves alone show up as something other than the
    // expected 0, null or -1.
    memset(&b, 0x5a, sizeof b);
    char name[] = "out";
    int error = 0;
    ASSERT_EQ(io_buf_init(&b, name, 32, &error), 0);
    EXPECT_EQ(b.description, name);
    EXPECT_EQ(b.size, 32);
    EXPECT_EQ(b.writer, -1);
    EXPECT_EQ(b.read_positions, nullptr);
    EXPECT_EQ(b.read_positions_size + b.num_readers + b.num_readers_ready + b.write_position, 0);
    // Freed here because the next io_buf_init on the same record sets data to null and the pointer
    // would be lost.
    free(b.data);

    EXPECT_EQ(io_buf_init(&b, name, -1, &error), -1);
    EXPECT_EQ(error, EINVAL);
    EXPECT_EQ(b.data, nullptr);
}

// ---------------------------------------------------------------- list

class BufferList : public testing::Test {
protected:
    // The list has no separate tail pointer: the head's prev is the last node, and the last node's
    // next is null. A single node is its own prev.
    io_buf_list *list = nullptr;
    io_buf *bufs[3] = {};
    char names[3][8] = {"first", "second", "third"};

    void SetUp() override
    {
        for (int i = 0; i < 3; i++) {
            // On the heap, because io_buf_list_release frees the buffer along with its node. names
            // are members so that the descriptions, kept as pointers, outlive SetUp.
            bufs[i] = static_cast<io_buf *>(calloc(1, sizeof(io_buf)));
            int error = 0;
            ASSERT_EQ(io_buf_init(bufs[i], names[i], 8, &error), 0);
            ASSERT_NE(io_buf_list_add(&list, bufs[i]), nullptr);
        }
    }
    void TearDown() override
    {
        while (list != nullptr)
            io_buf_list_release(&list, list->buf);
    }
    // The buffers from head to tail, checking every link on the way.
    std::vector<io_buf *> walk() const
    {
        std::vector<io_buf *> order;
        if (list == nullptr)
            return order;
        const io_buf_list *prev = list->prev;  // the tail
        for (const io_buf_list *l = list; l != nullptr; l = l->next) {
            EXPECT_EQ(l->prev, prev);
            order.push_back(l->buf);
            prev = l;
        }
        EXPECT_EQ(list->prev, prev);
        return order;
    }
};

TEST_F(BufferList, AddsAtTheTail)
{
    EXPECT_EQ(walk(), (std::vector<io_buf *>{bufs[0], bufs[1], bufs[2]}));
    EXPECT_EQ(list->prev->buf, bufs[2]);
    EXPECT_EQ(list->prev->next, nullptr);

    // bufs[0] is put on a second list for a moment. free takes the node alone, since the buffer
    // still belongs to the fixture's list and TearDown releases it there.
    io_buf_list *single = nullptr;
    io_buf_list *node = io_buf_list_add(&single, bufs[0]);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(single, node);
    EXPECT_EQ(node->prev, node);
    EXPECT_EQ(node->next, nullptr);
    free(node);
}

TEST_F(BufferList, ReleasesHeadMiddleAndTail)
{
    struct {
        int released;
        std::vector<int> left;
    } cases[] = {{0, {1, 2}}, {1, {0, 2}}, {2, {0, 1}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.released);
        // Rebuilds the list of three for each case; the old pointers in bufs are replaced.
        TearDown();
        SetUp();
        io_buf_list_release(&list, bufs[c.released]);
        std::vector<io_buf *> expected;
        for (int i : c.left)
            expected.push_back(bufs[i]);
        EXPECT_EQ(walk(), expected);
    }
    io_buf_list_release(&list, list->buf);
    io_buf_list_release(&list, list->buf);
    EXPECT_EQ(list, nullptr);
}

TEST_F(BufferList, ReleasingABufferNotOnTheListFreesItAndKeepsTheList)
{
    io_buf *stray = static_cast<io_buf *>(calloc(1, sizeof(io_buf)));
    int error = 0;
    ASSERT_EQ(io_buf_init(stray, nullptr, 8, &error), 0);
    int id = -1;
    // Registering a reader gives the stray buffer a second allocation, so a leak checker sees
    // whether release frees read_positions as well as data.
    ASSERT_EQ(io_buf_register_reader(stray, &id, &error), 0);
    io_buf_list_release(&list, stray);
    EXPECT_EQ(walk(), (std::vector<io_buf *>{bufs[0], bufs[1], bufs[2]}));
}

}  // namespace
