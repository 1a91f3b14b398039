// fuzz-sources: src/monitor_fd.cpp src/monitor_fd_wiring.cpp src/monitor_fd_agent.cpp src/monitor_fd_control.cpp
// src/monitor_run.cpp src/io_buf.cpp src/io_op.cpp src/monitor_lib.cpp src/unix/unix_fd.cpp src/unix/unix_fd_files.cpp
// src/unix/unix_fd_socket.cpp src/unix/unix_fd_loop.cpp src/unix/unix_proc.cpp src/unix/unix_proc_identity.cpp
// src/unix/unix_proc_env.cpp src/unix/unix_proc_spawn.cpp src/unix/unix_cgroup.cpp src/unix/unix_cgroup_limits.cpp
// src/unix/i18n.cpp src/monitor_cli.cpp src/monitor_cli_stream.cpp src/monitor_fd_log.cpp src/unix/unix_file_log.cpp
// src/monitor_ledger.cpp src/unix/unix_ledger.cpp
//
// Feeds arbitrary bytes, in arbitrary pieces, into one agent connection of
// the control channel, the way the loop's read transfer delivers them, and
// checks that the connection is never authenticated without a complete line
// carrying exactly the job identifier. When the first byte is odd the bytes
// follow a valid ping, so that the commands of an authenticated connection
// are fuzzed too (the identifier is compared in constant time, which the
// fuzzer cannot solve).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "monitor_fd.h"

namespace {

char job_id[] = "job-7f3a";
char accepting[] = "accepting-socket";

bool holds_valid_ping(const std::string &received)
{
    const std::string ping = std::string("ZOR_MON_PING") + job_id + "\n";
    for (size_t at = received.find(ping); at != std::string::npos; at = received.find(ping, at + 1)) {
        if (at == 0 || received[at - 1] == '\n')
            return true;
    }
    return false;
}

void free_operations(proc_execution *pe)
{
    for (io_op_list *&head : pe->io_ops) {
        while (head != nullptr)
            io_op_list_remove(&head, head);
    }
    free(pe->ops);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return 0;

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
    if (accept_cb(IO_CB_SUCCESS, 0, sock, &accept_op) != 0 || pe.agt_conns == nullptr) {
        close(pair[1]);
        free_operations(&pe);
        return 0;
    }
    agt_conn *conn = pe.agt_conns;
    io_op *read_op = conn->read_op;
    io_op *write_op = conn->write_op;

    // The first byte chooses the piece sizes and whether a ping comes first.
    unsigned seed = data[0];
    std::string input = (seed & 1) != 0 ? std::string("ZOR_MON_PING") + job_id + "\n" : std::string();
    input.append(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string received;
    for (size_t at = 0; at < input.size() && pe.agt_conns != nullptr;) {
        seed = seed * 1103515245u + 12345u;
        size_t piece = 1 + (seed >> 16) % 300;
        io_buf *buf = read_op->buf;
        io_buf_reset(buf);
        size_t room = static_cast<size_t>(buf->size - buf->write_position);
        if (piece > room)
            piece = room;
        if (piece > input.size() - at)
            piece = input.size() - at;
        if (piece == 0)
            break;  // a held command fills the buffer: the loop would not read
        memcpy(buf->data + buf->write_position, input.data() + at, piece);
        io_buf_write_complete(buf, read_op->buf_id, static_cast<int>(piece));
        received.append(input, at, piece);
        at += piece;
        sock_read_cb(IO_CB_SUCCESS, static_cast<unsigned>(piece), nullptr, read_op);

        if (pe.agt_conns != nullptr) {
            if (pe.agt_conns->authenticated && !holds_valid_ping(received))
                abort();
            // Now and then the agent reads its replies.
            io_buf *wbuf = write_op->buf;
            if ((seed & 0x30000) == 0 && wbuf->write_position > wbuf->read_positions[write_op->buf_id]) {
                io_buf_read_complete(wbuf, write_op->buf_id,
                                     wbuf->write_position - wbuf->read_positions[write_op->buf_id]);
                io_buf_reset(wbuf);
            }
        }
    }
    if (pe.agt_conns != nullptr) {
        // Close the connection as end of file would.
        sock_read_cb(IO_CB_EOF, 0, nullptr, read_op);
    }
    if (pe.agt_conns != nullptr)
        abort();
    close(pair[1]);
    free_operations(&pe);
    return 0;
}
