// --uninstall: takes out what the record lists and puts the copies back.
#include <algorithm>
#include <exception>
#include <set>

#include "UBinaryOps.h"
#include "UErrors.h"
#include "UInstallRecord.h"
#include "record/URecordInternal.h"

namespace ashveil {

using namespace record;

namespace {

// Removes the empty folders below a native folder and the folder itself when
// it is empty then; links are never walked into.
void PruneEmptyFolders(const std::string& nativeDir) {
  if (NativeEntryKind(nativeDir) != TNativeEntry::Directory) return;
  for (const TDirEntry& e : ListNativeDirectory(nativeDir)) {
    if (!e.isDirectory || e.isLink || e.name == "." || e.name == "..") continue;
    PruneEmptyFolders(nativeDir + kNativeDelim + e.name);
  }
  RemoveNativeEmptyDirectory(nativeDir);
}

// The files below a folder of the target (relative, "\\" separators); links
// are neither walked into nor listed.
void CollectFiles(const std::string& nativeDir, const std::string& rel, std::vector<std::string>& out) {
  for (const TDirEntry& e : ListNativeDirectory(nativeDir)) {
    if (e.isLink || e.name == "." || e.name == "..") continue;
#ifndef _WIN32
    if (e.name.find('\\') != std::string::npos) continue;  // no name the record can hold
#endif
    if (e.isDirectory)
      CollectFiles(nativeDir + kNativeDelim + e.name, rel + "\\" + e.name, out);
    else
      out.push_back(rel + "\\" + e.name);
  }
}

std::vector<std::string> FilesBelow(const std::string& root, const std::string& folder) {
  std::vector<std::string> out;
  const std::string native = NativeRootOf(root) + folder;
  if (NativeEntryKind(native) == TNativeEntry::Directory) CollectFiles(native, folder, out);
  return out;
}

// The content of a plain file at `path` when its size is `size`; false when
// something else stands there (look.kind tells what).
bool ReadIfSize(const std::string& path, uint64_t size, std::string& bytes, RFileLook& look) {
  look = LookAtFile(path);
  if (look.kind != TNativeEntry::File || look.size != size) return false;
  return ReadFileNoFollow(path, size, bytes, look) && bytes.size() == size;
}

bool SameContent(const std::string& bytes, uint64_t size, const TSha256& hash) {
  return bytes.size() == size && Sha256Of(bytes.data(), bytes.size()) == hash;
}

}  // namespace

TUninstallResult UninstallRecorded(const std::string& root) {
  TUninstallResult result;
  const std::string r = IncludeTrailingBackslash(root);
  // A record this process has open for the folder is brought to disk first.
  if (InstallRecordOpen() && NativeRootOf(InstallRecordRoot()) == NativeRootOf(r)) CloseInstallRecord();
  TRecordData data;
  if (!LoadInstallRecord(r, data)) {
    result.noRecord = true;
    return result;
  }
  TRecordData keep;
  keep.otherLines = data.otherLines;
  for (const std::string& line : data.otherLines)
    result.issues.push_back({ShortenForMessage(line, 120), RUninstallIssue::DamagedLine});
  const auto issue = [&result](const std::string& rel, RUninstallIssue::TKind kind) {
    result.issues.push_back({rel, kind});
  };

  // The files the installer wrote, where they are still what it wrote.
  for (const auto& e : data.files) {
    const RRecordFile& f = e.second;
    const std::string full = r + f.path;
    if (PathLeadsThroughLink(r, r + ParentRel(f.path))) {
      keep.files.insert(e);
      issue(f.path, RUninstallIssue::NotRemoved);
      continue;
    }
    std::string bytes;
    RFileLook look;
    try {
      if (!ReadIfSize(full, f.size, bytes, look) || !SameContent(bytes, f.size, f.hash)) {
        if (look.kind != TNativeEntry::Missing) issue(f.path, RUninstallIssue::ChangedSinceInstall);
        continue;
      }
    } catch (const std::exception&) {
      keep.files.insert(e);
      issue(f.path, RUninstallIssue::NotRemoved);
      continue;
    }
    if (DeleteFileUtf8(full)) {
      ++result.removed;
    } else {
      keep.files.insert(e);
      issue(f.path, RUninstallIssue::NotRemoved);
    }
  }

  // The files it replaced, newest copy first: an older copy of the same
  // place then finds it taken and stays.
  std::vector<RRecordBackup> keptBackups;
  for (size_t i = data.backups.size(); i-- > 0;) {
    const RRecordBackup& b = data.backups[i];
    const std::string copy = r + b.backup;
    const std::string target = r + b.path;
    std::string bytes;
    RFileLook look;
    bool copyOk = false;
    if (PathLeadsThroughLink(r, copy)) {
      look.kind = TNativeEntry::Link;  // never read through: the entry stays
    } else {
      try {
        copyOk = ReadIfSize(copy, b.size, bytes, look) && SameContent(bytes, b.size, b.hash);
      } catch (const std::exception&) {
        look.kind = TNativeEntry::File;  // there but unreadable: it stays
        copyOk = false;
      }
    }
    if (!copyOk) {
      if (look.kind == TNativeEntry::Missing) {
        issue(b.path, RUninstallIssue::BackupMissing);
      } else {
        keptBackups.push_back(b);
        issue(b.path, RUninstallIssue::BackupDamaged);
      }
      continue;
    }
    bool restored = false;
    if (!PathLeadsThroughLink(r, r + ParentRel(b.path))) {
      const RFileLook there = LookAtFile(target);
      if (there.kind == TNativeEntry::Missing) {
        restored = SaveBytesToFileBelow(TBytesArray(bytes.begin(), bytes.end()), r, target);
      } else if (there.kind == TNativeEntry::File) {
        // The place holds these very bytes already (a replace that never happened).
        std::string current;
        RFileLook currentLook;
        try {
          restored = ReadIfSize(target, b.size, current, currentLook) && current == bytes;
        } catch (const std::exception&) {
          restored = false;
        }
      }
    }
    if (!restored) {
      keptBackups.push_back(b);
      issue(b.path, RUninstallIssue::BackupNotRestored);
      continue;
    }
    SetFileTimeNoFollow(target, b.mtime);
    DeleteFileUtf8(copy);
    ++result.restored;
  }
  keep.backups.assign(keptBackups.rbegin(), keptBackups.rend());

  // The folders it made, deepest first, where they are empty now.
  std::vector<std::pair<std::string, std::string>> folders(data.folders.begin(), data.folders.end());
  std::stable_sort(folders.begin(), folders.end(),
                   [](const std::pair<std::string, std::string>& a, const std::pair<std::string, std::string>& b) {
                     return Depth(a.second) > Depth(b.second);
                   });
  for (const auto& f : folders) {
    if (f.second.empty()) continue;  // the target folder itself: last, below
    const std::string full = r + f.second;
    if (PathLeadsThroughLink(r, full)) continue;
    if (NativeEntryKind(NativePath(full)) != TNativeEntry::Directory) continue;
    if (RemoveEmptyDirectory(full))
      ++result.foldersRemoved;
    else
      keep.folders.insert(f);
  }

  // Copies in the backup folder that the record does not name (a run that
  // died before it noted them) stay there; the player is told.
  std::set<std::string> named;
  for (const RRecordBackup& b : keep.backups) named.insert(TRecordData::Key(b.backup));
  for (const std::string& copy : FilesBelow(r, kBackupFolderName)) {
    if (!named.count(TRecordData::Key(copy))) issue(copy, RUninstallIssue::UnlistedCopy);
  }
  PruneEmptyFolders(NativeRootOf(r) + kBackupFolderName);

  // What is left unresolved stays in the record; folders alone do not keep it.
  if (keep.files.empty() && keep.backups.empty() && keep.otherLines.empty()) keep.folders.clear();
  else if (data.folders.count("")) keep.folders[""] = "";
  SaveInstallRecord(r, keep);
  result.recordRemoved = keep.Empty();
  if (result.recordRemoved && data.folders.count("") && RemoveEmptyDirectory(r)) ++result.foldersRemoved;
  return result;
}

}  // namespace ashveil
