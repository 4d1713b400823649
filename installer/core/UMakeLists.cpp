#include "UMakeLists.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <thread>

#include "UBinaryOps.h"
#include "UConst.h"
#include "UErrors.h"
#include "UFileUtils.h"
#include "URunState.h"
#include "UThreads.h"
#include "UVUnpackPkg.h"

namespace ashveil {

const char* const kListsReportFile = "lists-report.txt";
const char* const kNewListSuffix = ".new";
const char* const kMadeListMarker = "# Ashveil --make-lists";
const std::array<const char*, kMadeListCount> kMadeListNames = {kCrashTanksList, kMapTanksList, kTrainsList};
const char* const kMapVehiclesFragment = "content\\MilitaryEnvironment\\";
const char* const kRailwayFolder = "content\\Railway\\";
const std::array<const char*, 7> kRollingStockWords = {"car",    "wagon",  "locomotive", "train",
                                                       "tender", "hopper", "cistern"};

bool IsRollingStock(const std::string& objectFolder) {
  const std::string folded = LowerAZ(objectFolder);
  for (const char* word : kRollingStockWords) {
    if (folded.find(word) != std::string::npos) return true;
  }
  return false;
}

namespace {

const char kCrLf[] = "\r\n";
const char kPackagesFolder[] = "res\\packages\\";
// Deep enough for any layout a client has; a bound, since the walk follows
// what the disk holds.
constexpr int kMaxPackageFolderDepth = 16;

bool IsPkgName(const std::string& name) {
  return LowerAZ(ExtractFileExt(name)) == ".pkg";
}

bool IsModelFile(const std::string& itemPath) {
  const std::string ext = LowerAZ(ExtractFileExt(itemPath));
  return ext == ".visual" || ext == ".visual_processed";
}

// Below vehicles\ lie the player tanks, which the CrashTanks list serves.
bool UnderVehicles(const std::string& itemPath) {
  static const char kVehicles[] = "vehicles\\";
  const size_t n = sizeof kVehicles - 1;
  return itemPath.size() > n && SameTextAZ(itemPath.substr(0, n), kVehicles);
}

bool StartsWithAZ(const std::string& text, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return text.size() > n && SameTextAZ(std::string_view(text).substr(0, n), prefix);
}

// The first two levels of the item's folder ("content\Railway"), without a
// trailing backslash; the whole folder when it has fewer.
std::string FirstTwoLevels(const std::string& itemPath) {
  const size_t first = itemPath.find('\\');
  if (first == std::string::npos) return std::string();
  const size_t second = itemPath.find('\\', first + 1);
  if (second == std::string::npos) return itemPath.substr(0, first);
  return itemPath.substr(0, second);
}

// Texts from the client or the file system that go into a comment line: a
// line end there would start a line of its own, which the list reader could
// take for a package.
std::string OneLine(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  }
  return out;
}

// Names in the report (packages, folders) are shown whole up to the length a
// message shows, and the column after the folders is no wider than this:
// one hostile item name of 64 KiB must not pad every line of a package to it.
constexpr size_t kReportNameChars = kMessageTextChars;
constexpr size_t kReportFolderColumn = 48;

std::string ReportName(const std::string& name) {
  return OneLine(name.size() <= kReportNameChars ? name : ShortenForMessage(name, kReportNameChars));
}

// A name read from a native folder may hold a backslash (an ordinary
// character on Linux), which a list line would read as a separator.
bool NameHoldsSeparator(const std::string& name) {
  return kNativeDelim != '\\' && name.find('\\') != std::string::npos;
}

void FindIn(const std::string& nativeDir, const std::string& listPrefix, bool prefixHoldsSeparator, int depth,
            std::vector<RPkgDirectory>& out, const std::string& clientDir) {
  for (const TDirEntry& e : ListNativeDirectory(nativeDir)) {
    if (e.name == "." || e.name == "..") continue;
    const bool separator = prefixHoldsSeparator || NameHoldsSeparator(e.name);
    if (e.isDirectory) {
      if (depth < kMaxPackageFolderDepth)
        FindIn(nativeDir + e.name + kNativeDelim, listPrefix + e.name + "\\", separator, depth + 1, out,
               clientDir);
      continue;
    }
    if (!IsPkgName(e.name)) continue;
    RPkgDirectory pkg;
    pkg.ListLine = listPrefix + e.name;
#ifdef _WIN32
    // The list reader takes only ".pkg" as written; the file system here
    // finds the file whatever the letter case of its extension.
    pkg.ListLine = pkg.ListLine.substr(0, pkg.ListLine.size() - 4) + ".pkg";
#endif
    pkg.PkgPath = clientDir + pkg.ListLine;
    pkg.Problem = separator ? "its path holds a backslash inside a name, which a package list reads as a "
                              "folder separator"
                            : PkgListLineProblem(pkg.ListLine);
    // A link is read through only when it leads to a file; a link to a
    // folder is never walked into (it may lead back up).
    if (pkg.Problem.empty() && e.isLink && !FileExists(pkg.PkgPath)) continue;
    out.push_back(std::move(pkg));
  }
}

class ThPkgDirectoryReader final : public TThread {
 public:
  ThPkgDirectoryReader(std::vector<RPkgDirectory*>& queue, std::atomic<size_t>& next,
                       std::atomic<size_t>& done, std::atomic<bool>& stop)
      : queue_(queue), next_(next), done_(done), stop_(stop) {}
  ~ThPkgDirectoryReader() override { WaitFor(); }

