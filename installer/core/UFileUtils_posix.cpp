#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "UErrors.h"
#include "UFileUtils.h"

namespace ashveil {

std::string NativePath(const std::string& path) {
  std::string out = path;
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string SystemCodePageToUtf8(const std::string& text) {
  return text;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(NativePath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(NativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const std::string& dir) {
  std::string p = NativePath(dir);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return false;
  // Creating first and looking only when that fails: a missing folder's
  // parent usually exists, and saving many files into new folders then costs
  // one call per folder instead of a look at every level.
  if (mkdir(p.c_str(), 0777) == 0) return true;
  if (errno == EEXIST) return DirectoryExists(p);
  if (errno != ENOENT) return false;
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0 || !ForceDirectories(p.substr(0, slash))) return false;
  return mkdir(p.c_str(), 0777) == 0 || (errno == EEXIST && DirectoryExists(p));
}

const char kNativeDelim = '/';

bool DeleteNativeFile(const std::string& nativePath) {
  if (FileCallFails(TFileCall::Delete, nativePath)) return false;
  return unlink(nativePath.c_str()) == 0;
}

bool DeleteFileUtf8(const std::string& path) {
  return DeleteNativeFile(NativePath(path));
}

bool RemoveNativeEmptyDirectory(const std::string& nativeDir) {
  std::string p = nativeDir;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return rmdir(p.c_str()) == 0;
}

bool RemoveEmptyDirectory(const std::string& dir) {
  return RemoveNativeEmptyDirectory(NativePath(dir));
}

TNativeEntry NativeEntryKind(const std::string& nativePath) {
  std::string p = nativePath;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return TNativeEntry::Missing;
  if (S_ISLNK(st.st_mode)) return TNativeEntry::Link;
  return S_ISDIR(st.st_mode) ? TNativeEntry::Directory : TNativeEntry::File;
}

bool IsNativeLink(const std::string& nativePath) {
  return NativeEntryKind(nativePath) == TNativeEntry::Link;
}

bool MakeNativeDirectory(const std::string& nativePath) {
  std::string p = nativePath;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return mkdir(p.c_str(), 0777) == 0;
}

std::vector<TDirEntry> ListNativeDirectory(const std::string& nativeDir) {
  std::vector<TDirEntry> out;
  DIR* d = opendir(nativeDir.c_str());
  if (!d) return out;
  std::string base = nativeDir;
  if (base.empty() || base.back() != '/') base += '/';
  while (dirent* e = readdir(d)) {
    TDirEntry entry{e->d_name, false, false};
    if (e->d_type == DT_DIR) {
      entry.isDirectory = true;
    } else if (e->d_type == DT_LNK) {
      entry.isLink = true;
    } else if (e->d_type == DT_UNKNOWN) {
      // lstat: a link to a folder is not walked into, as on Windows.
      struct stat st;
      if (lstat((base + entry.name).c_str(), &st) == 0) {
        entry.isDirectory = S_ISDIR(st.st_mode);
        entry.isLink = S_ISLNK(st.st_mode);
      }
    }
    out.push_back(std::move(entry));
  }
  closedir(d);
  return out;
}

std::vector<TDirEntry> ListDirectory(const std::string& dir) {
  return ListNativeDirectory(NativePath(dir));
}

std::string ProgramFile() {
  std::string buf(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", &buf[0], buf.size() - 1);
  if (n <= 0) return std::string();
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string ProgramDir() {
  const std::string file = ProgramFile();
  return file.empty() ? "./" : file.substr(0, file.rfind('/') + 1);
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  std::string dir = (t && *t) ? t : "/tmp";
  if (dir.back() != '/') dir += '/';
  return dir;
}

std::string ReadWholeFile(const std::string& path) {
  // A folder opens as a stream here and reads as nothing: refuse it as Windows does.
  if (DirectoryExists(path))
    throw EFOpenError("Cannot open file \"" + PathForMessage(path) + "\". Is a directory");
  std::ifstream in(NativePath(path), std::ios::binary);
  if (!in) throw EFOpenError("Cannot open file \"" + PathForMessage(path) + "\". " + std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw EInOutError("Cannot read file \"" + PathForMessage(path) + "\".");
  return buf.str();
}

}  // namespace ashveil
