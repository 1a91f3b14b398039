// Shared linear buffers with one writer and many readers, and the list that
// holds every buffer of a run.
#include <cerrno>
#include <cstdlib>

#include "io.h"
#include "monitor.h"

namespace {

// Tracks how far one writer has filled a block of bytes and how far each reader has consumed it. A
// write completion moves the end and clears the count of caught-up readers; a read completion that
// brings its reader to the end raises it. Once that count equals the number of registered readers,
// io_buf_reset can take all positions back to zero, which io_buf_grow_shrink needs before it
// replaces the storage. The transfers happen in the callers, which report byte counts here.
constexpr char module_path[] = "src/io_buf.cpp";

const char *name_of(const io_buf *buf)
{
    return buf->description != nullptr ? buf->description : "N/A";
}

}  // namespace

// ---------------------------------------------------------------- buffer

int io_buf_init(io_buf *buf, char *description, int size, int *error)
{
    *buf = io_buf{};
    buf->description = description;
    if (size < 0) {
        *error = EINVAL;
        return -1;
    }
    // malloc(0) may return null; one spare byte keeps an empty buffer valid.
    buf->data = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
    if (buf->data == nullptr) {
        *error = ENOMEM;
        return -1;
    }
    buf->size = size;
    // With -1 for "none", the increment in io_buf_register_writer gives the first writer id 0.
    buf->writer = -1;
    return 0;
}

int io_buf_grow_shrink(io_buf *buf, int bytes_needed)
{
    // With size 100 and write_position 60, a request for 40 returns here, while one for 50 needs a
    // rewind and then leaves a buffer of exactly 50.
    if (bytes_needed <= buf->size - buf->write_position)
        return 0;
    // An empty buffer holds nothing a reader could lose, even when no reader
    // has reported a completion since the last reset.
    if (buf->write_position != 0 && io_buf_reset(buf) == 0)
        return 0;
    char *data = static_cast<char *>(realloc(buf->data, static_cast<size_t>(bytes_needed)));
    if (data == nullptr)
        return -1;
    // Replaced only after realloc succeeded: on failure the old block and size stay valid, though
    // the positions may already be rewound.
    buf->data = data;
    buf->size = bytes_needed;
    return 0;
}

int io_buf_register_writer(io_buf *buf, int *id, int * /*error*/)
{
    *id = ++buf->writer;
    return 0;
}

int io_buf_is_active(io_buf *buf)
{
    if (buf->writer != -1)
        return 1;
    // The position test matters because a reader of a still empty buffer is registered but not
    // counted as ready.
    return buf->write_position != 0 && buf->num_readers_ready != buf->num_readers;
}

int io_buf_register_reader(io_buf *buf, int *id, int *error)
{
    size_t entries = static_cast<size_t>(buf->read_positions_size) + 1;
    int *positions = static_cast<int *>(realloc(buf->read_positions, entries * sizeof(int)));
    if (positions == nullptr) {
        *error = ENOMEM;
        return -1;
    }
    buf->read_positions = positions;
    // A reader that joins late starts at the last rewind: with write_position 30 it has 30 bytes
    // to read and holds back the next rewind until it has.
    positions[buf->read_positions_size] = 0;
    *id = buf->read_positions_size;
    buf->read_positions_size++;
    buf->num_readers++;
    return 0;
}

int io_buf_unregister_writer(io_buf *buf, int /*writer*/)
{
    buf->writer = -1;
    return 0;
}

int io_buf_unregister_reader(io_buf *buf, int reader)
{
    if (reader < 0 || reader >= buf->read_positions_size || buf->read_positions[reader] == -1)
        return 0;
    // A reader at a non-zero end has been counted as caught up (a write
    // completion puts the end beyond every reader); it must leave the count
    // with it, or the remaining readers would look caught up while behind.
    if (buf->read_positions[reader] == buf->write_position && buf->write_position != 0 && buf->num_readers_ready > 0)
        buf->num_readers_ready--;
    buf->read_positions[reader] = -1;
    buf->num_readers--;
    return 0;
}

void io_buf_write_complete(io_buf *buf, int /*writer*/, int bytes_written)
{
    buf->write_pending--;
    buf->write_position += bytes_written;
    buf->bytes_in += bytes_written;
    buf->num_readers_ready = 0;
}

int io_buf_reset(io_buf *buf)
{
    if (buf->num_readers_ready != buf->num_readers)
        return 0;
    if (monitor_trc_debug_enabled())
        MON_DEBUG("Resetting buffer %s, since %d readers of %d are at position %d", name_of(buf),
                  buf->num_readers_ready, buf->num_readers, buf->write_position);
    // Unregistered slots must keep their -1, or they would pass for live readers at offset 0.
    for (int i = 0; i < buf->read_positions_size; i++) {
        if (buf->read_positions[i] != -1)
            buf->read_positions[i] = 0;
    }
    buf->write_position = 0;
    buf->num_readers_ready = 0;
    return 1;
}

void io_buf_read_complete(io_buf *buf, int reader, int bytes_read)
{
    buf->read_pending--;
    buf->read_positions[reader] += bytes_read;
    // With the end at 30 and a reader at 10, completing 20 bytes counts it as caught up;
    // completing 15 leaves it at 25, uncounted.
    if (buf->read_positions[reader] == buf->write_position)
        buf->num_readers_ready++;
}

// ---------------------------------------------------------------- list

io_buf_list *io_buf_list_add(io_buf_list **l, io_buf *buf)
{
    io_buf_list *item = static_cast<io_buf_list *>(malloc(sizeof(io_buf_list)));
    if (item == nullptr)
        return nullptr;
    item->buf = buf;
    item->next = nullptr;
    MON_LOG("item allocated, adding it to list");
    io_buf_list *head = *l;
    if (head == nullptr) {
        MON_LOG("adding first buffer '%s' to list", name_of(buf));
        item->prev = item;
        *l = item;
        return item;
    }
    MON_LOG("adding buffer '%s' to list", name_of(buf));
    MON_LOG("current head is '%s', current tail is '%s'", name_of(head->buf), name_of(head->prev->buf));
    head->prev->next = item;
    MON_LOG("set old tail's next, done");
    item->prev = head->prev;
    MON_LOG("set new item previous to old tail, done");
    head->prev = item;
    MON_LOG("set head's previous to new item (new tail), done");
    MON_LOG("current head is '%s', current tail is '%s'", name_of(head->buf), name_of(head->prev->buf));
    return item;
}

// The buffer is freed even when no node holds it, so no operation may still use it.
void io_buf_list_release(io_buf_list **l, io_buf *buf)
{
    io_buf_list *item = *l;
    while (item != nullptr && item->buf != buf)
        item = item->next;
    if (item != nullptr) {
        io_buf_list *head = *l;
        if (item->prev == item) {
            *l = nullptr;
        } else {
            // The head's prev is the tail, whose next must stay null, so only the list pointer
            // moves here.
            if (item == head)
                *l = item->next;
            else
                item->prev->next = item->next;
            // When the head goes, its successor inherits the link to the tail; when the tail goes,
            // the head takes its predecessor as the new tail.
            if (item->next != nullptr)
                item->next->prev = item->prev;
            else
                head->prev = item->prev;
        }
        free(item);
    }
    if (buf != nullptr) {
        free(buf->data);
        free(buf->read_positions);
        free(buf);
    }
}