 protected:
  void Execute() override {
    while (!stop_.load(std::memory_order_relaxed)) {
      const size_t i = next_.fetch_add(1);
      if (i >= queue_.size()) break;
      ReadPkgDirectory(*queue_[i]);
      done_.fetch_add(1);
    }
  }

 private:
  std::vector<RPkgDirectory*>& queue_;
  std::atomic<size_t>& next_;
  std::atomic<size_t>& done_;
  std::atomic<bool>& stop_;
};

std::string Plural(uint32_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string ClientPackagesFolder(const std::string& clientDir) {
  return IncludeTrailingBackslash(clientDir) + kPackagesFolder;
}

std::string PkgListLineProblem(const std::string& listLine) {
  if (listLine.find_first_of("\r\n") != std::string::npos)
    return "its name holds a line break, which a package list cannot hold";
  if (TrimText(listLine) != listLine)
    return "its name begins or ends with a blank, which a package list drops";
  if (!IsExactPackageLine(listLine))
    return "its extension is not written \".pkg\" in lower case, which a package list requires";
  std::string bytes;
  if (!Utf8ToSystemCodePage(listLine, bytes))
    return "its name holds characters that the system's code page cannot write in a package list";
  return std::string();
}

std::vector<RPkgDirectory> FindClientPackages(const std::string& clientDir) {
  const std::string client = IncludeTrailingBackslash(clientDir);
  std::vector<RPkgDirectory> out;
  FindIn(NativePath(ClientPackagesFolder(client)), kPackagesFolder, false, 0, out, client);
  std::sort(out.begin(), out.end(), [](const RPkgDirectory& a, const RPkgDirectory& b) {
    const std::string la = LowerAZ(a.ListLine), lb = LowerAZ(b.ListLine);
    return la != lb ? la < lb : a.ListLine < b.ListLine;
  });
  return out;
}

void ReadPkgDirectory(RPkgDirectory& pkg) {
  pkg.Read = false;
  pkg.CrashTankModels = pkg.RefusedCrashTankModels = 0;
  pkg.Groups.clear();
  pkg.MapModels = 0;
  pkg.RailwayObjects.clear();
  try {
    const std::unique_ptr<IPkgArchive> archive = OpenPkgArchive(SevenZipDllPath, pkg.PkgPath);
    // The library opens a ZIP archive with a damaged central directory and
    // reads what it finds elsewhere: such a directory is no account of the
    // package, and the installer would not get on with it either.
    const std::string openErrors = archive->OpenErrors();
    if (!openErrors.empty()) throw Exception(openErrors);
    std::map<std::string, RModelFolderGroup> groups;  // by the folded folder
    std::map<std::string, RRailwayObject> objects;    // by the folded name
    const size_t railway = std::strlen(kRailwayFolder);
    const uint32_t count = archive->ItemCount();
    for (uint32_t i = 0; i < count; ++i) {
      const std::string path = archive->ItemPath(i);
      // Only model files matter, and most items are none: the folder flag,
      // a second call into the library, is asked only for those.
      if (!IsModelFile(path) || archive->IsFolder(i)) continue;
      const uint8_t folderKind = GetFolderKind(path);
      if (CrashTanksItemCondition(GetPartKind(path), folderKind)) {
        ++pkg.CrashTankModels;
        if (!IsSafeItemPath(path)) ++pkg.RefusedCrashTankModels;
      }
      if (MapItemCondition(folderKind) && !UnderVehicles(path)) {
        const std::string folder = FirstTwoLevels(path);
        RModelFolderGroup& g = groups[LowerAZ(folder)];
        if (g.Folder.empty()) g.Folder = folder;
        (folderKind == fkCrash ? g.CrashModels : g.NormalModels) += 1;
        if (StartsWithAZ(path, kMapVehiclesFragment)) {
          ++pkg.MapModels;
        } else if (StartsWithAZ(path, kRailwayFolder)) {
          // The object folder is the level right below; a model directly in
          // content\Railway\ has none.
          const size_t end = path.find('\\', railway);
          if (end != std::string::npos && end > railway) {
            const std::string name = path.substr(railway, end - railway);
            RRailwayObject& o = objects[LowerAZ(name)];
            if (o.Folder.empty()) o.Folder = name;
            ++o.Models;
          }
        }
      }
    }
    for (auto& g : groups) pkg.Groups.push_back(std::move(g.second));
    for (auto& o : objects) pkg.RailwayObjects.push_back(std::move(o.second));
    pkg.Read = true;
    pkg.Problem.clear();
  } catch (const std::bad_alloc&) {
    pkg.Problem = "Out of memory";
  } catch (const std::exception& e) {
    pkg.Problem = e.what();
    if (pkg.Problem.empty()) pkg.Problem = "Unknown error";
  } catch (...) {
    pkg.Problem = "Unknown error";
  }
  if (!pkg.Read) {
    pkg.CrashTankModels = pkg.RefusedCrashTankModels = 0;
    pkg.Groups.clear();
    pkg.MapModels = 0;
    pkg.RailwayObjects.clear();
  }
}

size_t PkgDirectoryReaders(size_t packages) {
  const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  return std::max<size_t>(1, std::min(cores, packages));
}

bool ReadPkgDirectories(std::vector<RPkgDirectory>& pkgs, size_t threads,
                        const std::function<bool(size_t done)>& wait) {
  std::vector<RPkgDirectory*> queue;
  for (RPkgDirectory& p : pkgs) {
    if (p.Problem.empty()) queue.push_back(&p);
  }
  std::atomic<size_t> next{0}, done{0};
  std::atomic<bool> stop{false};
  // Declared after the shared state: the readers end (their destructors
  // wait) before it goes.
  std::vector<std::unique_ptr<ThPkgDirectoryReader>> readers;
  struct StopOnExit {
    std::atomic<bool>& stop;
    ~StopOnExit() { stop.store(true); }
  } stopOnExit{stop};
  threads = std::max<size_t>(1, std::min(threads, queue.size()));
  for (size_t i = 0; i < threads && !queue.empty(); ++i) {
    std::unique_ptr<ThPkgDirectoryReader> r(new ThPkgDirectoryReader(queue, next, done, stop));
    try {
      r->Start();
    } catch (...) {
      // Fewer threads read as well, only slower; none cannot.
      if (readers.empty()) throw;
      break;
    }
    readers.push_back(std::move(r));
  }
  bool stopped = false;
  for (;;) {
    const uint64_t events = ThreadEventCount();
    bool running = false;
    for (const auto& r : readers) running = running || !r->Finished();
    if (!running) break;
    // After a stop too: the caller keeps its window served while the
    // readers finish their current package.
    if (!wait(done.load()) && !stopped) {
      stopped = true;
      stop.store(true);
    }
    WaitForThreadEvent(events, std::chrono::milliseconds(100));
  }
  readers.clear();
  if (stopped) return false;
  return wait(done.load());
}

std::string ListsTimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm t = {};
#ifdef _WIN32
  gmtime_s(&t, &now);
#else
  gmtime_r(&now, &t);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &t);
  return text;
}

