// The platform half of the record: looks at, reads and dates files without following links.
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "UBinaryOps.h"
#include "UErrors.h"
#include "UInstallRecord.h"
#include "record/URecordInternal.h"

namespace ashveil {

namespace {

int64_t NanosOf(const FILETIME& ft) {
  return UnixNanosOfFileTime(ft.dwLowDateTime, ft.dwHighDateTime);
}

FILETIME FileTimeOf(int64_t nanos) {
  const uint64_t ticks = static_cast<uint64_t>(nanos / 100 + kUnixEpochFileTimeTicks);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ft;
}

std::wstring Trimmed(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  return Utf8ToWide(p);
}

TNativeEntry KindOf(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return TNativeEntry::Link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return TNativeEntry::Directory;
  return TNativeEntry::File;
}

class THandle {
 public:
  explicit THandle(HANDLE h) : FHandle(h) {}
  ~THandle() {
    if (FHandle != INVALID_HANDLE_VALUE) CloseHandle(FHandle);
  }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  HANDLE Get() const { return FHandle; }
  bool Valid() const { return FHandle != INVALID_HANDLE_VALUE; }

 private:
  HANDLE FHandle;
};

// The entry itself, never what a reparse point leads to; folders open too,
// so that one can be told from a file.
HANDLE OpenEntry(const std::wstring& path, DWORD access) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Opens the entry for reading as itself (a link is not followed); invalid
// when nothing is there.
HANDLE OpenForReading(const std::string& path) {
  HANDLE h = OpenEntry(Trimmed(path), GENERIC_READ);
  if (h != INVALID_HANDLE_VALUE) return h;
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return INVALID_HANDLE_VALUE;
  throw EInOutError("Cannot open file \"" + PathForMessage(path) + "\". " + SystemErrorText(error));
}

// What the open handle is; true for a plain file on a disk. A pipe or device
// is "something else".
bool DescribeOpenFile(HANDLE file, const std::string& path, RFileLook& look) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info))
    throw EInOutError("Cannot read file \"" + PathForMessage(path) + "\". " +
                      SystemErrorText(GetLastError()));
  look.kind = KindOf(info.dwFileAttributes);
  look.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  look.mtime = NanosOf(info.ftLastWriteTime);
  if (look.kind == TNativeEntry::File && GetFileType(file) != FILE_TYPE_DISK)
    look.kind = TNativeEntry::Directory;
  return look.kind == TNativeEntry::File;
}

EInOutError LargerThan(const std::string& path, uint64_t maxBytes) {
  return EInOutError("File \"" + PathForMessage(path) + "\" is larger than " + std::to_string(maxBytes) +
                     " bytes.");
}

// The file at the open handle, hashed in pieces; false when it is no plain
// file or larger than maxBytes (look says what it is).
bool HashOpenFile(HANDLE file, const std::string& path, uint64_t maxBytes, RFileLook& look, TSha256& hash) {
  if (!DescribeOpenFile(file, path, look) || look.size > maxBytes) return false;
  std::vector<char> buffer(1 << 20);
  TSha256Hasher hasher;
  uint64_t done = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
      throw EInOutError("Cannot read file \"" + PathForMessage(path) + "\". " +
                        SystemErrorText(GetLastError()));
    if (got == 0) break;
    done += got;
    if (done > maxBytes) return false;  // it grew since the look
    hasher.Update(buffer.data(), got);
  }
  look.size = done;
  hash = hasher.Finish();
  return true;
}

}  // namespace

RFileLook LookAtFile(const std::string& path) {
  RFileLook look;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Trimmed(path).c_str(), GetFileExInfoStandard, &data)) return look;
  look.kind = KindOf(data.dwFileAttributes);
  look.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  look.mtime = NanosOf(data.ftLastWriteTime);
  return look;
}

