#include <windows.h>

#include <shlobj.h>

#include "UFileUtils.h"
#include "UMakeLists.h"

namespace ashveil {

std::string UserListsRoot() {
  wchar_t buf[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf)) || !buf[0])
    return std::string();
  return IncludeTrailingBackslash(WideToUtf8(buf)) + "Ashveil\\lists\\";
}

}  // namespace ashveil