namespace {
const char kClientOfUnknownVersion[] = "of unknown version";

std::string HeaderLines(const RListsHeader& h, const char* what) {
  std::string t = std::string(kMadeListMarker) + " " + what + kCrLf;
  t += "# program " + OneLine(h.ProgramVersion) + ", client " +
       (h.ClientVersion.empty() ? std::string(kClientOfUnknownVersion) : OneLine(h.ClientVersion)) + ", " +
       OneLine(h.Made) + kCrLf;
  t += "# client folder " + OneLine(NativePath(h.ClientDir)) + kCrLf;
  t += std::string("# made from this client; run --make-lists again after a game update") + kCrLf;
  return t;
}

size_t CountIf(const std::vector<RPkgDirectory>& pkgs, bool (*pred)(const RPkgDirectory&)) {
  return static_cast<size_t>(std::count_if(pkgs.begin(), pkgs.end(), pred));
}
bool Unreadable(const RPkgDirectory& p) {
  return !p.Read;
}

// The rolling-stock folders of a package that a list line can hold.
std::vector<const RRailwayObject*> TrainObjects(const RPkgDirectory& p) {
  std::vector<const RRailwayObject*> out;
  for (const RRailwayObject& o : p.RailwayObjects) {
    if (IsRollingStock(o.Folder) && FragmentLineProblem(RailwayFragment(o.Folder)).empty()) out.push_back(&o);
  }
  return out;
}

const char* ListWhat(TMadeList list) {
  switch (list) {
    case mlCrashTanks:
      return "every package that holds models of destroyed tanks";
    case mlMapTanks:
      return "every package that holds map vehicles (models in normal or crash folders below "
             "content\\MilitaryEnvironment\\)";
    case mlTrains:
      break;
  }
  return "every package that holds rolling stock (models in normal or crash folders below content\\Railway\\ "
         "whose object folder names a kind of rolling stock)";
}
}  // namespace