bool ReadFileNoFollow(const std::string& path, uint64_t maxBytes, std::string& bytes, RFileLook& look) {
  bytes.clear();
  look = RFileLook();
  THandle file(OpenForReading(path));
  if (!file.Valid() || !DescribeOpenFile(file.Get(), path, look)) return false;
  if (look.size > maxBytes) throw LargerThan(path, maxBytes);
  bytes.resize(static_cast<size_t>(look.size));
  size_t done = 0;
  for (;;) {
    if (done == bytes.size()) {
      if (bytes.size() >= maxBytes) {
        char probe;
        DWORD more = 0;
        if (!ReadFile(file.Get(), &probe, 1, &more, nullptr))
          throw EInOutError("Cannot read file \"" + PathForMessage(path) + "\". " +
                            SystemErrorText(GetLastError()));
        if (more == 0) break;
        throw LargerThan(path, maxBytes);
      }
      bytes.resize(static_cast<size_t>(std::min<uint64_t>(maxBytes, bytes.size() + 65536)));
    }
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    if (!ReadFile(file.Get(), &bytes[done], want, &got, nullptr))
      throw EInOutError("Cannot read file \"" + PathForMessage(path) + "\". " +
                        SystemErrorText(GetLastError()));
    if (got == 0) break;
    done += got;
  }
  bytes.resize(done);
  look.size = done;
  return true;
}

bool SetFileTimeNoFollow(const std::string& path, int64_t mtime) {
  THandle file(OpenEntry(Trimmed(path), FILE_WRITE_ATTRIBUTES));
  if (!file.Valid()) return false;
  const FILETIME ft = FileTimeOf(mtime);
  return SetFileTime(file.Get(), nullptr, nullptr, &ft) != 0;
}

namespace record {

std::unique_ptr<TJournalFile> TJournalFile::Open(const std::string& root, const std::string& path) {
  if (PathLeadsThroughLink(root, path))
    throw EInOutError("Cannot write the install record \"" + PathForMessage(path) +
                      "\": a link or junction stands on its way.");
  // Appends only: every write lands at the end, as the journal needs. The
  // name may be replaced (FILE_SHARE_DELETE) by the record's whole save.
  HANDLE h = CreateFileW(Trimmed(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw EInOutError("Cannot write the install record \"" + PathForMessage(path) + "\". " +
                      SystemErrorText(GetLastError()));
  std::unique_ptr<TJournalFile> journal(new TJournalFile);
  journal->FHandle = h;
  journal->FPath = path;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
    throw EInOutError("Cannot write the install record \"" + PathForMessage(path) + "\": it is no file.");
  return journal;
}

TJournalFile::~TJournalFile() {
  if (FHandle) CloseHandle(static_cast<HANDLE>(FHandle));
}

void TJournalFile::Append(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    if (FileCallFails(TFileCall::Write, FPath))
      throw EInOutError("Cannot write the install record \"" + PathForMessage(FPath) + "\". " +
                        SystemErrorText(ERROR_DISK_FULL));
    DWORD written = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 20));
    if (!WriteFile(static_cast<HANDLE>(FHandle), text.data() + done, want, &written, nullptr) || written == 0)
      throw EInOutError("Cannot write the install record \"" + PathForMessage(FPath) + "\". " +
                        SystemErrorText(GetLastError()));
    done += written;
  }
}

bool HashFileNoFollow(const std::string& path, uint64_t maxBytes, RFileLook& look, TSha256& hash) {
  look = RFileLook();
  THandle file(OpenForReading(path));
  if (!file.Valid()) return false;
  if (HashOpenFile(file.Get(), path, maxBytes, look, hash)) return true;
  // A plain file that is still no hash was (or grew) past the bound.
  if (look.kind == TNativeEntry::File) throw LargerThan(path, maxBytes);
  return false;
}

