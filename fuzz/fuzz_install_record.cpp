// The install record's reader on any text: what it accepts lies below the
// target folder and outside the installer's own names, its sizes within the
// bound, and what it writes back reads back the same and stays below the
// record's read bound.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "UErrors.h"
#include "UInstallRecord.h"
#include "UVUnpackPkg.h"

using namespace ashveil;

namespace {

// The containment rule every path the record acts on keeps.
bool Contained(const std::string& rel) {
  return IsRecordablePath(rel) && IsSafeItemPath(rel) && rel.find(':') == std::string::npos &&
         rel.find("..\\") != 0 && rel.find("\\..\\") == std::string::npos && rel[0] != '\\';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  TRecordData d;
  if (!d.Parse(text)) return 0;
  for (const auto& f : d.files) {
    FUZZ_ASSERT(Contained(f.second.path));
    FUZZ_ASSERT(f.first == TRecordData::Key(f.second.path));
    FUZZ_ASSERT(f.second.size <= kMaxBackupBytes);
  }
  for (const auto& i : d.intents) {
    FUZZ_ASSERT(Contained(i.second.path));
    FUZZ_ASSERT(i.second.size <= kMaxBackupBytes);
  }
  for (const RRecordBackup& b : d.backups) {
    FUZZ_ASSERT(Contained(b.path));
    FUZZ_ASSERT(IsInsideBackupFolder(b.backup) && IsSafeItemPath(b.backup));
    FUZZ_ASSERT(b.size <= kMaxBackupBytes);
  }
  for (const auto& f : d.folders) FUZZ_ASSERT(f.second.empty() || Contained(f.second));
  // Written back: the same record, and never one the next run refuses.
  std::string again;
  try {
    again = d.Text();
  } catch (const EInOutError&) {
    return 0;  // larger than the bound even without the unreadable lines: refused, not written
  }
  FUZZ_ASSERT(again.size() <= kMaxRecordBytes);
  TRecordData back;
  FUZZ_ASSERT(back.Parse(again));
  FUZZ_ASSERT(back.Text() == again);
  FUZZ_ASSERT(back.files.size() == d.files.size() && back.backups.size() == d.backups.size() &&
              back.folders.size() == d.folders.size() && back.intents.size() == d.intents.size());
  return 0;
}
