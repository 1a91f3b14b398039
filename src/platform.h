// The execution record of one run and the platform interface: everything
// that touches the operating system is behind these functions.
#ifndef RUNWARDEN_PLATFORM_H
#define RUNWARDEN_PLATFORM_H

#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "io.h"
#include "monitor.h"
#include "unix_common.h"

struct agt_conn;

// The job's outcome.
struct proc_stats {
    int abend;  // 1 when ended by a signal
    union {
        int exit_code;
        int signal;
    } exit_info;
    int64_t elapsed_time;  // start time until the loop sees the end, then seconds
    int64_t cpu_time;      // user + system, milliseconds
    long mem_usage;        // ru_maxrss as the host reports it
};

// The state of one run; cleared by the run sequence, passed by address.
struct proc_execution {
    char *seed;
    proc_stats stats;
    io_buf_list *io_bufs;
    io_buf *job_std_buffers[4];  // 0 input, 1 output, 2 error, 3 combined
    io_op_list *io_ops[4];       // by operation type; [3] unused
    io_op **ops;                 // the loop's working array
    int num_io_ops;
    USERDES user;
    PROCDES proc;
    io_des *job_in;
    io_des *job_out;
    io_des *job_err;
    int proc_running;
    int error;    // last error code, -1 none
    int errorjr;  // its system error value, -1 none
    int privilege_level;
    int assigned_sock_port;
    char assigned_sock_address[1024];
    int accepted_sockets;
    char *job_id;
    char *secret;
    int interactive;
    // Appended state, not part of the documented record:
    struct agt_conn *agt_conns;  // open agent connections, oldest first
    int64_t drain_deadline;      // after a cancelled job ended: monotonic ms
                                 // at which undelivered output is given up; 0 none
    // Trace allowance of the control channel for peers that have not
    // authenticated (see accept_cb):
    int agt_traced;              // connections traced in full so far
    int agt_untraced;            // further ones not yet counted in the trace
    int64_t agt_untraced_since;  // wall-clock seconds of the first of those
    int64_t agt_count_due;       // monotonic ms from which the next count line
                                 // may be written; 0 before the first
};

static_assert(std::is_trivial_v<proc_execution> && std::is_standard_layout_v<proc_execution>);

// Job buffers' size; a build option may change it.
#ifndef RUNWARDEN_STD_BUFFER_SIZE
#define RUNWARDEN_STD_BUFFER_SIZE 8192
#endif
constexpr int JOB_STD_BUFFER_SIZE = RUNWARDEN_STD_BUFFER_SIZE;

// Once a cancelled job has ended, output still undelivered after this many
// milliseconds is given up so the report is not held back.
constexpr int CANCEL_DRAIN_LIMIT_MS = 5000;

// ---------------------------------------------------------------- i18n

// Sets the locale from the environment and creates the UTF-8 converter.
int platform_i18n_init(const char *nls_path);
int i18n_init(const char *nls_path, const char *local_cs);
// Converts input_len bytes (-1: the whole string) into output_buf, which has
// output_len bytes. 0 with a terminated string; -1 when the input cannot be
// converted (the output is then not a string and must not be used).
int i18n_utf8_to_local(char *input_buf, int input_len, char *output_buf, int output_len);
// A new heap string with the entry converted, or null.
char *platform_make_envvar(char *var);

// ---------------------------------------------------------------- files and pipes

enum access_intent : int { READ_ONLY = 0, WRITE_ONLY = 1 };

int unix_set_inheritable(int fd, int inherit, int *error);
// Moves fd off 0..2 (closing the original); the descriptor, or -1.
int dup_no_std(int fd);
// Opens a monitor-owned stream (trace, diagnostic, echo or exit property
// file): created with `mode` less the umask, truncated, numbered 3 or higher,
// close-on-exec; fmode is the stdio mode ("w+" or "wb"). Null with errno set.
FILE *platform_open_stream(const char *path, const char *fmode, int mode);
// 1 when the stream's descriptor is open (a monitor may be started with its
// standard descriptors closed, and a trace must not land on whatever later
// takes the number).
int platform_stream_is_open(FILE *stream);
// Blocks SIGPIPE from the start: a trace or notification written to a pipe
// whose reader has gone then fails with EPIPE instead of ending the monitor
// before it could write its report. The job starts with an empty mask.
void platform_block_broken_pipe_signal();

int platform_open_file(char *path, int writable, int append, int asynch, io_des *file, int *error);
int platform_open_pipe(io_des *read, io_des *write, int asynch_write, char *seed, int *error);
void platform_close_des(io_des *des);
int platform_clone_descriptor(io_des *tgt, io_des *src, int *error);
int platform_pipe_io(PIPEDES *io_pipe, char *buf, unsigned bytes_avail, unsigned *bytes_processed,
                     access_intent access, int *error);
void platform_close_pipe(PIPEDES *pipe_in, PIPEDES *pipe_out);
int platform_duplicate_filedes(FILEDES *dest_des, FILEDES *source_des, int *error);
int platform_chdir(const char *dir, int *error);
int platform_chdir_home(proc_execution *pe, int *error);
int platform_socket_init(int *error);

// ---------------------------------------------------------------- sockets

int platform_get_bound_socket(int min_port, int max_port, int *assigned_port,
                              char *assigned_address, int asynch, io_des *sock, int *error);
int platform_get_connected_socket(char *hostname, int port, int asynch, io_des *des, int *error);

// ---------------------------------------------------------------- event loop

// One pass: 0 call again, 1 finished, -1 failed (pe->error recorded).
int platform_do_io(proc_execution *pe, int *error);

// ---------------------------------------------------------------- processes

int platform_become_user(proc_params *par, proc_execution *pe, int *error);
int platform_spawn_process(proc_params *par, proc_execution *pe, int *error);
int platform_wait_process(proc_execution *pe, int *error);
int platform_kill_process(proc_execution *pe, int *error);
// 1 when the job's child has really ended (it is left for the wait to reap),
// 0 while it still runs. Guards against stray SIGCHLDs.
int platform_job_has_ended(proc_execution *pe);
// Marks the control pipe closed for the SIGCHLD handler before the loop
// closes it, so the handler never writes into a reused descriptor number.
void platform_forget_ctrl_pipe();
void platform_cleanup(proc_execution *pe);
int call_user_exit(proc_params *p, zor_mon_user_exits which);
// Current monotonic time in milliseconds.
int64_t platform_now_ms();

#endif
