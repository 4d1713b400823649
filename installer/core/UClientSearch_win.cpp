/*
 * Answers the portable search's questions from the Windows registry and file system, and returns
 * the folder of the newest client found. FindInstalledClientFolder hands a TWindowsSystem to
 * FindInstalledClients, and ChooseNewestClient then picks from the list that comes back. The
 * system object keeps no state between calls, so its methods need no particular order. Registry
 * texts and the program-data path are converted between UTF-8 and UTF-16 here.
 */
#include <windows.h>

#include <shlobj.h>

#include <algorithm>
#include <memory>
#include <type_traits>

#include "UClientSearch.h"
#include "UFileUtils.h"

namespace ashveil {

namespace {

// Lets KeyOwner close an opened key on every return path of RegistryText.
struct KeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using KeyOwner = std::unique_ptr<std::remove_pointer<HKEY>::type, KeyCloser>;


// Longest registry text read: a folder path, with room to spare.
constexpr DWORD kMaxRegistryTextBytes = 64 * 1024;

class TWindowsSystem : public TClientSearchSystem {
 public:
  bool RegistryText(TRegistryHive hive, TRegistryView view, const std::string& key, const std::string& valueName,
                    std::string& value) override {
    value.clear();
    const HKEY base = hive == TRegistryHive::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    const REGSAM sam = KEY_QUERY_VALUE | (view == TRegistryView::Key32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY);
    HKEY raw = nullptr;
    if (RegOpenKeyExW(base, Utf8ToWide(key).c_str(), 0, sam, &raw) != ERROR_SUCCESS) return false;
    KeyOwner owner(raw);
    const std::wstring name = Utf8ToWide(valueName);
    DWORD type = 0, size = 0;
    // The first query passes no buffer and learns only the type and the size in bytes, so both are
    // checked before anything is allocated.
    if (RegQueryValueExW(raw, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
    if ((type != REG_SZ && type != REG_EXPAND_SZ) || size > kMaxRegistryTextBytes) return false;
    // One character more than reported: 20 bytes give 11 characters, and 22 bytes are offered to
    // the second query. A value that has outgrown this by then fails that query.
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    if (RegQueryValueExW(raw, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&buf[0]), &got) !=
        ERROR_SUCCESS)
      return false;
    // Stored texts need not carry their terminating zero.
    buf.resize(std::min<size_t>(buf.size(), got / sizeof(wchar_t)));
    const size_t zero = buf.find(L'\0');
    if (zero != std::wstring::npos) buf.resize(zero);
    if (type == REG_EXPAND_SZ) {
      wchar_t expanded[32768];
      const DWORD n = ExpandEnvironmentStringsW(buf.c_str(), expanded, 32768);
      // The count includes the terminating zero; one above 32768 means the expanded text did not
      // fit.
      if (n == 0 || n > 32768) return false;
      buf = expanded;
    }
    value = WideToUtf8(buf);
    return true;
  }

  bool ProgramDataFolder(std::string& folder) override {
    wchar_t path[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path))) return false;
    folder = WideToUtf8(path);
    return !folder.empty();
  }

  bool IsFile(const std::string& path) override { return FileExists(path); }

  std::vector<std::string> Entries(const std::string& dir, bool folders) override {
    std::vector<std::string> out;
    for (const TDirEntry& e : ListDirectory(IncludeTrailingBackslash(dir))) {
      // Links are left out of both listings, files and folders alike.
      if (e.name == "." || e.name == ".." || e.isLink) continue;
      if (e.isDirectory == folders) out.push_back(e.name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Only a regular file is read (TRegularFile: a pipe or device where a
  // file should be is never waited on), and only within the bound.
  bool ReadFile(const std::string& path, size_t limit, std::string& text) override {
    return ReadBoundedFile(path, limit, text);
  }
};

}  // namespace

std::string FindInstalledClientFolder() {
  TWindowsSystem system;
  const std::vector<RFoundClient> found = FindInstalledClients(system);
  const size_t best = ChooseNewestClient(found);
  // Emptiness is tested before indexing, since with no clients there is no element for best to
  // name.
  return found.empty() ? std::string() : found[best].Folder;
}

}  // namespace ashveil