namespace {

bool Matches(const std::vector<RContent>& own, const RFileLook& look, const TSha256& hash) {
  for (const RContent& c : own) {
    if (c.size == look.size && c.hash == hash) return true;
  }
  return false;
}

// The final path of an open handle ("\\?\C:\..." as the system gives it).
std::wstring FinalPathOf(HANDLE h) {
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetFinalPathNameByHandleW(h, &out[0], static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return std::wstring();
    if (n < out.size()) {
      out.resize(n);
      return out;
    }
    out.resize(n + 1);
  }
}

bool SameTextW(const std::wstring& a, const std::wstring& b) {
  return a.size() == b.size() && CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                                      static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Whether the open entry lies below the root folder, by the final paths the
// system gives for both: no link or junction on the way can hide there.
bool LiesBelow(HANDLE entry, const std::string& root) {
  THandle dir(OpenEntry(Trimmed(root), FILE_READ_ATTRIBUTES));
  if (!dir.Valid()) return false;
  std::wstring base = FinalPathOf(dir.Get());
  const std::wstring path = FinalPathOf(entry);
  if (base.empty() || path.empty()) return false;
  if (base.back() != L'\\') base += L'\\';
  return path.size() > base.size() && SameTextW(path.substr(0, base.size()), base);
}

// Opens the entry itself (never what a reparse point leads to) for reading
// and deleting; INVALID_HANDLE_VALUE with look.kind Missing when nothing is there.
HANDLE OpenForDelete(const std::string& path, RFileLook& look) {
  HANDLE h = CreateFileW(Trimmed(path).c_str(), GENERIC_READ | DELETE | FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    look.kind = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? TNativeEntry::Missing
                                                                               : TNativeEntry::File;
  }
  return h;
}

bool DeleteByHandle(HANDLE h) {
  FILE_DISPOSITION_INFO info;
  info.DeleteFile = TRUE;
  return SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info) != 0;
}

// The NT form of a path ("\??\C:\..."), which a rename by handle takes.
std::wstring NtPathOf(const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
    if (n == 0) return L"\\??\\" + path;
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  if (full.compare(0, 4, L"\\\\?\\") == 0) return L"\\??\\" + full.substr(4);
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

bool RenameOpenFile(HANDLE file, const std::wstring& target) {
  const std::wstring nt = NtPathOf(target);
  std::vector<uint8_t> buffer(offsetof(FILE_RENAME_INFO, FileName) + (nt.size() + 1) * sizeof(wchar_t));
  FILE_RENAME_INFO* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(nt.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, nt.c_str(), info->FileNameLength);
  return SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) != 0;
}

// The folders from the root down to the one that holds `rel`, each held open
// without FILE_SHARE_DELETE while an entry in them is worked on: none of them
// can be renamed, removed or swapped for a junction meanwhile (no rename of a
// held folder or of one above it succeeds). Every level below the root is
// opened as itself, never through a reparse point, and must be a plain folder.
class THeldFolders {
 public:
  // Missing: a level is not there; Link/NotFolder/Failed: it cannot be held.
  TFolderStatus Hold(const std::string& root, const std::string& rel) {
    FHeld.clear();
    std::string path = root;
    while (path.size() > 1 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
    const std::string parent = ParentRel(rel);
    size_t start = 0;
    for (bool first = true;; first = false) {
      if (!first) {
        const size_t sep = parent.find('\\', start);
        path += "\\" + parent.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
        start = sep == std::string::npos ? parent.size() + 1 : sep + 1;
      }
      // The root itself is the run's trusted target; the levels below are looked at as themselves.
      // FILE_LIST_DIRECTORY: a handle with attribute access alone takes no
      // part in the sharing check, and would keep no rename away.
      HANDLE h =
          CreateFileW(Utf8ToWide(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | (first ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? TFolderStatus::Missing
                                                                              : TFolderStatus::Failed;
      }
      FHeld.emplace_back(new THandle(h));
      BY_HANDLE_FILE_INFORMATION info;
      if (!GetFileInformationByHandle(h, &info)) return TFolderStatus::Failed;
      if (!first && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return TFolderStatus::Link;
      if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return TFolderStatus::NotFolder;
      if (start > parent.size() || parent.empty()) return TFolderStatus::Opened;
    }
  }

 private:
  std::vector<std::unique_ptr<THandle>> FHeld;
};

}  // namespace

TRemoval RemoveFileIfOwn(const std::string& root, const std::string& rel, const std::vector<RContent>& own,
                         uint64_t maxBytes, RFileLook& look) {
  look = RFileLook();
  const std::string full = root + rel;
  THeldFolders held;
  const TFolderStatus folders = held.Hold(root, rel);
  if (folders != TFolderStatus::Opened)
    return folders == TFolderStatus::Missing ? TRemoval::Missing : TRemoval::Failed;
  THandle file(OpenForDelete(full, look));
  if (!file.Valid()) return look.kind == TNativeEntry::Missing ? TRemoval::Missing : TRemoval::Failed;
  try {
    TSha256 hash;
    if (!HashOpenFile(file.Get(), full, maxBytes, look, hash) || !Matches(own, look, hash))
      return TRemoval::NotOwn;
  } catch (const std::exception&) {
    return TRemoval::Failed;
  }
  // The handle is the file hashed, wherever a swap of a folder on the way
  // since would lead a path: it is deleted only where it lies below the target.
  if (!LiesBelow(file.Get(), root)) return TRemoval::Failed;
  if (FileCallFails(TFileCall::Delete, full)) return TRemoval::Failed;
  if (!LiesBelow(file.Get(), root)) return TRemoval::Failed;
  return DeleteByHandle(file.Get()) ? TRemoval::Removed : TRemoval::Failed;
}

TRestore RestoreCopy(const std::string& root, const std::string& copyRel, const std::string& placeRel,
                     const RContent& content, int64_t mtime) {
  const std::vector<RContent> own{content};
  const std::string copyFull = root + copyRel;
  const std::string placeFull = root + placeRel;
  const auto placeHoldsThem = [&] {
    RFileLook look;
    THandle place(OpenEntry(Trimmed(placeFull), GENERIC_READ));
    TSha256 hash;
    try {
      return place.Valid() && LiesBelow(place.Get(), root) &&
             HashOpenFile(place.Get(), placeFull, content.size, look, hash) && Matches(own, look, hash);
    } catch (const std::exception&) {
      return false;
    }
  };
  RFileLook look;
  THeldFolders copyFolders;
  const TFolderStatus copyStatus = copyFolders.Hold(root, copyRel);
  if (copyStatus != TFolderStatus::Opened && copyStatus != TFolderStatus::Missing) return TRestore::Failed;
  THandle copy(copyStatus == TFolderStatus::Opened ? OpenForDelete(copyFull, look) : INVALID_HANDLE_VALUE);
  if (copyStatus == TFolderStatus::Missing) look.kind = TNativeEntry::Missing;
  if (!copy.Valid()) {
    if (look.kind != TNativeEntry::Missing) return TRestore::Failed;
    return placeHoldsThem() ? TRestore::AlreadyThere : TRestore::CopyMissing;
  }
  if (!LiesBelow(copy.Get(), root)) return TRestore::Failed;
  try {
    TSha256 hash;
    if (!HashOpenFile(copy.Get(), copyFull, content.size, look, hash) || !Matches(own, look, hash))
      return TRestore::CopyDamaged;
  } catch (const std::exception&) {
    return TRestore::Failed;
  }
  TFolderStatus status;
  if (!OpenFolderBelow(root, placeFull, true, nullptr, &status)) return TRestore::Failed;
  THeldFolders placeFolders;
  if (placeFolders.Hold(root, placeRel) != TFolderStatus::Opened) return TRestore::Failed;
  if (FileCallFails(TFileCall::Delete, copyFull)) return TRestore::Failed;
  if (PathLeadsThroughLink(root, placeFull)) return TRestore::Failed;
  // The time goes on before the move: an uninstall that dies right after it
  // leaves the file as it was, time and all.
  const FILETIME ft = FileTimeOf(mtime);
  SetFileTime(copy.Get(), nullptr, nullptr, &ft);
  if (!RenameOpenFile(copy.Get(), Trimmed(placeFull))) {
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) return TRestore::Failed;
    if (!placeHoldsThem()) return TRestore::PlaceTaken;
    DeleteByHandle(copy.Get());
    return TRestore::AlreadyThere;
  }
  // A folder on the way swapped for a junction between the look and the
  // move: the file goes back to where it was, and stays a copy.
  if (!LiesBelow(copy.Get(), root)) {
    RenameOpenFile(copy.Get(), Trimmed(copyFull));
    return TRestore::Failed;
  }
  return TRestore::Restored;
}

void SetFileModeNoFollow(const std::string&, uint32_t) {}

std::string CurrentRunId() {
  return TemporaryNameRunId();
}

}  // namespace record

}  // namespace ashveil
