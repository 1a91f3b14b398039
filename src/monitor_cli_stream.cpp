// The command stream: its arguments read up to the first empty line, from a
// regular file, a pipe or anything else, without taking a byte the job is
// to read. This module traces nothing: it runs before the trace is open.
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "monitor.h"
#include "platform.h"

namespace {

void free_arguments(char **v, int num)
{
    for (int i = 0; i < num; ++i)
        free(v[i]);
    free(v);
}

// Where the command stream's bytes come from. A regular file is read in
// blocks, and what was read past the empty line is given back. A pipe is
// looked into first and only the stream's bytes are taken from it. Anything
// else is read a byte at a time. Nothing the job is to read is taken from a
// pipe or terminal it keeps.
struct stream_reader {
    FILE *stream;
    bool blocks;
    bool peeks;       // a pipe that can be looked into
    bool line_start;  // the next byte starts a line: a newline there ends the stream
    char block[65536];
    size_t pos;       // next unread byte of block
    size_t len;       // bytes in block
    size_t consumed;  // bytes of the stream taken so far
    size_t taken;     // bytes taken from a pipe that was looked into
};

// next_byte's results besides a byte 0..255.
enum : int {
    STREAM_ENDED = -1,
    STREAM_UNREADABLE = -2,
    STREAM_TOO_LONG = -3,
};

// Fills the block from a pipe with what it holds up to the stream's end,
// and never past the byte that makes the stream too long. Where the pipe
// cannot be looked into (or has ended), the byte reader takes over and
// tells the end or the error itself.
void take_from_pipe(stream_reader *in)
{
    size_t room = sizeof in->block;
    if (CMD_STREAM_MAX_BYTES + 1 - in->taken < room)
        room = CMD_STREAM_MAX_BYTES + 1 - in->taken;
    int error = 0;
    long seen = platform_stream_peek(in->stream, in->block, room, &error);
    if (seen <= 0) {
        in->peeks = false;
        return;
    }
    size_t take = static_cast<size_t>(seen);
    bool line_start = in->line_start;
    for (size_t i = 0; i < static_cast<size_t>(seen); ++i) {
        if (in->block[i] == '\n' && line_start) {
            take = i + 1;
            break;
        }
        line_start = in->block[i] == '\n';
    }
    // What is read is what counts, should it differ from what was seen.
    long got = platform_stream_read_block(in->stream, in->block, take, &error);
    if (got <= 0) {
        in->peeks = false;
        return;
    }
    in->pos = 0;
    in->len = static_cast<size_t>(got);
    in->taken += static_cast<size_t>(got);
}

// A byte 0..255, or one of the results above. A byte beyond the cap makes
// the stream too long; a stream that ends at the cap merely ended.
int next_byte(stream_reader *in)
{
    int c;
    if (!in->blocks && in->peeks && in->pos == in->len)
        take_from_pipe(in);
    if (!in->blocks && in->pos < in->len) {
        c = static_cast<unsigned char>(in->block[in->pos++]);
    } else if (!in->blocks) {
        c = getc(in->stream);
        if (c == EOF)
            return ferror(in->stream) ? STREAM_UNREADABLE : STREAM_ENDED;
    } else {
        if (in->pos == in->len) {
            int error = 0;
            long n = platform_stream_read_block(in->stream, in->block, sizeof in->block, &error);
            if (n < 0)
                return STREAM_UNREADABLE;
            if (n == 0)
                return STREAM_ENDED;
            in->pos = 0;
            in->len = static_cast<size_t>(n);
        }
        c = static_cast<unsigned char>(in->block[in->pos++]);
    }
    if (in->consumed >= CMD_STREAM_MAX_BYTES)
        return STREAM_TOO_LONG;
    ++in->consumed;
    in->line_start = c == '\n';
    return c;
}

// Sets a regular file back to the byte after the stream, so that the job
// reads exactly what follows it. 0, or -1.
int give_back(stream_reader *in)
{
    size_t ahead = in->len - in->pos;
    if (!in->blocks || ahead == 0)
        return 0;
    int error = 0;
    return platform_stream_unread(in->stream, ahead, &error);
}

}  // namespace

