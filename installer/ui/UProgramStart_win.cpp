#include <windows.h>

#include <objbase.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "UCMDLine.h"
#include "UFileUtils.h"
#include "UProgramStart.h"
#include "URunLog.h"
#include "URunSettings.h"

namespace ashveil {

const char* const kSevenZipLibraryName = "7za.dll";

std::string NewGuidText() {
  GUID g;
  wchar_t buf[64] = {};
  if (FAILED(CoCreateGuid(&g)) || !StringFromGUID2(g, buf, 64)) return std::string();
  return WideToUtf8(buf);
}

void (*SevenZipCopyWrittenHook)(const std::string& targetPath) = nullptr;

namespace {

// A file or folder handle, closed once.
class TFileHandle {
 public:
  explicit TFileHandle(HANDLE h) : FHandle(h) {}
  ~TFileHandle() { Close(); }
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;
  bool Valid() const { return FHandle != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return FHandle; }
  void Reset(HANDLE h) {
    Close();
    FHandle = h;
  }
  bool Close() {
    const bool ok = !Valid() || CloseHandle(FHandle);
    FHandle = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE FHandle;
};

// The access list of the copy's folder, inherited by the copy: full access
// for the current user and SYSTEM, nothing for anyone else, nothing taken
// over from the temporary folder above.
class TPrivateFolderSecurity {
 public:
  TPrivateFolderSecurity() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    FUser.resize(size);
    const bool gotUser = size && GetTokenInformation(token, TokenUser, FUser.data(), size, &size);
    CloseHandle(token);
    if (!gotUser) return;
    PSID user = reinterpret_cast<TOKEN_USER*>(FUser.data())->User.Sid;
    DWORD systemSize = SECURITY_MAX_SID_SIZE;
    FSystem.resize(systemSize);
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, FSystem.data(), &systemSize)) return;
    const DWORD aclSize = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) +
                          GetLengthSid(user) + GetLengthSid(FSystem.data());
    FAcl.resize(aclSize);
    PACL acl = reinterpret_cast<PACL>(FAcl.data());
    const DWORD inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, user) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, FSystem.data()) ||
        !InitializeSecurityDescriptor(&FDescriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&FDescriptor, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&FDescriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
      return;
    FAttributes = {sizeof(SECURITY_ATTRIBUTES), &FDescriptor, FALSE};
    FOk = true;
  }
  TPrivateFolderSecurity(const TPrivateFolderSecurity&) = delete;
  TPrivateFolderSecurity& operator=(const TPrivateFolderSecurity&) = delete;
  SECURITY_ATTRIBUTES* Attributes() { return FOk ? &FAttributes : nullptr; }

 private:
  std::vector<unsigned char> FUser, FSystem, FAcl;
  SECURITY_DESCRIPTOR FDescriptor = {};
  SECURITY_ATTRIBUTES FAttributes = {};
  bool FOk = false;
};

bool WriteAll(HANDLE f, const unsigned char* data, DWORD size) {
  while (size > 0) {
    DWORD written = 0;
    if (!WriteFile(f, data, size, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

// True when the file behind the handle holds exactly these bytes.
bool HoldsBytes(HANDLE f, const unsigned char* data, DWORD size) {
  LARGE_INTEGER length;
  if (!GetFileSizeEx(f, &length) || length.QuadPart != size) return false;
  std::vector<unsigned char> piece(64 * 1024);
  for (DWORD done = 0; done < size;) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(piece.size(), size - done));
    if (!ReadFile(f, piece.data(), want, &got, nullptr) || got == 0) return false;
    if (std::memcmp(piece.data(), data + done, got) != 0) return false;
    done += got;
  }
  return true;
}

bool IsPlainDirectory(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

bool ExtractSevenZipLibrary(const std::string& resType, const std::string& resName,
                            const std::string& targetPath, const std::function<void()>& whileHeld) {
  std::string folder = ExtractFilePath(targetPath);
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  if (folder.empty() || ExtractFileName(targetPath).empty()) return false;
  if (!ForceDirectories(ExtractFilePath(folder))) return false;
  HRSRC res = FindResourceW(nullptr, Utf8ToWide(resName).c_str(), Utf8ToWide(resType).c_str());
  if (!res) return false;
  HGLOBAL data = LoadResource(nullptr, res);
  const DWORD size = SizeofResource(nullptr, res);
  const auto* bytes = static_cast<const unsigned char*>(data ? LockResource(data) : nullptr);
  if (!bytes) return false;

  // The folder is made new with its private access list: one that exists
  // already (someone else's, in a shared temporary folder) is refused.
  TPrivateFolderSecurity security;
  const std::wstring wideFolder = Utf8ToWide(folder), wideFile = Utf8ToWide(targetPath);
  if (!security.Attributes() || !CreateDirectoryW(wideFolder.c_str(), security.Attributes())) return false;
  bool fileMade = false;
  TFileHandle folderHold(INVALID_HANDLE_VALUE);
  const auto undo = [&] {
    folderHold.Close();
    if (fileMade) DeleteFileW(wideFile.c_str());
    RemoveDirectoryW(wideFolder.c_str());
    return false;
  };
  // Held open without delete sharing until the library is loaded: the folder
  // can be neither renamed nor replaced meanwhile.
  folderHold.Reset(CreateFileW(wideFolder.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!folderHold.Valid() || !IsPlainDirectory(folderHold.Get())) return undo();

  {
    TFileHandle writer(
        CreateFileW(wideFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!writer.Valid()) return undo();
    fileMade = true;
    if (!WriteAll(writer.Get(), bytes, size) || !writer.Close()) return undo();
  }
  if (SevenZipCopyWrittenHook) SevenZipCopyWrittenHook(targetPath);
  // A handle that lets others read but neither write nor delete (or rename)
  // the copy; the loader's own opening asks for no more than reading. The
  // bytes read through it are the ones that will be loaded: whatever
  // happened between the writing and this, they must be the library's own.
  TFileHandle fileHold(CreateFileW(wideFile.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!fileHold.Valid() || !HoldsBytes(fileHold.Get(), bytes, size)) {
    fileHold.Close();
    return undo();
  }
  if (whileHeld) whileHeld();
  return true;
}

// ExitProcess would end the workers wherever they are and then run every
// library's detach code: a worker ended while it held a lock of the heap or
// of the loader leaves that code waiting for ever (seen under Wine, one
// thread left, the window long gone). The record and the run log are closed
// by now, so nothing is left that needs the runtime's exit code.
void ExitProcessNow(int code) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  ExitProcess(static_cast<UINT>(code));  // not reached: the process ends above
}

void ShowAppMessage(const std::string& text) {
  RunLogMessage(text, true);
  // Caption "Ashveil", one OK button, no icon; through the reader's seam so
  // tests capture every message of the program the same way.
  MessageBoxProc(Utf8ToWide(text), Utf8ToWide(ApplicationTitle), MB_OK);
}

}  // namespace ashveil
