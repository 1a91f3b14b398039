// runwarden-agent: the run history (one JSON record per run in a directory
// of the agent's user) and `list`, which reads it back; whose run it is.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include "agent_history.h"
#include "agent_commands.h"
#include "agent_files.h"
#include "agent_options.h"
#include "agent_print.h"

namespace runwarden::agent_tool {

namespace {

// Root's history: a directory of root's that no other user can write.
constexpr const char *root_history_base = "/var/lib/runwarden-agent";
// A record's name: its start time in UTC, then its run id
// (20270104T034853.123Z-0123456789abcdef.json); names sort as times do.
constexpr std::size_t time_name_size = 20;
constexpr const char *temporary_prefix = ".tmp-";
// A temporary record this old belongs to an agent that was killed.
constexpr long stale_temporary_s = 3600;
// Reading the whole directory costs more than the rest of a record (a few
// milliseconds at the bound): the bound is kept at most this often, the
// time of the last pass being the modification time of this file.
constexpr const char *pruned_marker = ".pruned";
constexpr long prune_interval_s = 60;

bool is_record_name(const char *name)
{
    std::size_t n = std::strlen(name);
    if (n < time_name_size + 2 + 5 || std::strcmp(name + n - 5, ".json") != 0 || name[time_name_size] != '-')
        return false;
    for (std::size_t i = 0; i < time_name_size; ++i) {
        char c = name[i];
        bool ok = i == 8 ? c == 'T' : i == 15 ? c == '.' : i == 19 ? c == 'Z' : c >= '0' && c <= '9';
        if (!ok)
            return false;
    }
    return std::strspn(name + time_name_size + 1, "0123456789abcdef") == n - time_name_size - 1 - 5;
}

// Creates each missing directory of `path` with mode 0700.
void make_directories(const std::string &path)
{
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        std::string prefix = end == std::string::npos ? path : path.substr(0, end);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            throw RunError("cannot create " + prefix + ": " + errno_text(errno));
        if (end == std::string::npos)
            return;
    }
}

// The names of the records in the open directory `fd`; stale temporaries
// are removed on the way when `sweep` is set.
std::vector<std::string> record_names(int fd, bool sweep)
{
    std::vector<std::string> names;
    int copy = ::dup(fd);
    DIR *d = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!d) {
        if (copy >= 0)
            ::close(copy);
        return names;
    }
    time_t now = ::time(nullptr);
    while (dirent *entry = ::readdir(d)) {
        if (is_record_name(entry->d_name)) {
            names.emplace_back(entry->d_name);
        } else if (sweep && std::strncmp(entry->d_name, temporary_prefix, std::strlen(temporary_prefix)) == 0) {
            struct stat st;
            if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && now - st.st_mtime > stale_temporary_s)
                ::unlinkat(fd, entry->d_name, 0);
        }
    }
    ::closedir(d);
    return names;
}

// 20270104T034853.123Z: iso_time without its separators.
std::string compact_time(std::chrono::system_clock::time_point t)
{
    std::string text = iso_time(t);
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '-' || c == ':'; }), text.end());
    return text;
}

bool write_all(int fd, const std::string &text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Starts the write of the file's dirty pages; where the call is missing
// (not Linux, a file system without it) the file is synced instead.
bool start_writeback(int fd)
{
#ifdef SYNC_FILE_RANGE_WRITE
    if (::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0)
        return true;
    if (errno != ENOSYS && errno != EINVAL && errno != ESPIPE)
        return false;
#endif
    return ::fsync(fd) == 0;
}

}  // namespace

const struct passwd *job_passwd(const std::optional<std::string> &user)
{
    if (!user)
        return ::getpwuid(::geteuid());
    const passwd *pw = ::getpwnam(user->c_str());
    if (pw == nullptr && !user->empty() && user->find_first_not_of("0123456789") == std::string::npos &&
        user->size() < 11)
        pw = ::getpwuid(static_cast<uid_t>(std::stoull(*user)));
    return pw;
}

