// folderlist — the folder service on hosts other than Windows: a stand-in
// that answers each of the seven folders the program lists with a
// conventional Windows path (backslashes, as the shell gives them), and an
// empty path for any value it does not know. It lets the program's logic be
// built and exercised anywhere.
#include "folder_service.h"

#include <cstddef>
#include <iterator>

namespace folderlist {
namespace {

struct known_folder {
    std::int32_t csidl;
    const wchar_t *path;  // nullptr only in the end marker
};

constexpr known_folder kKnownFolders[] = {
    {36, L"C:\\Windows"},                                                         // CSIDL_WINDOWS
    {38, L"C:\\Program Files"},                                                   // CSIDL_PROGRAM_FILES
    {37, L"C:\\Windows\\system32"},                                               // CSIDL_SYSTEM
    {25, L"C:\\Users\\Public\\Desktop"},                                          // CSIDL_COMMON_DESKTOPDIRECTORY
    {22, L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu"},                     // CSIDL_COMMON_STARTMENU
    {24, L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"},  // CSIDL_COMMON_STARTUP
    {23, L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"},           // CSIDL_COMMON_PROGRAMS
    {-1, nullptr},                                                                // end marker
};
static_assert(std::size(kKnownFolders) == 7 + 1, "seven folders and the end marker");

constexpr long kStatusOk = 0;
constexpr long kStatusUnknownFolder = -1;

}  // namespace

long folder_service_get_path(std::int32_t csidl, wchar_t *path)
{
    for (const known_folder *f = kKnownFolders; f->path != nullptr; ++f) {
        if (f->csidl != csidl)
            continue;
        std::size_t i = 0;
        for (; f->path[i] != L'\0' && i + 1 < kMaxPath; ++i)
            path[i] = f->path[i];
        path[i] = L'\0';
        return kStatusOk;
    }
    path[0] = L'\0';
    return kStatusUnknownFolder;
}

}  // namespace folderlist