std::string RollingStockWordsText() {
  std::string t;
  for (size_t i = 0; i < kRollingStockWords.size(); ++i) {
    if (i > 0) t += i + 1 == kRollingStockWords.size() ? " or " : ", ";
    t += kRollingStockWords[i];
  }
  return t;
}

std::string FragmentLineProblem(const std::string& fragment) {
  if (fragment.find_first_of("\r\n") != std::string::npos)
    return "its name holds a line break, which a package list cannot hold";
  if (TrimText(fragment) != fragment) return "it begins or ends with a blank, which a package list drops";
  if (fragment.empty() || fragment[0] == '#') return "a package list would read it as a comment";
  if (IsExactPackageLine(fragment)) return "a package list would read it as a package";
  std::string bytes;
  if (!Utf8ToSystemCodePage(fragment, bytes))
    return "its name holds characters that the system's code page cannot write in a package list";
  return std::string();
}

std::string RailwayFragment(const std::string& objectFolder) {
  return std::string(kRailwayFolder) + objectFolder + "\\";
}

bool ListTakesPackage(TMadeList list, const RPkgDirectory& pkg) {
  if (!pkg.Read) return false;
  switch (list) {
    case mlCrashTanks:
      return pkg.CrashTankModels > 0;
    case mlMapTanks:
      return pkg.MapModels > 0;
    case mlTrains:
      break;
  }
  return !TrainObjects(pkg).empty();
}

size_t ListedPackages(TMadeList list, const std::vector<RPkgDirectory>& pkgs) {
  return static_cast<size_t>(
      std::count_if(pkgs.begin(), pkgs.end(), [list](const RPkgDirectory& p) { return ListTakesPackage(list, p); }));
}

std::string MadeListText(TMadeList list, const RListsHeader& header, const std::vector<RPkgDirectory>& pkgs) {
  std::string t = HeaderLines(header, kMadeListNames[list]);
  t += std::string("# ") + ListWhat(list) + ": " + std::to_string(ListedPackages(list, pkgs)) + " of " +
       std::to_string(pkgs.size());
  const size_t unreadable = CountIf(pkgs, Unreadable);
  if (unreadable > 0) t += " (" + std::to_string(unreadable) + " not read: see " + kListsReportFile + ")";
  t += kCrLf;
  if (list == mlTrains) t += "# rolling stock: object folders whose names hold " + RollingStockWordsText() + kCrLf;
  for (const RPkgDirectory& p : pkgs) {
    if (!ListTakesPackage(list, p)) continue;
    t += p.ListLine + kCrLf;
    if (list == mlMapTanks) t += std::string(" ") + kMapVehiclesFragment + kCrLf;
    if (list == mlTrains) {
      for (const RRailwayObject* o : TrainObjects(p)) t += " " + RailwayFragment(o->Folder) + kCrLf;
    }
  }
  return t;
}

