// The buffered I/O engine's records: descriptors, shared buffers with one
// writer and many readers, operations binding one to the other, and the
// lists that hold them.
#ifndef RUNWARDEN_IO_H
#define RUNWARDEN_IO_H

#include <type_traits>

#include "unix_common.h"

struct proc_execution;

// ---------------------------------------------------------------- descriptors

enum : int {
    IO_DES_FILE = 0,
    IO_DES_CSOCKET = 1,
    IO_DES_SSOCKET = 2,
    IO_DES_PIPE = 3,
};

union io_des_handle {
    FILEDES file;
    CSOCKETDES csocket;
    SSOCKETDES ssocket;
    PIPEDES pipe;
};

// One open descriptor. Every handle member is the same int on Unix, so code
// may read any of them; -1 means closed.
struct io_op;

// What a descriptor's writes pass through on their way (a log's lines),
// set by the neutral code: the loop's pass calls these in place of its own
// write of the buffer's bytes.
struct io_filter {
    // Writes what the operation's buffer holds at `at` (`bytes`): the bytes
    // of the buffer consumed (> 0), 0 when nothing could go out now, -1 with
    // errno in *error.
    int (*write)(io_op *op, const char *at, int bytes, int *error);
    // The operation's stream is over (its buffer lost its writer and it
    // consumed everything): what was held back goes out.
    void (*finish)(io_op *op);
};

struct io_des {
    char *description;  // trace name, not owned, may be null ("N/A")
    int type;           // IO_DES_*
    io_des_handle des;
    int reference_count;  // operations using this record
    // Appended state, not part of the documented record (zero when unused):
    int packets;                          // a packet-mode pipe: each read takes one whole write of the
                                          // job, so it is read only with room for the largest one
    io_op *cut_by;                        // write operation whose last write ended inside what it had
                                          // to write: the descriptor's other writers wait for it
    const char *target;                   // the redirection's path or host, for messages; not owned
    int target_port;                      // the port of a socket redirection, -1 for a file
    int regular;                          // a regular file: always writable, so it is written without
                                          // waiting in the pass that read its bytes
    int nonblocking;                      // the monitor's end of a job output pipe: a read never blocks,
                                          // so a pass may read it again without waiting; or the monitor's
                                          // own non-blocking opening of an inherited descriptor (fd,N)
    int last_error;                       // errno of the last failed transfer, 0 none
    struct job_destination *destination;  // the report's record of a job destination, or null
    struct file_log *log;                 // a relayed file destination: its path, format and rotation, or null
    const io_filter *filter;              // its writes pass through this (a log that transforms), or null
};

// ---------------------------------------------------------------- buffers

// Linear buffer with exactly one writer and any number of readers. It is
// rewound as a whole only when every registered reader has caught up.
struct io_buf {
    char *description;  // trace name, not copied, may be null
    char *data;         // size bytes, owned
    int size;
    int write_position;  // where the writer appends next
    int write_pending;
    int writer;           // writer id, -1 when none
    int *read_positions;  // per reader id; -1 once unregistered
    int read_positions_size;
    int read_pending;
    int num_readers_ready;  // read completions that left a reader at the end
    int num_readers;        // registered readers
    // Appended, not part of the documented record:
    long long bytes_in;   // every byte its writer ever completed, across rewinds
    long long bytes_cut;  // bytes its stream still held when the relay was cut
};

struct io_buf_list {
    io_buf *buf;
    io_buf_list *next;  // null at the tail
    io_buf_list *prev;  // the head's prev is the tail
};

