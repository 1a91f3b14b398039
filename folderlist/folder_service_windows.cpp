// folderlist — the folder service on Windows: the shell's SHGetFolderPathW.
#include "folder_service.h"

#include <windows.h>
#include <shlobj.h>

static_assert(folderlist::kMaxPath == MAX_PATH, "the path buffer is MAX_PATH wide characters");

namespace folderlist {

long folder_service_get_path(std::int32_t csidl, wchar_t *path)
{
    // No owner window, the folder's CSIDL value, no access token (the current
    // user), flags 0 (SHGFP_TYPE_CURRENT: the folder's current path).
    return static_cast<long>(SHGetFolderPathW(nullptr, static_cast<int>(csidl), nullptr, 0, path));
}

}  // namespace folderlist