std::string CrashTanksListText(const RListsHeader& header, const std::vector<RPkgDirectory>& pkgs) {
  return MadeListText(mlCrashTanks, header, pkgs);
}

std::string ListsReportText(const RListsHeader& header, const std::vector<RPkgDirectory>& pkgs,
                            const std::string& listName) {
  return ListsReportText(header, pkgs, {listName, kMapTanksList, kTrainsList});
}

std::string ListsReportText(const RListsHeader& header, const std::vector<RPkgDirectory>& pkgs,
                            const std::array<std::string, kMadeListCount>& listNames) {
  const std::string of = " of " + std::to_string(pkgs.size());
  std::string t = HeaderLines(header, kListsReportFile);
  t += kCrLf;
  t += listNames[mlCrashTanks] + ": " + std::to_string(ListedPackages(mlCrashTanks, pkgs)) + of +
       " packages hold models of destroyed tanks" + kCrLf;
  for (const RPkgDirectory& p : pkgs) {
    if (!ListTakesPackage(mlCrashTanks, p)) continue;
    t += "  " + ReportName(p.ListLine) + "  " + Plural(p.CrashTankModels, "model file", "model files");
    if (p.RefusedCrashTankModels > 0)
      t += " (" + std::to_string(p.RefusedCrashTankModels) +
           " with a path that leaves the target folder: the installer refuses the package there)";
    t += kCrLf;
  }

  t += kCrLf;
  t += listNames[mlMapTanks] + ": " + std::to_string(ListedPackages(mlMapTanks, pkgs)) + of +
       " packages hold map vehicles below " + kMapVehiclesFragment + kCrLf;
  for (const RPkgDirectory& p : pkgs) {
    if (ListTakesPackage(mlMapTanks, p))
      t += "  " + ReportName(p.ListLine) + "  " + Plural(p.MapModels, "model file", "model files") + kCrLf;
  }

  t += kCrLf;
  t += listNames[mlTrains] + ": " + std::to_string(ListedPackages(mlTrains, pkgs)) + of +
       " packages hold rolling stock below " + kRailwayFolder + " (object folders whose names hold " +
       RollingStockWordsText() + ")" + kCrLf;
  std::string leftOut;
  for (const RPkgDirectory& p : pkgs) {
    if (!p.Read || p.RailwayObjects.empty()) continue;
    std::string taken, left;
    for (const RRailwayObject& o : p.RailwayObjects) {
      const std::string fragment = RailwayFragment(o.Folder);
      const std::string models = Plural(o.Models, "model file", "model files");
      if (!IsRollingStock(o.Folder)) {
        left += "    " + ReportName(fragment) + "  " + models + kCrLf;
      } else if (const std::string problem = FragmentLineProblem(fragment); !problem.empty()) {
        left += "    " + ReportName(fragment) + "  " + models + " (" + problem + ")" + kCrLf;
      } else {
        taken += "    " + ReportName(fragment) + "  " + models + kCrLf;
      }
    }
    if (!taken.empty()) t += "  " + ReportName(p.ListLine) + kCrLf + taken;
    if (!left.empty()) leftOut += "  " + ReportName(p.ListLine) + kCrLf + left;
  }
  t += kCrLf;
  t += "Railway folders left out of " + listNames[mlTrains] +
       " (no kind of rolling stock in their names); to take one, add it below its package, indented by one "
       "blank, and remove the list's first line so that the program keeps the list as it is" +
       kCrLf;
  t += leftOut.empty() ? std::string("  (none)") + kCrLf : leftOut;

  t += kCrLf;
  t += std::string("Model folders outside vehicles\\") + kCrLf;
  t += std::string("Folders outside vehicles\\ that hold normal or crash model folders, per package and by") +
       kCrLf;
  t += std::string("their first two levels, with the number of model files (.visual, .visual_processed)") +
       kCrLf;
  t += std::string("in them. A list names a package on a line of its own and, below it, indented by") + kCrLf;
  t += std::string("one blank, the parts of item paths to take (for example a folder from here).") + kCrLf;
  bool any = false;
  for (const RPkgDirectory& p : pkgs) {
    if (!p.Read || p.Groups.empty()) continue;
    any = true;
    size_t width = 0;
    for (const RModelFolderGroup& g : p.Groups) width = std::max(width, std::min(g.Folder.size(), kReportFolderColumn));
    t += kCrLf + ReportName(p.ListLine) + kCrLf;
    for (const RModelFolderGroup& g : p.Groups) {
      const std::string folder = ReportName(g.Folder);
      t += "  " + folder + std::string(width - std::min(width, folder.size()) + 2, ' ') +
           Plural(g.NormalModels + g.CrashModels, "model file", "model files") + " (" +
           std::to_string(g.NormalModels) + " normal, " + std::to_string(g.CrashModels) + " crash)" + kCrLf;
    }
  }
  if (!any) t += std::string(kCrLf) + "  (none)" + kCrLf;

  t += kCrLf;
  t += std::string("Packages that could not be read") + kCrLf;
  if (pkgs.empty())
    t += "  no .pkg package found in " + OneLine(NativePath(ClientPackagesFolder(header.ClientDir))) + kCrLf;
  bool unreadable = false;
  for (const RPkgDirectory& p : pkgs) {
    if (p.Read) continue;
    unreadable = true;
    t += "  " + ReportName(p.ListLine) + ": " + OneLine(ShortenForMessage(p.Problem, 2 * kMessageTextChars)) +
         kCrLf;
  }
  if (!unreadable && !pkgs.empty()) t += std::string("  (none)") + kCrLf;
  return t;
}

