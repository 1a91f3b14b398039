// Job I/O wiring, the loop driver and its notifications, and the agent
// control channel.
#ifndef RUNWARDEN_MONITOR_FD_H
#define RUNWARDEN_MONITOR_FD_H

#include "platform.h"

// One agent connection on the control socket.
struct agt_conn {
    int authenticated;
    io_op *write_op;
    int write_id_on_write_buffer;
    int read_id_on_read_buffer;
    proc_execution *pe;
    char *cmd;    // command being received, null between commands
    int cmd_len;
    // Appended: what closing the connection must release.
    io_op *read_op;
    agt_conn *next;  // pe->agt_conns, oldest first
};

// A job destination given up after its retries (a full disk, a peer gone):
// what it missed is told once the loop has ended.
struct lost_destination {
    const char *name;      // the redirection's target, else its description
    io_buf *buf;           // the job buffer it was reading
    long long delivered;   // bytes of buf that reached it
    int failures;
    lost_destination *next;
};

// ---------------------------------------------------------------- allocators

io_op *add_io_op(proc_execution *pe, int *error);
io_des *add_io_des(proc_execution *pe, int *error);
io_buf *add_io_buf(proc_execution *pe, char *description, int size, int *error);
io_buf *add_job_io_buf(proc_execution *pe, int buf_binding, char *description, int size,
                       int *error);

// ---------------------------------------------------------------- loop

// 1 while the job runs or a job standard buffer is active.
int fd_need_to_wait(proc_execution *pe);
int read_write_cb(int op_code, unsigned bytes, io_des *new_des, io_op *op);
int fd_thread(proc_execution *pe, int *error);
void fd_notify_job(proc_execution *pe);
void fd_notify_termination(const char *notify_msg);

// ---------------------------------------------------------------- wiring

int fd_need_io_filtering(proc_params *par);
int fd_bind_descriptor(proc_execution *pe, io_des *des, int binding, int fills_buffer, int *error);
int fd_open_redirection(redir *r, io_des *des, char *description, int asynch, int *error);
int fd_init_io(proc_params *par, proc_execution *pe, int *error);
int fd_open_user(proc_params *par, proc_execution *pe, int *error);

// ---------------------------------------------------------------- control channel

int accept_cb(int op_code, unsigned bytes, io_des *new_des, io_op *op);
int sock_read_cb(int op_code, unsigned bytes, io_des *new_des, io_op *op);

#endif