void identify_run(RunFacts *facts, const std::optional<std::string> &user, const std::optional<std::string> &group)
{
    if (const passwd *pw = job_passwd(user)) {
        facts->user_name = pw->pw_name;
        facts->uid = static_cast<long>(pw->pw_uid);
        facts->gid = static_cast<long>(pw->pw_gid);
    } else {
        // A user id without an entry runs as that id.
        facts->user_name = user;
        if (user && !user->empty() && user->size() < 11 && user->find_first_not_of("0123456789") == std::string::npos)
            facts->uid = std::stol(*user);
    }
    const struct group *gr = nullptr;
    if (group) {
        gr = ::getgrnam(group->c_str());
        if (gr == nullptr && !group->empty() && group->find_first_not_of("0123456789") == std::string::npos &&
            group->size() < 11)
            gr = ::getgrgid(static_cast<gid_t>(std::stoull(*group)));
        facts->gid = gr ? std::optional<long>(static_cast<long>(gr->gr_gid)) : std::nullopt;
    } else if (facts->gid) {
        gr = ::getgrgid(static_cast<gid_t>(*facts->gid));
    }
    facts->group_name = gr ? std::optional<std::string>(gr->gr_name) : group;
    char host[256] = "";
    if (::gethostname(host, sizeof host - 1) == 0 && host[0])
        facts->host = host;
    facts->agent_pid = static_cast<long>(::getpid());
    facts->run_id = random_hex(8);
}

std::optional<std::string> default_history_dir()
{
    if (const char *env = std::getenv("RUNWARDEN_HISTORY"); env && *env) {
        if (std::strcmp(env, "off") == 0)
            return std::nullopt;
        if (env[0] != '/')
            throw RunError(std::string("RUNWARDEN_HISTORY: '") + env + "' is neither an absolute path nor off");
        return std::string(env);
    }
    if (::geteuid() == 0)
        return std::string(root_history_base) + "/history";
    // A relative XDG_STATE_HOME is to be ignored.
    const char *state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/')
        return std::string(state) + "/runwarden-agent/history";
    const char *home = std::getenv("HOME");
    std::string base = home && home[0] == '/' ? home : "";
    if (base.empty())
        if (const passwd *pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
            base = pw->pw_dir;
    if (base.empty())
        throw RunError("no home directory to keep the run history in (HOME is not set)");
    return base + "/.local/state/runwarden-agent/history";
}

int open_history_dir(const std::string &given, bool create)
{
    std::string dir = absolute(given);
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (create && ::geteuid() == 0 && dir.compare(0, std::strlen(root_history_base), root_history_base) == 0)
        if (::mkdir(root_history_base, 0700) != 0 && errno != EEXIST)
            throw RunError("cannot create " + std::string(root_history_base) + ": " + errno_text(errno));
    if (create) {
        // Root reads and removes files there by name: no other user may be
        // able to swap a directory on the way for one of theirs. Checked
        // where the path exists before anything is made, and again after.
        std::string parent = dir.rfind('/') == 0 ? "/" : dir.substr(0, dir.rfind('/'));
        auto check = [&dir](const std::string &path) {
            if (std::optional<std::string> unsafe = ::geteuid() == 0 ? unsafe_ancestor(path) : std::nullopt)
                throw RunError("cannot keep the history in " + dir + ": " + *unsafe);
        };
        std::string existing = parent;
        struct stat st;
        while (existing.size() > 1 && ::stat(existing.c_str(), &st) != 0)
            existing = existing.rfind('/') == 0 ? "/" : existing.substr(0, existing.rfind('/'));
        check(existing);
        make_directories(dir);
        check(parent);
    }
    std::string error;
    int fd = open_trusted_dir(dir, &error);
    if (fd < 0)
        throw RunError(error);
    struct stat st;
    if (create && (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid())) {
        ::close(fd);
        throw RunError("the history directory " + dir + " is not owned by this user");
    }
    return fd;
}

// ---------------------------------------------------------------- History

History::~History()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void History::open(const std::string &dir)
{
    dir_ = absolute(dir);
    fd_ = open_history_dir(dir_, true);
}

bool History::record(const std::string &run_id, std::chrono::system_clock::time_point start, const std::string &text,
                     std::string *error)
{
    std::string name = compact_time(start) + "-" + run_id + ".json";
    std::string temporary = temporary_prefix + run_id;
    int fd = ::openat(fd_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = dir_ + "/" + temporary + ": " + errno_text(errno);
        return false;
    }
    // The rename shows a reader a whole record or none. The record's write
    // is started before it, not waited for: ext4 (data=ordered, its default)
    // then commits the rename no earlier than the bytes. A crash of the host
    // loses at most the records of its file system's last commit interval
    // (elsewhere it may leave one empty, which list skips and names), never
    // an outcome: the caller had that from the exit status and the report.
    bool ok = write_all(fd, text) && start_writeback(fd);
    int saved = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && ::renameat(fd_, temporary.c_str(), fd_, name.c_str()) == 0) {
        if (prune_due())
            prune(name);
        return true;
    }
    if (ok)
        saved = errno;
    ::unlinkat(fd_, temporary.c_str(), 0);
    *error = dir_ + "/" + name + ": " + errno_text(saved);
    return false;
}