bool IsMadeList(const std::string& content) {
  return content.compare(0, std::string(kMadeListMarker).size(), kMadeListMarker) == 0;
}

bool Utf8ToSystemCodePage(const std::string& text, std::string& out) {
#ifdef _WIN32
  out.clear();
  if (text.empty()) return true;
  // A system whose code page is UTF-8 takes the text as it is (and the
  // conversion below refuses its flags for that code page).
  if (GetACP() == CP_UTF8) {
    out = text;
    return true;
  }
  const std::wstring wide = Utf8ToWide(text);
  BOOL usedDefault = FALSE;
  const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                                    nullptr, 0, nullptr, &usedDefault);
  if (n <= 0) return false;
  out.resize(static_cast<size_t>(n));
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()), &out[0], n,
                      nullptr, &usedDefault);
  // The list reader takes the bytes back with the same code page: only a
  // text that comes back unchanged names the same package.
  return !usedDefault && SystemCodePageToUtf8(out) == text;
#else
  // The native program takes the locale's encoding as UTF-8, as it reads.
  out = text;
  return true;
#endif
}


namespace {
// The lines of a text, without their line ends.
std::vector<std::string> FirstLines(const std::string& text, size_t count) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (out.size() < count && pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end;
    if (pos < text.size()) pos += (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;
  }
  return out;
}

// A text as it comes back from a header line: one line, through the code page.
std::string AsWritten(const std::string& text) {
  std::string bytes;
  Utf8ToSystemCodePage(OneLine(text), bytes);
  return SystemCodePageToUtf8(bytes);
}
}  // namespace

std::string ReadMadeListStart(const std::string& path) {
  TRegularFile file = OpenRegularFileForReading(path);
  std::string out(kMadeListHeaderBytes, '\0');
  size_t have = 0;
  while (have < out.size()) {
    size_t got = 0;
    std::string error;
    if (!file.Read(&out[have], out.size() - have, got, &error)) throw EInOutError(error);
    if (got == 0) break;
    have += got;
  }
  out.resize(have);
  return out;
}

bool ReadMadeListHeader(const std::string& content, RListsHeader& header) {
  header = RListsHeader();
  if (!IsMadeList(content)) return false;
  const std::vector<std::string> lines = FirstLines(SystemCodePageToUtf8(content.substr(0, kMadeListHeaderBytes)), 3);
  static const char kProgram[] = "# program ", kClient[] = ", client ", kFolder[] = "# client folder ";
  if (lines.size() >= 2 && lines[1].rfind(kProgram, 0) == 0) {
    const std::string& l = lines[1];
    const size_t client = l.find(kClient);
    const size_t made = l.rfind(", ");
    if (client != std::string::npos && made != std::string::npos && made >= client + sizeof kClient - 1) {
      header.ProgramVersion = l.substr(sizeof kProgram - 1, client - (sizeof kProgram - 1));
      header.ClientVersion = l.substr(client + sizeof kClient - 1, made - client - (sizeof kClient - 1));
      if (header.ClientVersion == kClientOfUnknownVersion) header.ClientVersion.clear();
      header.Made = l.substr(made + 2);
    }
  }
  if (lines.size() >= 3 && lines[2].rfind(kFolder, 0) == 0) header.ClientDir = lines[2].substr(sizeof kFolder - 1);
  return true;
}

