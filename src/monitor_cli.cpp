// The option parser, redirection arguments and the command echo beside the
// trace; the command stream is read in monitor_cli_stream.cpp. This module traces nothing: it runs before
// the trace is open.
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "monitor.h"
#include "platform.h"

const char *const REDIR_DESCRIPTIONS[4][2] = {
    {"input", "input"},
    {"output-user", "output-internal"},
    {"error-user", "error-internal"},
    {"combined-output-error-user", "combined-output-error-internal"},
};
static_assert(sizeof(REDIR_DESCRIPTIONS) / sizeof(REDIR_DESCRIPTIONS[0]) == 4);

const char *const CGROUP_LIMIT_FILES[] = {
    "memory.max", "memory.high", "memory.swap.max", "memory.oom.group", "pids.max",
    "cpu.max",    "cpu.weight",  "io.max",          "io.weight",        nullptr,
};

namespace {

constexpr char OPTIONS[] = "A:b:B:sj:c:h:i:o:e:O:E:u:p:rng:l:t:m:ad:z:Z:f:D:PN:Ik:G:K:L:F:w:S:T:Q";
constexpr char MASK[] = "*****";
constexpr char ECHO_SUFFIX[] = "_cmd";

// The last parse failure, for monitor_parse_cmd's *problem.
char problem_text[320];
// Set by every allocation failure of the module, so the parser can tell
// "out of memory" from a malformed argument behind a plain -1.
bool allocation_failed;

void *grow(void *block, size_t bytes)
{
    void *grown = realloc(block, bytes);
    if (grown == nullptr)
        allocation_failed = true;
    return grown;
}

char *copy_text(const char *begin, size_t n)
{
    char *copy = static_cast<char *>(malloc(n + 1));
    if (copy == nullptr) {
        allocation_failed = true;
        return nullptr;
    }
    memcpy(copy, begin, n);
    copy[n] = '\0';
    return copy;
}

// atoi's reading (leading blanks, a sign, digits up to the first other
// byte, 0 without digits), saturated instead of overflowing.
int decimal_value(const char *text)
{
    long value = strtol(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// A count of seconds for -k and -K: decimal digits only (no sign, no
// blanks), 0 to MAX_OPTION_SECONDS. 0 with the value in *out, or -1.
int seconds_value(const char *text, int *out)
{
    if (text[0] == '\0')
        return -1;
    long value = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return -1;
        value = value * 10 + (*c - '0');
        if (value > MAX_OPTION_SECONDS)
            return -1;
    }
    *out = static_cast<int>(value);
    return 0;
}

// A cgroup path for -G: absolute, with a last component that names a new
// directory (not empty, "." or "..").
bool valid_cgroup_path(const char *path)
{
    if (path[0] != '/')
        return false;
    const char *name = strrchr(path, '/') + 1;
    return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// The option letter c: 0 not an option, 1 a flag, 2 takes a value.
int option_kind(unsigned char c)
{
    if (c == '\0' || c == ':')
        return 0;
    const char *at = strchr(OPTIONS, c);
    if (at == nullptr)
        return 0;
    return at[1] == ':' ? 2 : 1;
}

// Shows an option letter readably in a problem text.
void describe_letter(char *out, size_t size, unsigned char c)
{
    if (isprint(c))
        snprintf(out, size, "-%c", c);
    else
        snprintf(out, size, "byte 0x%02x", c);
}

// Appends str to a null-ended list. When fewer than two free entries remain
// the capacity doubles (plus 5), so a command of many arguments costs linear
// copying. -1 leaves the list as it was.
int make_str_array(char ***p, int *p_num, int *p_size, char *str)
{
    if (*p_num + 2 >= *p_size) {
        if (*p_size > (INT_MAX - 5) / 2)
            return -1;
        int size = *p_size * 2 + 5;
        char **grown = static_cast<char **>(grow(*p, sizeof(char *) * static_cast<size_t>(size)));
        if (grown == nullptr)
            return -1;
        *p = grown;
        *p_size = size;
    }
    (*p)[*p_num] = str;
    (*p)[*p_num + 1] = nullptr;
    ++*p_num;
    return 0;
}

int add_cmd_argument(proc_params *p, char *arg)
{
    return make_str_array(&p->args, &p->args_num, &p->args_size, arg);
}

// Stores the converted entry. An entry that cannot be converted fails the
// command (1) rather than being stored as the null that would end the job's
// environment there; -1 when memory ran out.
int add_env_var(proc_params *p, char *var)
{
    char *converted = platform_make_envvar(var);
    if (converted == nullptr)
        return 1;
    if (make_str_array(&p->env, &p->env_num, &p->env_size, converted) != 0) {
        free(converted);
        return -1;
    }
    return 0;
}

// The argument is checked before the array grows, so a malformed
// redirection leaves no half-filled record behind.
int add_redir(redir **pr, int *num_redirs, char *arg, int what, int who)
{
    redir made;
    if (make_redir(&made, arg, what, who) != 0)
        return -1;
    redir *grown = *num_redirs < INT_MAX
                       ? static_cast<redir *>(grow(*pr, sizeof(redir) * (static_cast<size_t>(*num_redirs) + 1)))
                       : nullptr;
    if (grown == nullptr) {
        if (made.tgt.type != REDIR_TARGET_FD)
            free(made.tgt.type == REDIR_TARGET_FILE ? made.tgt.rt.f_redir.path : made.tgt.rt.cs_redir.host);
        return -1;
    }
    *pr = grown;
    grown[*num_redirs] = made;
    ++*num_redirs;
    return 0;
}

// 1 when list[0..count) names descriptor number.
bool names_descriptor(const redir *list, int count, int number)
{
    for (int i = 0; i < count; ++i)
        if (list[i].tgt.type == REDIR_TARGET_FD && list[i].tgt.rt.fd_redir.number == number)
            return true;
    return false;
}

// Checks the fd,N redirection just added for option letter (kind what: 0
// input, 1 output, 2 error, 3 combined): N is open, not a standard stream,
// and not already a destination of the same stream (its bytes would come
// twice) or a second input. 0, or -1 with problem_text set.
int check_descriptor(const proc_params *p, const redir *r, int what, unsigned char letter)
{
    int n = r->tgt.rt.fd_redir.number;
    if (n < 3) {
        snprintf(problem_text, sizeof problem_text,
                 "-%c fd,%d: descriptor %d is a standard stream of the monitor; fd takes 3 or above", letter, n, n);
        return -1;
    }
    if (!platform_descriptor_is_open(n)) {
        snprintf(problem_text, sizeof problem_text, "-%c fd,%d: descriptor %d is not open", letter, n, n);
        return -1;
    }
    // The lists without the entry just added.
    int in = p->num_job_in - (what == 0), out = p->num_job_out - (what == 1);
    int err = p->num_job_err - (what == 2), both = p->num_job_outerr - (what == 3);
    bool twice = what == 0   ? names_descriptor(p->job_in, in, n)
                 : what == 1 ? names_descriptor(p->job_out, out, n) || names_descriptor(p->job_outerr, both, n)
                 : what == 2 ? names_descriptor(p->job_err, err, n) || names_descriptor(p->job_outerr, both, n)
                             : names_descriptor(p->job_out, out, n) || names_descriptor(p->job_err, err, n) ||
                                   names_descriptor(p->job_outerr, both, n);
    if (twice) {
        static const char *const streams[] = {"standard input", "standard output", "standard error",
                                              "standard output and error"};
        snprintf(problem_text, sizeof problem_text, "-%c fd,%d: descriptor %d is given twice for the job's %s", letter,
                 n, n, streams[what]);
        return -1;
    }
    return 0;
}

// What the option letters of arg do with a password: 0 nothing, 1 the value
// is attached to p in arg itself, 2 p ends the group and takes the next
// argument. Follows the parser's reading of a group of letters.
int password_form(const char *arg)
{
    if (arg[0] != '-' || arg[1] == '\0' || strcmp(arg, "--") == 0)
        return 0;
    for (const char *c = arg + 1; *c != '\0'; ++c) {
        int kind = option_kind(static_cast<unsigned char>(*c));
        if (kind == 0)
            return 0;
        if (kind == 2) {
            if (*c != 'p')
                return 0;
            return c[1] != '\0' ? 1 : 2;
        }
    }
    return 0;
}

// A redirection option (-i, -o, -O, -e, -E, -b, -B): 1 when `letter` is
// none, else 0 added or -1 refused (problem_text says why).
int apply_redirection(proc_params *p, unsigned char letter, char *value)
{
    static const struct {
        unsigned char letter;
        redir *proc_params::*list;
        int proc_params::*count;
        int what;
        int who;
    } redirections[] = {
        {'i', &proc_params::job_in, &proc_params::num_job_in, 0, 0},
        {'o', &proc_params::job_out, &proc_params::num_job_out, 1, 0},
        {'O', &proc_params::job_out, &proc_params::num_job_out, 1, 1},
        {'e', &proc_params::job_err, &proc_params::num_job_err, 2, 0},
        {'E', &proc_params::job_err, &proc_params::num_job_err, 2, 1},
        {'b', &proc_params::job_outerr, &proc_params::num_job_outerr, 3, 0},
        {'B', &proc_params::job_outerr, &proc_params::num_job_outerr, 3, 1},
    };
    for (const auto &r : redirections) {
        if (r.letter != letter)
            continue;
        if (add_redir(&(p->*r.list), &(p->*r.count), value, r.what, r.who) == 0) {
            const redir *added = &(p->*r.list)[p->*r.count - 1];
            if (added->tgt.type != REDIR_TARGET_FD || check_descriptor(p, added, r.what, letter) == 0)
                return 0;
            --(p->*r.count);
            return -1;
        }
        if (allocation_failed)
            snprintf(problem_text, sizeof problem_text, "out of memory");
        else
            snprintf(problem_text, sizeof problem_text, "malformed redirection '%.256s' for -%c", value, letter);
        return -1;
    }
    return 1;
}

// Options that keep their value as it is, and options that set a flag.
const struct {
    unsigned char letter;
    char *proc_params::*field;
} text_options[] = {
    {'j', &proc_params::command},   {'c', &proc_params::cwd},      {'h', &proc_params::diag_path},
    {'u', &proc_params::user},      {'p', &proc_params::pwd},      {'g', &proc_params::group},
    {'l', &proc_params::plauncher}, {'t', &proc_params::trc_path}, {'m', &proc_params::mon_path},
    {'w', &proc_params::ctl_path},  {'d', &proc_params::job_id},   {'f', &proc_params::exec_file},
    {'N', &proc_params::nls_path},
};
const struct {
    unsigned char letter;
    int proc_params::*field;
    int value;
} flag_options[] = {
    {'s', &proc_params::skip_check_exec, 1}, {'r', &proc_params::allow_root, 1},   {'n', &proc_params::allow_nopwd, 1},
    {'a', &proc_params::trc_level, 2},       {'P', &proc_params::load_profile, 1}, {'I', &proc_params::interactive, 1},
    {'Q', &proc_params::report_unsynced, 1},
};

// Applies one option; 0, or -1 with problem_text set.
int apply_option(proc_params *p, unsigned char letter, char *value)
{
    int redirection = apply_redirection(p, letter, value);
    if (redirection != 1)
        return redirection;
    for (const auto &o : text_options) {
        if (o.letter == letter) {
            p->*o.field = value;
            return 0;
        }
    }
    for (const auto &o : flag_options) {
        if (o.letter == letter) {
            p->*o.field = o.value;
            return 0;
        }
    }
    switch (letter) {
    case 'A':
    case 'D': {
        int rc = letter == 'A' ? add_cmd_argument(p, value) : add_env_var(p, value);
        if (rc == 1)
            snprintf(problem_text, sizeof problem_text, "environment entry '%.256s' for -D is not valid UTF-8", value);
        else if (rc != 0)
            snprintf(problem_text, sizeof problem_text, "out of memory");
        return rc == 0 ? 0 : -1;
    }
    case 'z':
        p->port_min = decimal_value(value);
        return 0;
    case 'Z':
        p->port_max = decimal_value(value);
        return 0;
    case 'k':
    case 'K':
    case 'S':
    case 'T':
        if (seconds_value(value, letter == 'k'   ? &p->kill_grace
                                 : letter == 'K' ? &p->lease
                                 : letter == 'S' ? &p->stall_limit
                                                 : &p->drain_limit) != 0) {
            snprintf(problem_text, sizeof problem_text, "-%c needs a whole number of seconds from 0 to %d, not '%.64s'",
                     letter, MAX_OPTION_SECONDS, value);
            return -1;
        }
        return 0;
    case 'G':
        if (p->cgroup_path != nullptr) {
            snprintf(problem_text, sizeof problem_text, "-G given twice: a job has one cgroup");
            return -1;
        }
        if (!valid_cgroup_path(value)) {
            snprintf(problem_text, sizeof problem_text,
                     "-G needs the absolute path of a new cgroup directory, not '%.256s'", value);
            return -1;
        }
        p->cgroup_path = value;
        return 0;
    case 'L':
        // Checked by the cgroup set-up, which reports what it refuses.
        if (make_str_array(&p->cgroup_limits, &p->cgroup_limits_num, &p->cgroup_limits_size, value) != 0) {
            snprintf(problem_text, sizeof problem_text, "out of memory");
            return -1;
        }
        return 0;
    case 'F': {
        const char *problem = nullptr;
        return monitor_apply_file_setting(p, value, &problem);
    }
    default:
        break;
    }
    snprintf(problem_text, sizeof problem_text, "unhandled option -%c", letter);
    return -1;
}

}  // namespace

// ---------------------------------------------------------------- options

int monitor_parse_cmd(proc_params *p, const char **problem)
{
    const char *unused;
    if (problem == nullptr)
        problem = &unused;
    allocation_failed = false;
    if (p->argv == nullptr)
        return 0;
    // A zero byte would cut the argument short: what the job would get is
    // not what was sent.
    if (p->zero_byte_argument > 0 && p->zero_byte_argument < p->argc) {
        int at = p->zero_byte_argument;
        bool secret = password_form(p->argv[at]) == 1 || (at > 1 && password_form(p->argv[at - 1]) == 2);
        snprintf(problem_text, sizeof problem_text, "argument %d holds a zero byte after '%.256s'", at,
                 secret ? MASK : p->argv[at]);
        *problem = problem_text;
        return -1;
    }

    // The POSIX option rules, without reordering: stop at the first
    // non-option, at a lone "-", and after "--".
    for (int i = 1; i < p->argc && p->argv[i] != nullptr; ++i) {
        char *arg = p->argv[i];
        if (arg[0] != '-' || arg[1] == '\0')
            break;
        if (strcmp(arg, "--") == 0)
            break;
        for (char *c = arg + 1; *c != '\0'; ++c) {
            unsigned char letter = static_cast<unsigned char>(*c);
            int kind = option_kind(letter);
            char shown[16];
            describe_letter(shown, sizeof shown, letter);
            if (kind == 0) {
                snprintf(problem_text, sizeof problem_text, "unknown option %s", shown);
                *problem = problem_text;
                return -1;
            }
            if (kind == 1) {
                if (apply_option(p, letter, nullptr) != 0) {
                    *problem = problem_text;
                    return -1;
                }
                continue;
            }
            char *value;
            if (c[1] != '\0') {
                value = c + 1;
            } else if (i + 1 < p->argc && p->argv[i + 1] != nullptr) {
                value = p->argv[++i];
            } else {
                snprintf(problem_text, sizeof problem_text, "option %s needs a value", shown);
                *problem = problem_text;
                return -1;
            }
            if (apply_option(p, letter, value) != 0) {
                *problem = problem_text;
                return -1;
            }
            break;
        }
    }
    return 0;
}

int monitor_check_cgroup_limit(const char *setting, const char **problem)
{
    const char *equals = strchr(setting, '=');
    if (equals == nullptr) {
        snprintf(problem_text, sizeof problem_text, "-L needs FILE=VALUE, not '%.256s'", setting);
        *problem = problem_text;
        return -1;
    }
    size_t name_len = static_cast<size_t>(equals - setting);
    bool known = false;
    for (const char *const *file = CGROUP_LIMIT_FILES; *file != nullptr; ++file)
        known = known || (strlen(*file) == name_len && strncmp(*file, setting, name_len) == 0);
    int shown = static_cast<int>(name_len < 64 ? name_len : 64);
    if (!known) {
        snprintf(problem_text, sizeof problem_text,
                 "-L cannot set '%.*s': only memory.max, memory.high, memory.swap.max, memory.oom.group, "
                 "pids.max, cpu.max, cpu.weight, io.max and io.weight",
                 shown, setting);
        *problem = problem_text;
        return -1;
    }
    // An empty write would change nothing, silently.
    if (equals[1] == '\0') {
        snprintf(problem_text, sizeof problem_text, "-L %.*s: the value is empty", shown, setting);
        *problem = problem_text;
        return -1;
    }
    // One write sets one value: a line break would start a second one.
    if (strpbrk(equals + 1, "\n\r") != nullptr) {
        snprintf(problem_text, sizeof problem_text, "-L %.*s: the value must be one line", shown, setting);
        *problem = problem_text;
        return -1;
    }
    return 0;
}

namespace {

// A size for -F max=: decimal digits with an optional K, M or G (binary
// multiples). -1 when it is none or beyond a terabyte.
long long size_value(const char *text)
{
    long long value = 0;
    const char *c = text;
    for (; *c >= '0' && *c <= '9'; ++c) {
        value = value * 10 + (*c - '0');
        if (value > (1LL << 40))
            return -1;
    }
    if (c == text)
        return -1;
    int shift = 0;
    if (*c == 'K' || *c == 'k')
        shift = 10;
    else if (*c == 'M' || *c == 'm')
        shift = 20;
    else if (*c == 'G' || *c == 'g')
        shift = 30;
    if (shift != 0)
        ++c;
    if (*c != '\0' || value > ((1LL << 40) >> shift))
        return -1;
    return value << shift;
}

}  // namespace

int monitor_apply_file_setting(proc_params *p, const char *setting, const char **problem)
{
    *problem = problem_text;
    if (strcmp(setting, "format=raw") == 0 || strcmp(setting, "format=cri") == 0) {
        p->log_format = setting[7] == 'c' ? FILE_LOG_CRI : FILE_LOG_RAW;
        return 0;
    }
    if (strncmp(setting, "max=", 4) == 0) {
        long long max = size_value(setting + 4);
        if (max < FILE_LOG_MIN_MAX) {
            snprintf(problem_text, sizeof problem_text,
                     "-F max= needs a size from 4K to 1024G (digits, then K, M or G), not '%.64s'", setting + 4);
            return -1;
        }
        p->log_max = max;
        if (p->log_keep == 0)
            p->log_keep = FILE_LOG_DEFAULT_KEEP;
        return 0;
    }
    if (strncmp(setting, "keep=", 5) == 0) {
        int keep = 0;
        const char *c = setting + 5;
        for (; *c >= '0' && *c <= '9' && keep <= FILE_LOG_MAX_KEEP; ++c)
            keep = keep * 10 + (*c - '0');
        if (c == setting + 5 || *c != '\0' || keep < 1 || keep > FILE_LOG_MAX_KEEP) {
            snprintf(problem_text, sizeof problem_text, "-F keep= needs a count from 1 to %d, not '%.64s'",
                     FILE_LOG_MAX_KEEP, setting + 5);
            return -1;
        }
        p->log_keep = keep;
        return 0;
    }
    snprintf(problem_text, sizeof problem_text, "-F takes format=raw, format=cri, max=SIZE or keep=N, not '%.128s'",
             setting);
    return -1;
}

int make_redir(redir *r, char *arg, int what, int who)
{
    if (arg == nullptr || what < 0 || what > 3 || who < 0 || who > 1)
        return -1;
    const char *first = strchr(arg, ',');
    if (first == nullptr)
        return -1;
    const char *last = strrchr(arg, ',');

    redir made{};
    // "+nostall" after the kind word exempts the destination from the stall
    // limit (-S); any other text there is ignored.
    size_t kind_len = static_cast<size_t>(first - arg);
    static constexpr char NO_STALL[] = "+nostall";
    made.no_stall =
        kind_len >= sizeof NO_STALL - 1 && memcmp(first - (sizeof NO_STALL - 1), NO_STALL, sizeof NO_STALL - 1) == 0;
    if (strncmp(arg, "csock", 5) == 0) {
        made.tgt.type = REDIR_TARGET_CSOCKET;
        // With a single comma the text after it is both host and port.
        const char *host = first + 1;
        size_t host_len = first == last ? strlen(host) : static_cast<size_t>(last - host);
        made.tgt.rt.cs_redir.host = copy_text(host, host_len);
        if (made.tgt.rt.cs_redir.host == nullptr)
            return -1;
        made.tgt.rt.cs_redir.port = decimal_value(last + 1);
    } else if (strncmp(arg, "fd,", 3) == 0 ||
               (made.no_stall && first == arg + 2 + sizeof NO_STALL - 1 && strncmp(arg, "fd", 2) == 0)) {
        // Decimal digits only: a descriptor number read loosely could name
        // a descriptor nobody meant.
        made.tgt.type = REDIR_TARGET_FD;
        long number = 0;
        for (const char *c = first + 1; *c != '\0'; ++c) {
            if (*c < '0' || *c > '9')
                return -1;
            number = number * 10 + (*c - '0');
            if (number > INT_MAX)
                return -1;
        }
        if (first[1] == '\0')
            return -1;
        made.tgt.rt.fd_redir.number = static_cast<int>(number);
    } else if (strncmp(arg, "file", 4) == 0) {
        made.tgt.type = REDIR_TARGET_FILE;
        made.tgt.rt.f_redir.path = copy_text(first + 1, strlen(first + 1));
        if (made.tgt.rt.f_redir.path == nullptr)
            return -1;
    } else {
        return -1;
    }
    made.description = const_cast<char *>(REDIR_DESCRIPTIONS[what][who]);
    made.direction = what == 0 ? 1 : 0;
    // An inherited descriptor is open already: no rights are checked for it.
    made.required_privilege = who == 1 || made.tgt.type == REDIR_TARGET_FD ? 0 : 1;
    *r = made;
    return 0;
}

// ---------------------------------------------------------------- command echo

int monitor_write_cmd(int argc, char **argv, FILE *stream)
{
    // Masking goes by the form of each argument wherever it stands, so a
    // password is hidden even where the parser would read it differently.
    bool mask_next = false;
    for (int i = 0; argv != nullptr && i < argc && argv[i] != nullptr; ++i) {
        int form = password_form(argv[i]);
        bool mask = mask_next || form == 1;
        // An empty argument as the stream carries it, so the echo keeps the
        // stream's form.
        if (!mask && argv[i][0] == '\0')
            fputc('\0', stream);
        fprintf(stream, "%s\n", mask ? MASK : argv[i]);
        mask_next = form == 2;
    }
    fprintf(stream, "\n");
    return 0;
}

void monitor_log_cli(proc_params *p)
{
    if (p->trc_path == nullptr)
        return;
    size_t n = strlen(p->trc_path);
    char *path = static_cast<char *>(malloc(n + sizeof ECHO_SUFFIX));
    if (path == nullptr)
        return;
    memcpy(path, p->trc_path, n);
    memcpy(path + n, ECHO_SUFFIX, sizeof ECHO_SUFFIX);
    FILE *echo = platform_open_stream(path, "w+", 0600, nullptr);
    free(path);
    if (echo == nullptr)
        return;
    monitor_write_cmd(p->argc, p->argv, echo);
    fclose(echo);
}
