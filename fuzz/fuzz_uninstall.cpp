// --uninstall on any record, in a small target folder with a sibling folder
// outside it and links from inside to outside: nothing outside the target is
// ever changed, and inside it nothing the record does not name goes.
//
// The scratch tree of each input (all files hold the same bytes, "x", so
// that a record naming any of them by content would match):
//   out/x.visual, out/crash/x.visual          outside the target
//   mods/vehicles/x.visual, mods/readme.txt   inside it, the player's
//   mods/vehicles/out -> ../../out            a link to the outside
//   mods/vehicles/gun.visual -> ../../out/x.visual
//   mods/Ashveil-backup/vehicles/x.visual     a copy
//   mods/Ashveil-install-record.txt           the input
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include <dirent.h>

#include "FuzzSupport.h"
#include "UErrors.h"
#include "UInstallRecord.h"

using namespace ashveil;

namespace {

// Every entry below a folder: relative path -> kind and bytes (links not followed).
void Snapshot(const std::string& dir, const std::string& rel, std::map<std::string, std::string>& out) {
  DIR* d = opendir((dir + rel).c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string r = rel + name;
    struct stat st;
    if (lstat((dir + r).c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[512];
      const ssize_t n = readlink((dir + r).c_str(), target, sizeof target);
      out[r] = "link " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISDIR(st.st_mode)) {
      out[r] = "dir";
      Snapshot(dir, r + "/", out);
    } else {
      std::string bytes;
      if (FILE* f = std::fopen((dir + r).c_str(), "rb")) {
        char buf[256];
        size_t got;
        while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, got);
        std::fclose(f);
      }
      out[r] = "file " + bytes;
    }
  }
  closedir(d);
}

void Put(const std::string& path, const std::string& bytes) {
  fuzz_support::WriteFileBytes(path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The record's path in the native form of the scratch tree.
std::string Native(const std::string& rel) {
  std::string out = rel;
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int n = 0;
  const std::string base = fuzz_support::ScratchFolder() + "u" + std::to_string(++n % 4) + "/";
  const std::string wipe = "rm -rf '" + base + "'";
  if (std::system(wipe.c_str()) != 0) std::abort();
  const std::string out = base + "out/", mods = base + "mods/";
  for (const std::string& d : {base, out, out + "crash", mods, mods + "vehicles", mods + "Ashveil-backup",
                               mods + "Ashveil-backup/vehicles"})
    mkdir(d.c_str(), 0755);
  Put(out + "x.visual", "x");
  Put(out + "crash/x.visual", "x");
  Put(mods + "vehicles/x.visual", "x");
  Put(mods + "readme.txt", "x");
  Put(mods + "Ashveil-backup/vehicles/x.visual", "x");
  if (symlink("../../out", (mods + "vehicles/out").c_str()) != 0) std::abort();
  if (symlink("../../out/x.visual", (mods + "vehicles/gun.visual").c_str()) != 0) std::abort();
  fuzz_support::WriteFileBytes(mods + kInstallRecordName, data, size);

  std::map<std::string, std::string> outBefore, inBefore;
  Snapshot(out, "", outBefore);
  Snapshot(mods, "", inBefore);
  TRecordData record;
  bool parsed = false;
  try {
    parsed = LoadInstallRecord(mods, record);
  } catch (const EInOutError&) {
  }
  try {
    UninstallRecorded(mods);
  } catch (const EInOutError&) {
    // No record, or one that cannot be written back: reported; the checks below hold all the same.
  }
  std::map<std::string, std::string> outAfter, inAfter;
  Snapshot(out, "", outAfter);
  Snapshot(mods, "", inAfter);
  // Nothing outside changed.
  FUZZ_ASSERT(outAfter == outBefore);
  // Inside, what went or changed is what the record names: its files and
  // intents, the places and copies of its backups, its folders, the record.
  std::set<std::string> named{kInstallRecordName};
  if (parsed) {
    for (const auto& f : record.files) named.insert(Native(f.second.path));
    for (const auto& i : record.intents) named.insert(Native(i.second.path));
    for (const RRecordBackup& b : record.backups) {
      named.insert(Native(b.path));
      named.insert(Native(b.backup));
    }
    for (const auto& f : record.folders) named.insert(Native(f.second));
  }
  for (const auto& e : inBefore) {
    const auto after = inAfter.find(e.first);
    if (after != inAfter.end() && after->second == e.second) continue;
    // The backup folder (emptied) and the folders on the way to a named
    // place go with what they held; links are never removed or followed.
    const bool isLink = e.second.rfind("link ", 0) == 0;
    FUZZ_ASSERT(!isLink);
    if (e.second == "dir") {
      FUZZ_ASSERT(named.count(e.first) || e.first == "Ashveil-backup" || e.first == "Ashveil-backup/vehicles");
      continue;
    }
    FUZZ_ASSERT(named.count(e.first));
  }
  // Whatever is new inside is a copy put back at a named place, or the folders on its way.
  for (const auto& e : inAfter) {
    if (inBefore.count(e.first)) continue;
    bool onTheWay = false;
    for (const std::string& p : named) onTheWay = onTheWay || p.rfind(e.first + "/", 0) == 0;
    FUZZ_ASSERT(named.count(e.first) || (e.second == "dir" && onTheWay));
  }
  return 0;
}