// ---------------------------------------------------------------- command stream

namespace {

// read_line's result when its text could not grow, besides next_byte's.
constexpr int LINE_NO_MEMORY = -4;

// Reads one line, without its newline, into *text (on the heap; null for an
// empty line) and its length into *len; *has_zero when it holds a NUL byte.
// 0, or below 0: one of next_byte's results or LINE_NO_MEMORY (nothing is
// kept then).
int read_line(stream_reader *in, char **text, size_t *len, bool *has_zero)
{
    *text = nullptr;
    *len = 0;
    *has_zero = false;
    size_t capacity = 0;
    int c;
    while ((c = next_byte(in)) != '\n') {
        if (c < 0) {
            free(*text);
            *text = nullptr;
            return c;
        }
        if (*len + 1 >= capacity) {
            size_t grown_capacity = capacity * 2 + 2;
            char *grown = grown_capacity > capacity ? static_cast<char *>(realloc(*text, grown_capacity)) : nullptr;
            if (grown == nullptr) {
                free(*text);
                *text = nullptr;
                return LINE_NO_MEMORY;
            }
            *text = grown;
            capacity = grown_capacity;
        }
        *has_zero = *has_zero || c == 0;
        (*text)[(*len)++] = static_cast<char>(c);
    }
    return 0;
}

// Room in the vector *v (*size entries) for argument `num` and the null
// entry after it: it grows geometrically, so a huge stream stays linear.
// False without memory (the vector is unchanged).
bool room_for_argument(char ***v, int num, int *size)
{
    if (num + 2 <= *size)
        return true;
    int grown_size = *size < INT_MAX / 2 - 3 ? *size * 2 + 3 : -1;
    char **grown =
        grown_size > 0 ? static_cast<char **>(realloc(*v, sizeof(char *) * static_cast<size_t>(grown_size))) : nullptr;
    if (grown == nullptr)
        return false;
    *v = grown;
    *size = grown_size;
    return true;
}

// What monitor_read_cmd returns, and tells in *problem, for read_line's
// failure `rc`.
int line_failure(int rc, const char **problem)
{
    switch (rc) {
    case STREAM_TOO_LONG:
        *problem = "command stream too long";
        return CMD_STREAM_TOO_LONG;
    case LINE_NO_MEMORY:
        *problem = "out of memory";
        return -2;
    case STREAM_UNREADABLE:
        *problem = "command stream cannot be read";
        return -1;
    default:
        *problem = "command stream ended before its empty line";
        return -1;
    }
}

}  // namespace

int monitor_read_cmd(FILE *stream, char ***argv, const char **problem, int *zero_byte_argument)
{
    const char *unused;
    if (problem == nullptr)
        problem = &unused;
    int first_zero = 0;
    stream_reader in;
    in.stream = stream;
    in.blocks = platform_stream_is_regular_file(stream) != 0;
    in.peeks = !in.blocks;
    in.line_start = true;
    in.pos = 0;
    in.len = 0;
    in.consumed = 0;
    in.taken = 0;

    char **v = nullptr;
    int num = 0;
    int size = 0;
    for (;;) {
        if (!room_for_argument(&v, num, &size)) {
            free_arguments(v, num);
            *problem = "out of memory";
            return -1;
        }
        char *text = nullptr;
        size_t len = 0;
        bool has_zero = false;
        int rc = read_line(&in, &text, &len, &has_zero);
        if (rc != 0) {
            free_arguments(v, num);
            return line_failure(rc, problem);
        }
        if (has_zero && first_zero == 0 && num > 0)
            first_zero = num;
        if (len == 0) {
            if (give_back(&in) != 0) {
                free_arguments(v, num);
                *problem = "command stream cannot be read";
                return -1;
            }
            v[num] = nullptr;
            *argv = v;
            if (zero_byte_argument != nullptr)
                *zero_byte_argument = first_zero;
            return num;
        }
        // A line of a single NUL byte is an empty argument, which an empty
        // line cannot be: that line ends the stream.
        if (len == 1 && text[0] == '\0') {
            len = 0;
            if (first_zero == num)
                first_zero = 0;
        }
        text[len] = '\0';
        v[num++] = text;
    }
}
