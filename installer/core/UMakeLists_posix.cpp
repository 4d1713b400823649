#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "UMakeLists.h"

namespace ashveil {

std::string UserListsRoot() {
  // XDG: a relative value is invalid and to be ignored.
  std::string base;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') {
    base = data;
  } else {
    std::string home;
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
      home = h;
    } else {
      struct passwd pw;
      struct passwd* found = nullptr;
      char buf[4096];
      if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
          found->pw_dir[0] == '/')
        home = found->pw_dir;
    }
    if (home.empty()) return std::string();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    base = (home == "/" ? std::string() : home) + "/.local/share";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/ashveil/lists/";
}

}  // namespace ashveil