// True when no pass has been made in the last interval (or the marker's
// time is in the future: a clock set back); the marker is renewed first,
// so that agents ending together do not all read the directory.
bool History::prune_due()
{
    struct stat st;
    time_t now = ::time(nullptr);
    if (::fstatat(fd_, pruned_marker, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_mtime <= now &&
        now - st.st_mtime < prune_interval_s)
        return false;
    int fd = ::openat(fd_, pruned_marker, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd >= 0) {
        ::futimens(fd, nullptr);
        ::close(fd);
    }
    return true;
}

void History::prune(const std::string &kept)
{
    // Linear, without sorting: over up to the whole bound.
    std::vector<std::string> names = record_names(fd_, true);
    std::string cutoff = compact_time(std::chrono::system_clock::now() - std::chrono::hours(24 * history_keep_days));
    std::vector<std::string> young;
    young.reserve(names.size());
    for (std::string &name : names) {
        // Another agent may be removing the same record: ENOENT is fine.
        if (name != kept && name.compare(0, time_name_size, cutoff) < 0)
            ::unlinkat(fd_, name.c_str(), 0);
        else
            young.push_back(std::move(name));
    }
    if (young.size() <= history_keep_count)
        return;
    std::size_t excess = young.size() - history_keep_count;
    std::nth_element(young.begin(), young.begin() + static_cast<std::ptrdiff_t>(excess), young.end());
    for (std::size_t i = 0; i < excess; ++i)
        if (young[i] != kept)
            ::unlinkat(fd_, young[i].c_str(), 0);
}

// ---------------------------------------------------------------- list

namespace {

// The fields of a record that list shows and filters on.
struct Record {
    std::string name;  // the file's
    std::string text;  // the record as stored, one line
    std::string start_time, user, outcome, run_id;
    std::optional<long long> uid, exit_status;
    std::optional<double> elapsed_s;
    std::vector<std::string> command;
};

// Reads the top level of one JSON object: strings, numbers and the array
// of strings under "command"; other values are skipped. False when the
// text is no JSON object.
class RecordReader {
public:
    explicit RecordReader(const std::string &text) : s_(text) {}
    bool read(Record *r)
    {
        space();
        if (!take('{'))
            return false;
        space();
        if (take('}'))
            return true;
        for (;;) {
            std::string key, value;
            space();
            if (!string(&key))
                return false;
            space();
            if (!take(':'))
                return false;
            space();
            if (!field(key, r))
                return false;
            space();
            if (take('}'))
                return true;
            if (!take(','))
                return false;
        }
    }

private:
    bool take(char c)
    {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    void space()
    {
        while (i_ < s_.size() && std::strchr(" \t\r\n", s_[i_]) && s_[i_])
            ++i_;
    }
    static void utf8(unsigned long c, std::string *out)
    {
        if (c < 0x80) {
            *out += static_cast<char>(c);
        } else if (c < 0x800) {
            *out += static_cast<char>(0xc0 | (c >> 6));
            *out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            *out += static_cast<char>(0xe0 | (c >> 12));
            *out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            *out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            *out += static_cast<char>(0xf0 | (c >> 18));
            *out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            *out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            *out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    bool hex4(unsigned long *c)
    {
        if (i_ + 4 > s_.size())
            return false;
        *c = 0;
        for (int k = 0; k < 4; ++k) {
            char h = s_[i_++];
            int v = h >= '0' && h <= '9'   ? h - '0'
                    : h >= 'a' && h <= 'f' ? h - 'a' + 10
                    : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                           : -1;
            if (v < 0)
                return false;
            *c = *c * 16 + static_cast<unsigned long>(v);
        }
        return true;
    }
    bool string(std::string *out)
    {
        if (!take('"'))
            return false;
        while (i_ < s_.size()) {
            char c = s_[i_++];
            if (c == '"')
                return true;
            if (c != '\\') {
                *out += c;
                continue;
            }
            if (i_ >= s_.size())
                return false;
            char e = s_[i_++];
            const char *plain = std::strchr("\"\\/bfnrt", e);
            if (plain && e) {
                static const char meaning[] = "\"\\/\b\f\n\r\t";
                *out += meaning[plain - "\"\\/bfnrt"];
            } else if (e == 'u') {
                unsigned long c1 = 0, c2 = 0;
                if (!hex4(&c1))
                    return false;
                if (c1 >= 0xd800 && c1 < 0xdc00 && s_.compare(i_, 2, "\\u") == 0) {
                    i_ += 2;
                    if (!hex4(&c2) || c2 < 0xdc00 || c2 >= 0xe000)
                        return false;
                    c1 = 0x10000 + ((c1 - 0xd800) << 10) + (c2 - 0xdc00);
                }
                utf8(c1, out);
            } else {
                return false;
            }
        }
        return false;
    }
    // Any value; its text in `raw` (strings unquoted).
    bool value(std::string *raw)
    {
        if (i_ < s_.size() && s_[i_] == '"')
            return string(raw);
        std::size_t start = i_;
        if (i_ < s_.size() && (s_[i_] == '{' || s_[i_] == '[')) {
            int depth = 0;
            while (i_ < s_.size()) {
                char c = s_[i_];
                if (c == '"') {
                    std::string ignored;
                    if (!string(&ignored))
                        return false;
                    continue;
                }
                ++i_;
                depth += c == '{' || c == '[' ? 1 : c == '}' || c == ']' ? -1 : 0;
                if (depth == 0)
                    return true;
            }
            return false;
        }
        while (i_ < s_.size() && std::strchr(",}] \t\r\n", s_[i_]) == nullptr)
            ++i_;
        *raw = s_.substr(start, i_ - start);
        return i_ > start;
    }
    bool strings(std::vector<std::string> *out)
    {
        if (!take('['))
            return false;
        space();
        if (take(']'))
            return true;
        for (;;) {
            space();
            out->emplace_back();
            if (!string(&out->back()))
                return false;
            space();
            if (take(']'))
                return true;
            if (!take(','))
                return false;
        }
    }
    static std::optional<long long> integer(const std::string &raw)
    {
        char *end = nullptr;
        errno = 0;
        long long n = std::strtoll(raw.c_str(), &end, 10);
        if (raw.empty() || *end || errno)
            return std::nullopt;
        return n;
    }
    bool field(const std::string &key, Record *r)
    {
        if (key == "command" && i_ < s_.size() && s_[i_] == '[')
            return strings(&r->command);
        std::string raw;
        if (!value(&raw))
            return false;
        if (key == "start_time")
            r->start_time = raw;
        else if (key == "user")
            r->user = raw == "null" ? "" : raw;
        else if (key == "outcome")
            r->outcome = raw;
        else if (key == "run_id")
            r->run_id = raw;
        else if (key == "uid")
            r->uid = integer(raw);
        else if (key == "exit_status")
            r->exit_status = integer(raw);
        else if (key == "agent_elapsed_s" && raw != "null") {
            char *end = nullptr;
            double d = std::strtod(raw.c_str(), &end);
            if (*end == '\0')
                r->elapsed_s = d;
        }
        return true;
    }

    const std::string &s_;
    std::size_t i_ = 0;
};

// The record's start time (ISO 8601 in UTC) as local time, to the second.
std::string local_start(const std::string &iso)
{
    std::tm utc{};
    if (iso.size() < 19 || std::sscanf(iso.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &utc.tm_year, &utc.tm_mon, &utc.tm_mday,
                                       &utc.tm_hour, &utc.tm_min, &utc.tm_sec) != 6)
        return iso.empty() ? "-" : iso;
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    std::time_t t = ::timegm(&utc);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

const char *const outcomes[] = {"exited",        "signaled",  "canceled",       "unknown",
                                "monitor-error", "no-report", "invalid-report", "agent-error"};

struct ListOptions {
    std::optional<std::string> dir, user, outcome;
    std::optional<milliseconds> since;
    bool json = false;
};

ListOptions parse_list(Arguments &args)
{
    ListOptions o;
    while (!args.done()) {
        if (args.option("--since")) {
            std::string text = args.value();
            o.since = parse_duration("--since", text);
        } else if (args.option("--user")) {
            o.user = args.value();
        } else if (args.option("--outcome")) {
            o.outcome = args.value();
            if (std::find_if(std::begin(outcomes), std::end(outcomes),
                             [&](const char *w) { return *o.outcome == w; }) == std::end(outcomes))
                throw UsageError("--outcome: '" + *o.outcome +
                                 "' is none of exited, signaled, canceled, unknown, monitor-error, no-report, "
                                 "invalid-report, agent-error");
        } else if (args.option("--history")) {
            o.dir = args.value();
        } else if (args.flag("--json")) {
            o.json = true;
        } else if (args.peek().size() > 1 && args.peek()[0] == '-') {
            unknown_option(args.peek());
        } else {
            throw UsageError("list: unexpected argument '" + args.peek() + "'");
        }
    }
    return o;
}

bool wanted(const Record &r, const ListOptions &o)
{
    if (o.outcome && r.outcome != *o.outcome)
        return false;
    if (o.user) {
        bool number = !o.user->empty() && o.user->find_first_not_of("0123456789") == std::string::npos;
        if (r.user != *o.user && !(number && r.uid && std::to_string(*r.uid) == *o.user))
            return false;
    }
    return true;
}

std::string command_text(const std::vector<std::string> &command)
{
    std::string out;
    for (const std::string &word : command)
        out += (out.empty() ? "" : " ") + shell_quote(word);
    // One line per run, whatever the command holds.
    for (char &c : out)
        if (c == '\n' || c == '\t' || c == '\r')
            c = ' ';
    return out.empty() ? "-" : out;
}

}  // namespace

int command_list(Arguments &args)
{
    ListOptions o = parse_list(args);
    if (!o.dir)
        o.dir = default_history_dir();
    if (!o.dir)
        throw UsageError("list: the history is off (RUNWARDEN_HISTORY=off); --history DIR names one");
    std::string dir = absolute(*o.dir);
    // No history yet is an empty one.
    struct stat st;
    std::vector<std::string> names;
    if (::lstat(dir.c_str(), &st) == 0 || errno != ENOENT) {
        int fd = -1;
        try {
            fd = open_history_dir(dir, false);
        } catch (const RunError &e) {
            throw RunError(std::string("list: ") + e.what());
        }
        names = record_names(fd, false);
        ::close(fd);
    }
    std::sort(names.begin(), names.end(), std::greater<std::string>());
    std::string cutoff = o.since ? compact_time(std::chrono::system_clock::now() - *o.since) : std::string();
    if (!o.json)
        std::printf("%-19s  %-10s  %-14s  %6s  %9s  %-16s  %s\n", "START", "USER", "OUTCOME", "STATUS", "ELAPSED",
                    "RUN ID", "COMMAND");
    for (const std::string &name : names) {
        if (o.since && name.compare(0, time_name_size, cutoff) < 0)
            break;
        std::string error;
        std::optional<std::string> text = read_run_file(dir, name.c_str(), max_record_size, &error);
        Record r;
        if (!text || !RecordReader(*text).read(&r)) {
            std::fprintf(stderr, "%s: list: skipped %s/%s: %s\n", program, dir.c_str(), name.c_str(),
                         text ? "not a JSON object" : error.c_str());
            continue;
        }
        if (!wanted(r, o))
            continue;
        if (o.json) {
            std::string line = text->substr(0, text->find('\n'));
            std::printf("%s\n", line.c_str());
            continue;
        }
        std::string elapsed = r.elapsed_s ? human_duration(*r.elapsed_s, true) : "-";
        std::string status = r.exit_status ? std::to_string(*r.exit_status) : "-";
        std::printf("%-19s  %-10s  %-14s  %6s  %9s  %-16s  %s\n", local_start(r.start_time).c_str(),
                    r.user.empty() ? "-" : r.user.c_str(), r.outcome.c_str(), status.c_str(), elapsed.c_str(),
                    r.run_id.empty() ? "-" : r.run_id.c_str(), command_text(r.command).c_str());
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace runwarden::agent_tool
