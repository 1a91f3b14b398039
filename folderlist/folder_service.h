// folderlist — the one platform operation of the special-folder lister:
// where a Windows special folder lies.
//
// The program's logic (folderlist.cpp) is written once and calls only this
// operation. Each platform brings one implementation:
//   folder_service_windows.cpp  the Windows shell's SHGetFolderPathW;
//   folder_service_posix.cpp    a stand-in for other hosts that answers with
//                               conventional Windows paths.
#ifndef FOLDERLIST_FOLDER_SERVICE_H
#define FOLDERLIST_FOLDER_SERVICE_H

#include <cstddef>
#include <cstdint>

namespace folderlist {

// Size of the path buffer in wide characters: the Windows MAX_PATH.
constexpr std::size_t kMaxPath = 260;

// Fills `path`, a buffer of kMaxPath wide characters, with the current path of
// the special folder `csidl` (a Windows CSIDL value) as a terminated wide
// string, for the current user and without an owner window. Returns the
// service's status, 0 on success (an HRESULT on Windows). The program does not
// examine the status; it empties the buffer before the call so that a folder
// the service cannot supply shows an empty path.
long folder_service_get_path(std::int32_t csidl, wchar_t *path);

}  // namespace folderlist

#endif  // FOLDERLIST_FOLDER_SERVICE_H