// 0, or -1 with ENOMEM in *error. Clears the record, keeps the description.
[[nodiscard]] int io_buf_init(io_buf *buf, char *description, int size, int *error);
// Guarantees bytes_needed bytes of room when the buffer can be rewound, by
// reallocating to exactly bytes_needed. 0 also when a reader is behind and
// nothing changed (the caller must check the room); -1 when realloc fails.
[[nodiscard]] int io_buf_grow_shrink(io_buf *buf, int bytes_needed);
int io_buf_register_writer(io_buf *buf, int *id, int *error);
// 1 while a writer is registered or some reader has bytes left.
int io_buf_is_active(io_buf *buf);
// 0 with the new reader id (starting at offset 0), or -1 with ENOMEM.
[[nodiscard]] int io_buf_register_reader(io_buf *buf, int *id, int *error);
int io_buf_unregister_writer(io_buf *buf, int writer);
int io_buf_unregister_reader(io_buf *buf, int reader);
void io_buf_write_complete(io_buf *buf, int writer, int bytes_written);
// 1 when rewound (every reader caught up, or no readers), else 0.
int io_buf_reset(io_buf *buf);
void io_buf_read_complete(io_buf *buf, int reader, int bytes_read);
// Appends buf to *l; the new node, or null (list unchanged) when out of memory.
io_buf_list *io_buf_list_add(io_buf_list **l, io_buf *buf);
// Unlinks the node holding buf (if any) and frees the node, the buffer's
// storage, its position array and the buffer record itself. Used for the
// buffers of closed agent connections, which must not accumulate.
void io_buf_list_release(io_buf_list **l, io_buf *buf);

// ---------------------------------------------------------------- operations

enum : int {
    IO_OP_READ = 0,    // read() from the descriptor into the buffer (its writer)
    IO_OP_WRITE = 1,   // write() from the buffer to the descriptor (a reader)
    IO_OP_ACCEPT = 2,  // accept() on a listening socket, no buffer
};

enum : int {
    IO_CB_SUCCESS = 0,
    IO_CB_FAILURE = 1,
    IO_CB_EOF = 2,
    // accept() failed for lack of descriptors or memory: a condition peers can
    // cause, which must not count as a failure of the control socket. The
    // callback returns 0 when it released a descriptor, non-zero otherwise.
    IO_CB_EXHAUSTED = 3,
};

// Failures an operation tolerates; the 11th gives it up.
constexpr int IO_MAX_RETRIES = 10;

typedef int (*IO_CB)(int op_code, unsigned bytes, io_des *new_des, io_op *op);

struct io_op {
    int type;  // IO_OP_*; also the list in proc_execution.io_ops
    int pending_operation;
    int complete;  // set by a callback; removed at the next pass
    io_des *fd;    // counted in fd->reference_count
    io_buf *buf;   // null for accept
    int buf_id;    // writer or reader id on buf
    int retries;   // failed transfers so far, never lowered
    IO_CB cb;
    void *cb_param;
    // Set by the neutral code, read by the loop's pass (zero when unused):
    int paused;        // not waited on for now (a connection whose replies must go out first)
    int quiet_trace;   // what its removal traces is held back (a connection whose lines were)
    int relay_rounds;  // a read of a job stream: how often one pass reads it while every
                       // destination keeps up (0: once, by the plain transfer)
};

struct io_op_list {
    io_op *op;
    io_op_list *next;
    io_op_list *prev;
};

// Types the operation, registers it with buf, counts it on des, appends it to
// pe->io_ops[type] and grows pe->ops. 0, or -1 with everything undone: the
// operation is then on no list, registered with no buffer and not counted.
[[nodiscard]] int io_op_init(proc_execution *pe, io_op *op, io_buf *buf, io_des *des, IO_CB cb, void *cb_param,
                             int direction, int *error);
// Releases the descriptor (closing and freeing it with its last operation)
// and unregisters from the buffer. Called by io_op_list_remove.
void io_op_dispose(io_op *op);
// Unlinks item, disposes of and frees its operation and the node; returns the
// node that followed item (null at the tail).
io_op_list *io_op_list_remove(io_op_list **head, io_op_list *item);
// Undoes a successful io_op_init for an operation that is abandoned before the
// loop ever served it: off its list, out of its buffer, its descriptor count
// given back (the descriptor is not closed or freed), num_io_ops lowered, the
// operation freed.
void io_op_abandon(proc_execution *pe, io_op *op);

static_assert(std::is_trivial_v<io_des> && std::is_standard_layout_v<io_des>);
static_assert(std::is_trivial_v<io_buf> && std::is_standard_layout_v<io_buf>);
static_assert(std::is_trivial_v<io_op> && std::is_standard_layout_v<io_op>);

#endif
