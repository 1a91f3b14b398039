// runwarden-agent: the job's streams as the agent relays them: the live
// copies of its output (Sink) and its input (InputRelay) (agent_live.cpp).
#ifndef RUNWARDEN_AGENT_LIVE_H
#define RUNWARDEN_AGENT_LIVE_H

#include <cstddef>
#include <string>

namespace runwarden::agent_tool {

// 1 when descriptors a and b of this process are the same open file (one
// shared offset and status flags: `2>&1`); where the kernel cannot tell,
// when they are the same file or device.
bool same_open_file(int a, int b);

// One live copy of job output: the monitor writes into a pipe of ours as
// one more destination (or, with --pty, the terminal's master side is
// read), and what arrives is written to one of the agent's descriptors.
struct Sink {
    int in_fd = -1;
    int out_fd = -1;
    bool owns_in_fd = true;
    bool owns_out_fd = false;  // out_fd is our own opening of the target
    bool eof = false;
    bool output_broken = false;  // our own descriptor went away: drop the copy
    int broken_errno = 0;
    bool cut_short = false;             // the end of the run left bytes unwritten
    unsigned long long received = 0;    // bytes of the job's output received
    unsigned long long written = 0;     // bytes of it written to out_fd
    bool reaches_stderr = false;        // out_fd is the same file as standard error
    char last_byte = '\n';              // the last byte written
    std::size_t skip_lines = 0;         // lines still to drop before copying (an echo)
    unsigned long long last_write = 0;  // when, by a counter over all sinks
    std::string pending;                // received, not yet written

    Sink() = default;
    Sink(const Sink &) = delete;
    Sink &operator=(const Sink &) = delete;
    ~Sink() { close_all(); }

    // Copies from a new pipe to `target`; returns the pipe's write end, for
    // the monitor (the caller closes it once the monitor has it).
    int open_pipe(int target);
    // Copies from `fd` (the caller's, e.g. a terminal's master side) to `target`.
    void attach(int fd, int target);
    void receive();
    void flush();  // called when out_fd is writable
    bool wants_read() const;
    void close_all();
};

// The monitor's standard input: first the command stream, then, once the
// job runs, what the agent's own input holds, read whenever the job's input
// has room (one pipe's worth ahead at most).
struct InputRelay {
    int from = -1;             // the caller's descriptor the job's input comes from
    int to = -1;               // our end of the monitor's standard input
    bool to_terminal = false;  // `to` is a terminal's master side
    std::string stream;        // command stream still to be written
    std::string pending;       // input read, not yet written
    bool relaying = false;     // the job has started: pass input on
    bool from_eof = false;
    bool closed = false;       // `to` closed (end of input, or the job closed it)
    long long relayed = 0;     // input bytes written into `to`
    char last_relayed = '\n';  // the last of them
    // A pipe or a stream socket is not read ahead of the job: its bytes are
    // duplicated into `to` (tee) or peeked at, and taken from `from` only
    // once the job has read them, so that what it leaves stays there for
    // the caller's next reader (a `while read` loop's next command).
    enum class Borrow { no, tee, peek };
    Borrow borrow = Borrow::no;
    long long lent = 0;  // bytes copied out of `from` and still in it

    InputRelay() = default;
    InputRelay(const InputRelay &) = delete;
    InputRelay &operator=(const InputRelay &) = delete;
    ~InputRelay() { finish(); }

    bool wants_read() const;
    // Input is waiting, but the job's input pipe was full when wants_read()
    // looked: wait until it can take more.
    bool waits_for_room() const;
    std::size_t room() const;
    bool wants_write() const { return to >= 0 && !closed && (!stream.empty() || !pending.empty()); }
    void read_input();
    void write_output();
    // Takes out of `from` what the job has read of the bytes lent to it.
    void settle();
    // The run is over: what the job did not read goes back to a seekable
    // input; our end is closed.
    void finish();
};

}  // namespace runwarden::agent_tool

#endif
