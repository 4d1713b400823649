#include <windows.h>

#include <memory>

#include "UErrors.h"
#include "UFileUtils.h"

namespace ashveil {

std::wstring Utf8ToWide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

std::string WideToUtf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
  return out;
}

std::string NativePath(const std::string& path) {
  return path;
}

std::string SystemCodePageToUtf8(const std::string& text) {
  if (text.empty()) return std::string();
  const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
  return WideToUtf8(wide);
}

bool FileExists(const std::string& path) {
  if (path.empty()) return false;
  const DWORD a = GetFileAttributesW(Utf8ToWide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::string& path) {
  if (path.empty()) return false;
  const DWORD a = GetFileAttributesW(Utf8ToWide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool ForceDirectories(const std::string& dir) {
  std::string p = dir;
  while (p.size() > 1 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  if (p.empty()) return false;
  if (DirectoryExists(p)) return true;
  const std::string parent = ExtractFilePath(p);
  // Stop at a drive ("C:") or UNC root: those are never created here.
  if (!parent.empty() && parent.size() < p.size() && parent.back() != ':' && !ForceDirectories(parent))
    return false;
  return CreateDirectoryW(Utf8ToWide(p).c_str(), nullptr) || DirectoryExists(p);
}

const char kNativeDelim = '\\';

bool DeleteNativeFile(const std::string& nativePath) {
  if (FileCallFails(TFileCall::Delete, nativePath)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return DeleteFileW(Utf8ToWide(nativePath).c_str()) != 0;
}

bool DeleteFileUtf8(const std::string& path) {
  return DeleteNativeFile(path);
}

TNativeEntry NativeEntryKind(const std::string& nativePath) {
  std::string p = nativePath;
  while (p.size() > 1 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  // The attributes of the entry itself: a reparse point is never followed here.
  const DWORD a = GetFileAttributesW(Utf8ToWide(p).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return TNativeEntry::Missing;
  if (a & FILE_ATTRIBUTE_REPARSE_POINT) return TNativeEntry::Link;
  return (a & FILE_ATTRIBUTE_DIRECTORY) ? TNativeEntry::Directory : TNativeEntry::File;
}

bool IsNativeLink(const std::string& nativePath) {
  return NativeEntryKind(nativePath) == TNativeEntry::Link;
}

bool MakeNativeDirectory(const std::string& nativePath) {
  std::string p = nativePath;
  while (p.size() > 1 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  return CreateDirectoryW(Utf8ToWide(p).c_str(), nullptr) != 0;
}

std::string SystemErrorText(uint32_t code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n ? std::wstring(buf, n) : L"System error " + std::to_wstring(code);
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  return WideToUtf8(text);
}

bool RemoveEmptyDirectory(const std::string& dir) {
  return RemoveNativeEmptyDirectory(dir);
}

bool RemoveNativeEmptyDirectory(const std::string& dir) {
  std::string p = dir;
  while (p.size() > 1 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  return RemoveDirectoryW(Utf8ToWide(p).c_str()) != 0;
}

std::vector<TDirEntry> ListDirectory(const std::string& dir) {
  return ListNativeDirectory(dir);
}

std::vector<TDirEntry> ListNativeDirectory(const std::string& dir) {
  std::vector<TDirEntry> out;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(Utf8ToWide(IncludeTrailingBackslash(dir) + "*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    // A junction or link to a folder is not walked into: it may lead outside, or back up.
    const bool link = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    const bool folder = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !link;
    out.push_back({WideToUtf8(fd.cFileName), folder, link});
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return out;
}

std::string ProgramFile() {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, &buf[0], static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return WideToUtf8(buf);
}

std::string ProgramDir() {
  return ExtractFilePath(ProgramFile());
}

std::string TempDir() {
  // The platform reports the folder with its final backslash; at most 1023 characters are taken.
  wchar_t buf[1024] = {};
  const DWORD n = GetTempPathW(1024, buf);
  if (n == 0 || n >= 1024) return std::string();
  return WideToUtf8(std::wstring(buf, n));
}

namespace {
struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
}  // namespace

std::string ReadWholeFile(const std::string& path) {
  HANDLE raw = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (raw == INVALID_HANDLE_VALUE)
    throw EFOpenError("Cannot open file \"" + PathForMessage(path) + "\". " +
                      SystemErrorText(GetLastError()));
  std::unique_ptr<void, HandleCloser> h(raw);
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(raw, buf, sizeof buf, &got, nullptr))
      throw EInOutError("Cannot read file \"" + PathForMessage(path) + "\". " +
                        SystemErrorText(GetLastError()));
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

}  // namespace ashveil