bool HeaderFitsClient(const RListsHeader& header, const std::string& clientDir, const std::string& clientVersion) {
  const std::string folder = AsWritten(NativePath(clientDir));
  if (header.ClientDir.empty() || header.ProgramVersion.empty()) return false;
#ifdef _WIN32
  if (!SameTextAZ(header.ClientDir, folder)) return false;
#else
  if (header.ClientDir != folder) return false;
#endif
  return header.ClientVersion == AsWritten(clientVersion);
}

RListFiles PlanListFiles(const std::string& folder) {
  RListFiles f;
  f.Folder = IncludeTrailingBackslash(folder);
  f.ReportPath = f.Folder + kListsReportFile;
  for (size_t i = 0; i < kMadeListCount; ++i) {
    const std::string list = f.Folder + kMadeListNames[i];
    RListFile& l = f.Lists[i];
    l.Path = list;
    // Only the first line tells, and only as far as the marker: a huge file
    // there is not read whole. Anything but a regular file (a folder, a FIFO
    // that would never answer) is kept, as is what cannot be read: neither
    // can be told from a hand-written list.
    bool keep = false;
    TRegularFile file;
    if (file.Open(list, TOpenFor::Read, false)) {
      try {
        keep = !IsMadeList(ReadFirstLine(file, std::strlen(kMadeListMarker)));
      } catch (const std::exception&) {
        keep = true;
      }
    } else {
      keep = file.Status() != TRegularStatus::Missing;
    }
    if (keep) {
      l.KeptPath = list;
      l.Path = list + kNewListSuffix;
    }
  }
  return f;
}

void WriteListFiles(const RListFiles& files, const std::array<std::string, kMadeListCount>& listTexts,
                    const std::string& reportText) {
  const auto write = [&files](const std::string& path, const std::string& bytes) {
    try {
      ReplaceFileWithBytes(path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    } catch (const std::exception& e) {
      throw EInOutError("The package lists cannot be written in the folder " + PathForMessage(files.Folder) +
                        ": " + e.what());
    }
  };
  for (size_t i = 0; i < kMadeListCount; ++i) {
    if (!files.Lists[i].Write) continue;
    std::string listBytes;
    // A character the code page lacks can only be in a comment: package and
    // file lines that it could not write were left out as problems.
    Utf8ToSystemCodePage(listTexts[i], listBytes);
    write(files.Lists[i].Path, listBytes);
  }
  write(files.ReportPath, reportText);
}

namespace {
// FNV-1a: a short, stable name for a client folder's set of lists.
uint64_t Fnv1a64(const std::string& text) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}
}  // namespace

std::string UserListsRootOverride;

std::string UserListsFolder(const std::string& clientDir) {
  const std::string root = UserListsRootOverride.empty() ? UserListsRoot() : UserListsRootOverride;
  if (root.empty() || clientDir.empty()) return std::string();
  const std::string dir = IncludeTrailingBackslash(clientDir);
#ifdef _WIN32
  const std::string hashed = LowerAZ(dir);  // one folder whatever letter case the path was given in
#else
  const std::string& hashed = dir;
#endif
  // The client folder's own name, in letters a file name can hold anywhere.
  std::string name = ExtractFileName(dir.substr(0, dir.size() - 1));
  std::string safe;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || c == '.';
    if (safe.size() < 40) safe += plain ? c : '_';
  }
  while (!safe.empty() && safe.back() == '.') safe.pop_back();
  if (safe.empty()) safe = "client";
  static const char kHex[] = "0123456789abcdef";
  std::string hash;
  for (uint64_t h = Fnv1a64(hashed), i = 0; i < 16; ++i, h >>= 4) hash += kHex[h & 15];
  return root + safe + "-" + hash + kNativeDelim;
}

}  // namespace ashveil
