// I/O operations: binding a descriptor to a buffer as its writer or one of
// its readers (or accepting on a listening socket), their lists, and their
// disposal with reference-counted descriptors.
#include <cerrno>
#include <cstdlib>

#include "io.h"
#include "monitor.h"
#include "platform.h"

namespace {

constexpr char module_path[] = "src/io_op.cpp";

const char *buf_name(const io_buf *buf)
{
    return buf != nullptr && buf->description != nullptr ? buf->description : "N/A";
}

const char *des_name(const io_des *des)
{
    return des != nullptr && des->description != nullptr ? des->description : "N/A";
}

// Takes item out of *head without touching its operation; the node is not
// freed.
void unlink_item(io_op_list **head, io_op_list *item)
{
    if (item->prev == item) {
        MON_DEBUG("operation is the only item in the list");
        *head = nullptr;
        return;
    }
    if (item == *head) {
        MON_DEBUG("operation is the head of a non-empty list");
        *head = item->next;
    }
    // The tail's next is null, so this links the predecessor only when item
    // is not the head.
    if (item->prev->next != nullptr)
        item->prev->next = item->next;
    if (item->next != nullptr) {
        item->next->prev = item->prev;
    } else {
        MON_DEBUG("operation is the tail of a non-empty list");
        (*head)->prev = item->prev;
    }
}

io_op_list *find_item(io_op_list *head, const io_op *op)
{
    for (io_op_list *l = head; l != nullptr; l = l->next) {
        if (l->op == op)
            return l;
    }
    return nullptr;
}

// Gives back what io_op_init took from the buffer and the descriptor, and
// leaves the operation bound to neither.
void unregister(io_op *op)
{
    if (op->buf != nullptr) {
        if (op->type == IO_OP_READ)
            io_buf_unregister_writer(op->buf, op->buf_id);
        else if (op->type == IO_OP_WRITE)
            io_buf_unregister_reader(op->buf, op->buf_id);
    }
    op->fd->reference_count--;
    op->fd = nullptr;
    op->buf = nullptr;
}

// Appends op to *l; the new node, or null when none could be allocated.
io_op_list *io_op_list_add(io_op_list **l, io_op *op)
{
    io_op_list *item = static_cast<io_op_list *>(malloc(sizeof(io_op_list)));
    if (item == nullptr)
        return nullptr;
    item->op = op;
    item->next = nullptr;
    io_op_list *head = *l;
    if (head == nullptr) {
        item->prev = item;
        *l = item;
    } else {
        item->prev = head->prev;
        head->prev->next = item;
        head->prev = item;
    }
    return item;
}

}  // namespace

int io_op_init(proc_execution *pe, io_op *op, io_buf *buf, io_des *des, IO_CB cb, void *cb_param, int direction,
               int *error)
{
    // A failed initialisation leaves the operation bound to nothing, so that
    // abandoning it afterwards is harmless.
    op->fd = nullptr;
    op->buf = nullptr;
    bool transfer = des != nullptr && des->type != IO_DES_SSOCKET;
    if (des == nullptr || (transfer && (buf == nullptr || (direction != 0 && direction != 1)))) {
        *error = EINVAL;
        return -1;
    }
    op->buf_id = 0;
    if (des->type == IO_DES_SSOCKET) {
        op->type = IO_OP_ACCEPT;
        buf = nullptr;
    } else if (direction == 0) {
        op->type = IO_OP_WRITE;
        if (io_buf_register_reader(buf, &op->buf_id, error) != 0)
            return -1;
    } else {
        op->type = IO_OP_READ;
        io_buf_register_writer(buf, &op->buf_id, error);
    }
    op->cb = cb;
    op->cb_param = cb_param;
    op->buf = buf;
    op->retries = 0;
    op->complete = 0;
    op->pending_operation = 0;
    op->paused = 0;
    op->quiet_trace = 0;
    op->relay_rounds = 0;
    op->fd = des;
    des->reference_count++;

    io_op_list *item = io_op_list_add(&pe->io_ops[op->type], op);
    if (item == nullptr) {
        unregister(op);
        *error = ENOMEM;
        return -1;
    }
    size_t entries = static_cast<size_t>(pe->num_io_ops) + 1;
    io_op **ops = static_cast<io_op **>(realloc(pe->ops, entries * sizeof(io_op *)));
    if (ops == nullptr) {
        unlink_item(&pe->io_ops[op->type], item);
        free(item);
        unregister(op);
        *error = ENOMEM;
        return -1;
    }
    pe->ops = ops;
    pe->num_io_ops++;
    return 0;
}

void io_op_dispose(io_op *op)
{
    if (op->fd != nullptr) {
        io_des *des = op->fd;
        MON_LOG("disposing operation type %d on %s and closing descriptor %s", op->type, buf_name(op->buf),
                des_name(des));
        // A writer that gives up mid-record must not hold the others back.
        if (des->cut_by == op)
            des->cut_by = nullptr;
        des->reference_count--;
        if (des->reference_count <= 0) {
            MON_LOG("descriptor has no referencing operations -- closing and freeing it");
            if (des->destination != nullptr)
                des->destination->closed = 1;
            platform_close_des(des);
            free(des);
        } else {
            MON_LOG("descriptor has still %d referencing operations -- leaving it open", des->reference_count);
        }
        op->fd = nullptr;
    }
    if (op->buf != nullptr) {
        if (op->type == IO_OP_READ) {
            io_buf_unregister_writer(op->buf, op->buf_id);
            MON_LOG("unregistering operation from buffer %s (writer)", buf_name(op->buf));
        } else if (op->type == IO_OP_WRITE) {
            MON_LOG("unregistering operation from buffer %s (reader)", buf_name(op->buf));
            io_buf_unregister_reader(op->buf, op->buf_id);
        } else {
            MON_LOG("error -- operation is not READ/WRITE but has a buffer!");
        }
        op->buf = nullptr;
    }
}

io_op_list *io_op_list_remove(io_op_list **head, io_op_list *item)
{
    io_op_list *next = item->next;
    unlink_item(head, item);
    io_op_dispose(item->op);
    free(item->op);
    free(item);
    return next;
}

void io_op_abandon(proc_execution *pe, io_op *op)
{
    if (op == nullptr)
        return;
    // Only an operation found on its list was initialised; one whose
    // initialisation failed has already been undone.
    if (op->fd != nullptr && op->type >= IO_OP_READ && op->type <= IO_OP_ACCEPT) {
        io_op_list *item = find_item(pe->io_ops[op->type], op);
        if (item != nullptr) {
            unlink_item(&pe->io_ops[op->type], item);
            free(item);
            unregister(op);
            pe->num_io_ops--;
        }
    }
    free(op);
}
