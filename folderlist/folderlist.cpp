// folderlist — prints where the Windows special folders lie.
//
//   folderlist [-k <key_name>] [-o <output_file>]
//
// One line "NAME=PATH\n" per folder of the fixed table below, in table order,
// on standard output or into the file named by -o; with -k only the first
// folder whose name begins with the key. The folder's path comes from the one
// platform operation of folder_service.h; this file is the same on every host.
//
// Exit codes (the value main returns):
//    0  folders listed (possibly none), or usage shown
//   -1  -o / -output without a following argument   "*** Error: missing output file name"
//   -2  -k / -key without a following argument      "*** Error: missing key name"
//   -3  an option name that is none of the six      "*** Error: unknown option '%s'"
//   -4  an argument that does not begin with a dash "*** Error: invalid parameter '%s'"
//   -5  the output file cannot be opened            (no message)
// How the host reports them: on POSIX hosts only the low 8 bits of the status
// reach the parent, so -1..-5 are seen as 255, 254, 253, 252, 251. On Windows
// the process exit code is the 32-bit value itself (-1 is 0xFFFFFFFF, -5 is
// 0xFFFFFFFB, as GetExitCodeProcess or %ERRORLEVEL% show it); Wine hands a
// POSIX parent its low 8 bits, 255..251 again.
#include "folder_service.h"

#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace {

struct folder_entry {
    const char *name;    // as written in the output
    std::int32_t csidl;  // the published Windows CSIDL value
};

constexpr const char kLastEntryName[] = "__LAST_ENTRY__";

// The folder table, in output order, closed by the end marker (never printed).
constexpr folder_entry kFolders[] = {
    {"CSIDL_WINDOWS", 36},          {"CSIDL_PROGRAM_FILES", 38},
    {"CSIDL_SYSTEM", 37},           {"CSIDL_COMMON_DESKTOPDIRECTORY", 25},
    {"CSIDL_COMMON_STARTMENU", 22}, {"CSIDL_COMMON_STARTUP", 24},
    {"CSIDL_COMMON_PROGRAMS", 23},  {kLastEntryName, 0},
};
static_assert(std::size(kFolders) == 7 + 1, "seven folders and the end marker");

constexpr int kExitOk = 0;
constexpr int kExitMissingOutputFile = -1;
constexpr int kExitMissingKey = -2;
constexpr int kExitUnknownOption = -3;
constexpr int kExitInvalidParameter = -4;
constexpr int kExitCannotOpenOutput = -5;

constexpr const char kUsage[] = "Usage: folderlist [-k <key_name>] [-o <output_file>]\n";

struct program_state {
    std::optional<std::string> key;           // copy of the -k value
    std::optional<std::string> output_name;   // copy of the -o value
    std::FILE *out = stdout;                  // standard output or the opened file
    wchar_t path[folderlist::kMaxPath] = {};  // reused for every folder
};

// Copies an option value; a copy that cannot be allocated leaves the option
// unset, without a message.
void set_option(std::optional<std::string> &option, const char *value)
{
    try {
        option.emplace(value);
    } catch (const std::bad_alloc &) {
        option.reset();
    }
}

// Writes the wide path in the narrow characters of the program's locale (the
// "%S" conversion): character by character with wcrtomb, stopping at the
// first character that cannot be converted, so that an unconvertible path is
// written as far as it converts.
void write_wide(std::FILE *out, const wchar_t *text)
{
    std::mbstate_t state{};
    char bytes[MB_LEN_MAX];
    for (const wchar_t *p = text; *p != L'\0'; ++p) {
        const std::size_t n = std::wcrtomb(bytes, *p, &state);
        if (n == static_cast<std::size_t>(-1))
            return;
        std::fwrite(bytes, 1, n, out);
    }
    // Return a stateful encoding to its initial shift state; the terminating
    // null byte it ends with is not written.
    const std::size_t n = std::wcrtomb(bytes, L'\0', &state);
    if (n != static_cast<std::size_t>(-1) && n > 1)
        std::fwrite(bytes, 1, n - 1, out);
}

// Prints one entry: asks the folder service for its path, turns every
// backslash into a forward slash and writes "NAME=PATH\n". The service's
// status is not examined; the buffer is emptied first so that a folder the
// service cannot supply shows an empty path.
void print_entry(program_state &state, const folder_entry &entry)
{
    state.path[0] = L'\0';
    static_cast<void>(folderlist::folder_service_get_path(entry.csidl, state.path));
    state.path[folderlist::kMaxPath - 1] = L'\0';
    for (wchar_t *p = state.path; *p != L'\0'; ++p) {
        if (*p == L'\\')
            *p = L'/';
    }
    std::fputs(entry.name, state.out);
    std::fputc('=', state.out);
    write_wide(state.out, state.path);
    std::fputc('\n', state.out);
}

bool is_last(const folder_entry &entry)
{
    return std::strcmp(entry.name, kLastEntryName) == 0;
}

// The key's bytes compared with as many first bytes of the name, case-sensitively.
bool name_begins_with(const char *name, const std::string &key)
{
    return std::string_view(name).substr(0, key.size()) == key;
}

int run(int argc, char **argv)
{
    program_state state;

    // 1. The arguments after the program name, first to last.
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg[0] != '-') {
            std::fprintf(stderr, "*** Error: invalid parameter '%s'\n", arg);
            return kExitInvalidParameter;
        }
        const std::string_view name(arg + 1);
        if (name == "h" || name == "help") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
        if (name == "o" || name == "output") {
            if (i + 1 >= argc) {
                std::fputs("*** Error: missing output file name\n", stderr);
                return kExitMissingOutputFile;
            }
            set_option(state.output_name, argv[++i]);
            continue;
        }
        if (name == "k" || name == "key") {
            if (i + 1 >= argc) {
                std::fputs("*** Error: missing key name\n", stderr);
                return kExitMissingKey;
            }
            set_option(state.key, argv[++i]);
            continue;
        }
        std::fprintf(stderr, "*** Error: unknown option '%s'\n", arg + 1);
        return kExitUnknownOption;
    }

    // 2. The output: standard output, or the named file opened for writing as
    // text (created if missing, emptied if it exists).
    if (state.output_name) {
        state.out = std::fopen(state.output_name->c_str(), "w");
        if (state.out == nullptr)
            return kExitCannotOpenOutput;
    }

    // 3. The walk over the table, up to the end marker.
    for (const folder_entry *entry = kFolders; !is_last(*entry); ++entry) {
        if (!state.key) {
            print_entry(state, *entry);
        } else if (name_begins_with(entry->name, *state.key)) {
            print_entry(state, *entry);
            break;
        }
    }

    // 5. Errors while writing or closing the output are ignored.
    if (state.out != stdout)
        static_cast<void>(std::fclose(state.out));
    return kExitOk;
}

}  // namespace

int main(int argc, char **argv)
{
    // The narrow output characters are those of the locale the environment names.
    std::setlocale(LC_ALL, "");
    return run(argc, argv);
}
