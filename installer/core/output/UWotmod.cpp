#include "UWotmod.h"

#include <zip.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "SevenZip.h"
#include "UErrors.h"
#include "UInstallRecord.h"
#include "UWotmodFile.h"

namespace ashveil {

namespace {
// The sizes the ZIP format gives each entry without ZIP64: a local header
// and a central directory header, both with the name; the end record.
constexpr uint64_t kLocalHeader = 30, kCentralHeader = 46, kEndRecord = 22;

uint64_t EntryCost(size_t nameSize, uint64_t dataSize) {
  return kLocalHeader + kCentralHeader + 2 * static_cast<uint64_t>(nameSize) + dataSize;
}

std::string FoldKey(const std::string& name) {
  std::string key = name;
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

void AppendEscaped(std::string& out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

}  // namespace

// minizip writes through this: the FILE the package's temporary was opened
// as (new, never through a link) behind a buffer. minizip goes back to every
// entry's local header once the entry is written (its CRC and sizes); those
// steps back fall inside the buffer, which is written out only between
// entries, so the file sees large sequential writes instead of a seek and
// a write or two for each of tens of thousands of entries. The bytes are
// hashed as they go out, for the install record; a step back before what
// went out already (an entry larger than the buffer) leaves the hash to be
// read back from the file.
class TWotmodOutput::TZipStream {
 public:
  static constexpr size_t kFlushAt = 4u * 1024 * 1024;   // written out between entries past this
  static constexpr size_t kHoldAtMost = 16u * 1024 * 1024;  // written out within an entry past this

  explicit TZipStream(std::FILE* file) : file_(file) { buffer_.reserve(kFlushAt + 64 * 1024); }
  ~TZipStream() {
    if (file_) std::fclose(file_);
  }

  void Fill(zlib_filefunc64_def& io) {
    io = zlib_filefunc64_def{};
    io.zopen64_file = [](voidpf opaque, const void*, int) -> voidpf { return opaque; };
    io.zread_file = [](voidpf, voidpf, void*, uLong) -> uLong { return 0; };  // never read: created new
    io.zwrite_file = [](voidpf, voidpf s, const void* buf, uLong size) -> uLong {
      return static_cast<TZipStream*>(s)->Write(buf, size) ? size : 0;
    };
    io.ztell64_file = [](voidpf, voidpf s) -> ZPOS64_T { return static_cast<TZipStream*>(s)->pos_; };
    io.zseek64_file = [](voidpf, voidpf s, ZPOS64_T offset, int origin) -> long {
      return static_cast<TZipStream*>(s)->Seek(offset, origin) ? 0 : -1;
    };
    io.zclose_file = [](voidpf, voidpf s) -> int { return static_cast<TZipStream*>(s)->Close() ? 0 : EOF; };
    io.zerror_file = [](voidpf, voidpf s) -> int { return static_cast<TZipStream*>(s)->failed_ ? 1 : 0; };
    io.opaque = this;
  }

  // Between entries: what is held goes out once it is large.
  void EntryDone() {
    if (buffer_.size() >= kFlushAt && pos_ == base_ + buffer_.size()) Flush();
  }
  bool HashKnown() const { return hashed_; }
  TSha256 Hash() { return hash_.Finish(); }
  uint64_t Size() const { return end_; }

 private:
  bool Write(const void* data, uLong size) {
    if (failed_) return false;
    if (pos_ < base_ || pos_ > base_ + buffer_.size()) {
      if (!Flush()) return false;
      base_ = pos_;
    }
    const size_t at = static_cast<size_t>(pos_ - base_);
    if (buffer_.size() < at + size) buffer_.resize(at + size);
    std::memcpy(buffer_.data() + at, data, size);
    pos_ += size;
    if (pos_ > end_) end_ = pos_;
    if (buffer_.size() >= kHoldAtMost && pos_ == base_ + buffer_.size()) return Flush();
    return true;
  }
  bool Seek(ZPOS64_T offset, int origin) {
    switch (origin) {
      case ZLIB_FILEFUNC_SEEK_SET: pos_ = offset; return true;
      case ZLIB_FILEFUNC_SEEK_CUR: pos_ += offset; return true;
      case ZLIB_FILEFUNC_SEEK_END: pos_ = end_ + offset; return true;
      default: return false;
    }
  }
  bool Flush() {
    if (failed_) return false;
    if (buffer_.empty()) {
      base_ = pos_;
      return true;
    }
    // Bytes that went out before are written again: the hash is left to the file.
    if (base_ != written_) hashed_ = false;
    if (hashed_) hash_.Update(buffer_.data(), buffer_.size());
    if (base_ != fileAt_ && std::fseek(file_, static_cast<long>(base_), SEEK_SET) != 0) failed_ = true;
    if (!failed_ && std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) failed_ = true;
    fileAt_ = base_ + buffer_.size();
    if (fileAt_ > written_) written_ = fileAt_;
    buffer_.clear();
    base_ = pos_;
    return !failed_;
  }
  bool Close() {
    const bool flushed = Flush();
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    return flushed && closed;
  }

  std::FILE* file_;
  std::vector<uint8_t> buffer_;  // the file's bytes from base_ on, not yet written out
  uint64_t base_ = 0, pos_ = 0, end_ = 0;
  uint64_t fileAt_ = 0;   // where the FILE stands
  uint64_t written_ = 0;  // the bytes written out so far end here
  bool failed_ = false;
  bool hashed_ = true;    // hash_ has had every byte up to written_, each once
  TSha256Hasher hash_;
};

std::string WotmodPackageId(const std::string& id, int n) {
  return n <= 1 ? id : id + "." + std::to_string(n);
}

std::string WotmodFileName(const std::string& id, const std::string& version) {
  return id + "_" + version + ".wotmod";
}

std::string WotmodMetaXml(const std::string& id, const std::string& version, const std::string& name,
                          const std::string& description) {
  std::string out = "<root>\r\n  <id>";
  AppendEscaped(out, id);
  out += "</id>\r\n  <version>";
  AppendEscaped(out, version);
  out += "</version>\r\n  <name>";
  AppendEscaped(out, name);
  out += "</name>\r\n  <description>";
  AppendEscaped(out, description);
  out += "</description>\r\n</root>\r\n";
  return out;
}

namespace {
bool IsOwnPackageName(const std::string& name, const std::string& id) {
  const std::string folded = FoldKey(name), foldedId = FoldKey(id);
  if (folded.compare(0, foldedId.size(), foldedId) != 0) return false;
  size_t p = foldedId.size();
  if (p < folded.size() && folded[p] == '.') {  // a further package: .N
    size_t digits = ++p;
    while (p < folded.size() && folded[p] >= '0' && folded[p] <= '9') ++p;
    if (p == digits) return false;
  }
  if (p >= folded.size() || folded[p] != '_') return false;
  const size_t ext = folded.find(".wotmod", p);
  if (ext == std::string::npos) return false;
  const std::string rest = folded.substr(ext + 7);
  // The package itself, or a temporary of one: ".<pid>-<n>.tmp".
  return rest.empty() || (rest.size() > 5 && rest[0] == '.' && rest.compare(rest.size() - 4, 4, ".tmp") == 0);
}
}  // namespace

std::vector<std::string> WotmodPackageFiles(const std::string& libraryPath, const std::string& path) {
  TSevenZipInArchive archive(SharedSevenZipLibrary(libraryPath));
  archive.OpenFile(path);
  std::vector<std::string> files;
  const uint32_t count = archive.ItemCount();
  for (uint32_t i = 0; i < count; ++i) {
    if (archive.IsFolder(i)) continue;
    std::string name = archive.ItemPath(i);
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    files.push_back(FoldKey(name));
  }
  return files;
}

std::vector<std::string> OwnPackagesIn(const std::string& folder, const std::string& id) {
  std::vector<std::string> names;
  const TOpenFolder dir = TOpenFolder::Open(folder, true);
  if (!dir.Valid()) return names;
  std::vector<TDirEntry> entries;
  dir.List(entries);
  for (const TDirEntry& e : entries) {
    if (!e.isDirectory && !e.isLink && IsOwnPackageName(e.name, id)) names.push_back(e.name);
  }
  return names;
}

void RemoveOwnPackages(const std::string& folder, const std::string& id, const std::vector<std::string>& keep,
                       std::vector<std::string>& removed, std::vector<std::string>& failed) {
  const TOpenFolder dir = TOpenFolder::Open(folder, true);
  if (!dir.Valid()) return;
  for (const std::string& name : OwnPackagesIn(folder, id)) {
    bool kept = false;
    for (const std::string& k : keep) kept = kept || SameTextAZ(k, name);
    if (kept) continue;
    if (dir.RemoveFile(name)) {
      removed.push_back(name);
      InstallRecordPackageRemoved(folder + name);
    } else {
      failed.push_back(name);
    }
  }
  // What runs that died named in the folder and is gone now (the dead
  // run's temporaries just removed, packages it removed itself) leaves the
  // record as well.
  InstallRecordForgetMissingPackages(folder);
}

struct TWotmodOutput::TPackage {
  zipFile zip = nullptr;
  TPackageFile file;
  std::unique_ptr<TZipStream> stream;
  uint32_t entries = 0;
  uint64_t bytes = kEndRecord;
  std::set<std::string> folders;  // folder entries written, folded
  tm_zip date{};
};

TWotmodOutput::TWotmodOutput(RWotmodSettings settings) : settings_(std::move(settings)) {
  TFolderStatus status;
  folder_ = MakePackageFolder(settings_.root, settings_.folder, &status);
  if (!folder_)
    throw EInOutError("Cannot make the folder \"" + PathForMessage(settings_.folder) + "\" for the package" +
                      (status == TFolderStatus::Link ? ": a link stands on the way." : "."));
  try {
    OpenPackage();
  } catch (...) {
    DropCurrent();  // no destructor runs for an object not made
    RemoveTemporaries();
    throw;
  }
  writer_ = std::thread([this] { WriterLoop(); });
}

TWotmodOutput::~TWotmodOutput() {
  try {
    Abort();
  } catch (...) {
  }
}

bool TWotmodOutput::Enqueue(std::string name, const uint8_t* data, size_t size) {
  const size_t cost = size + name.size();
  std::unique_lock<std::mutex> lock(lock_);
  // What is queued and what the writer still holds of its batch count
  // together; one larger file is taken when nothing is held.
  notFull_.wait(lock, [this, cost] {
    return abort_ || !error_.empty() || queuedBytes_ == 0 || queuedBytes_ + cost <= settings_.queueBytes;
  });
  // A run given up takes what its left-over workers still bring and drops it.
  if (abort_ || done_) return true;
  if (!error_.empty()) return false;
  queuedBytes_ += cost;
  lock.unlock();
  // The copy is made outside the lock, its room taken before.
  TItem item{std::move(name), std::vector<uint8_t>(data, data + size)};
  lock.lock();
  if (abort_ || done_) return true;
  queue_.push_back(std::move(item));
  const bool wasEmpty = queue_.size() == 1;
  lock.unlock();
  if (wasEmpty) notEmpty_.notify_one();
  return true;
}

namespace {
// "res/" and the path below the root with forward slashes; empty when the
// path does not lie below it.
std::string EntryName(const std::string& root, const std::string& path) {
  if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0) return std::string();
  std::string name = "res/";
  for (size_t i = root.size(); i < path.size(); ++i) name += path[i] == '\\' ? '/' : path[i];
  return name;
}
}  // namespace

bool TWotmodOutput::SaveModelFile(const uint8_t* data, size_t size, const TSha256&, const std::string& root,
                                  const std::string& path, TFolderCache*, const TAnnouncedSaves*, size_t) {
  std::string name = EntryName(root, path);
  if (name.empty()) return false;
  return Enqueue(std::move(name), data, size);
}

void TWotmodOutput::SaveTexture(const uint8_t* data, size_t size, const std::string& root,
                                const std::string& path) {
  std::string name = EntryName(root, path);
  if (name.empty()) throw EInOutError("The texture \"" + PathForMessage(path) + "\" lies outside the target.");
  std::lock_guard<std::mutex> lock(lock_);
  if (!error_.empty()) throw EInOutError(error_);
  // Kept until the package is finished: a texture saved again (the wizard's
  // colour page passed twice) replaces the earlier one, as in the loose form.
  const std::string key = FoldKey(name);
  for (TItem& t : textures_) {
    if (FoldKey(t.name) == key) {
      t.data.assign(data, data + size);
      return;
    }
  }
  textures_.push_back(TItem{std::move(name), std::vector<uint8_t>(data, data + size)});
}

void TWotmodOutput::Fail(const std::string& reason) {
  std::lock_guard<std::mutex> lock(lock_);
  if (error_.empty()) error_ = reason;
  notFull_.notify_all();
}

void TWotmodOutput::WriterLoop() {
  // The writer takes what is queued at once and gives the room back as it
  // writes, a MiB at a time: one lock for many entries, not one each.
  constexpr size_t kReleaseEvery = 1u << 20;
  std::deque<TItem> batch;
  for (;;) {
    bool failed;
    {
      std::unique_lock<std::mutex> lock(lock_);
      notEmpty_.wait(lock, [this] { return abort_ || closing_ || !queue_.empty(); });
      if (abort_) return;
      if (queue_.empty()) break;  // closing, all written
      batch.swap(queue_);
      failed = !error_.empty();
    }
    size_t done = 0;
    const auto release = [this, &done] {
      std::lock_guard<std::mutex> lock(lock_);
      queuedBytes_ -= done;
      done = 0;
      notFull_.notify_all();
    };
    for (TItem& item : batch) {
      if (!failed) {  // after a failure the queue is drained, not written
        try {
          WriteItem(item);
        } catch (const std::exception& e) {
          Fail(e.what());
          failed = true;
        }
      }
      done += item.data.size() + item.name.size();
      std::vector<uint8_t>().swap(item.data);
      if (done >= kReleaseEvery) release();
    }
    batch.clear();
    release();
  }
  bool failed;
  {
    std::lock_guard<std::mutex> lock(lock_);
    failed = !error_.empty();
  }
  if (!failed) {
    try {
      ClosePackage();
    } catch (const std::exception& e) {
      Fail(e.what());
    }
  }
}

namespace {
void AddEntry(zipFile zip, const std::string& name, const uint8_t* data, size_t size, bool folder,
              const tm_zip& date, const std::string& path) {
  zip_fileinfo info{};
  info.tmz_date = date;
  info.external_fa = folder ? 0x10 : 0;  // the MS-DOS folder attribute
  int rc = zipOpenNewFileInZip3_64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0 /* stored */, 0,
                                   0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 0 /* no ZIP64 */);
  if (rc == ZIP_OK && size > 0) rc = zipWriteInFileInZip(zip, data, static_cast<unsigned>(size));
  const int closed = zipCloseFileInZip(zip);
  if (rc == ZIP_OK) rc = closed;
  if (rc != ZIP_OK)
    throw EInOutError("Cannot write \"" + name + "\" into the package \"" + PathForMessage(path) + "\" (" +
                      std::to_string(rc) + ").");
}
}  // namespace

void TWotmodOutput::WriteItem(TItem& item) {
  const std::string key = FoldKey(item.name);
  if (written_.count(key)) {
    std::lock_guard<std::mutex> lock(lock_);
    ++duplicates_;
    return;
  }
  // The folders of the entry that this package has no entry of yet.
  const auto missingFolders = [this, &key] {
    std::vector<size_t> ends;
    for (size_t p = key.find('/'); p != std::string::npos; p = key.find('/', p + 1)) {
      if (!current_->folders.count(key.substr(0, p + 1))) ends.push_back(p + 1);
    }
    return ends;
  };
  const auto costOf = [&item](const std::vector<size_t>& folders) {
    uint64_t cost = EntryCost(item.name.size(), item.data.size());
    for (size_t end : folders) cost += EntryCost(end, 0);
    return cost;
  };
  std::vector<size_t> folders = missingFolders();
  uint64_t cost = costOf(folders);
  if (current_->entries + folders.size() + 1 > settings_.maxEntries ||
      current_->bytes + cost > settings_.maxBytes) {
    ClosePackage();
    OpenPackage();
    folders = missingFolders();
    cost = costOf(folders);
    if (current_->entries + folders.size() + 1 > settings_.maxEntries ||
        current_->bytes + cost > settings_.maxBytes)
      throw EInOutError("\"" + item.name + "\" does not fit into a package.");
  }
  RWotmodPackage& package = packages_.back();
  for (size_t end : folders) {
    AddEntry(current_->zip, item.name.substr(0, end), nullptr, 0, true, current_->date, package.path);
    current_->folders.insert(key.substr(0, end));
  }
  AddEntry(current_->zip, item.name, item.data.data(), item.data.size(), false, current_->date, package.path);
  current_->stream->EntryDone();
  current_->entries += static_cast<uint32_t>(folders.size()) + 1;
  current_->bytes += cost;
  package.entries = current_->entries;
  ++package.files;
  written_.insert(key);
}

void TWotmodOutput::OpenPackage() {
  const int n = static_cast<int>(packages_.size()) + 1;
  RWotmodPackage package;
  package.id = WotmodPackageId(settings_.id, n);
  package.path = settings_.folder + WotmodFileName(package.id, settings_.version);
  std::unique_ptr<TPackage> p(new TPackage);
  // The install record names the package before its temporary exists: a run
  // that dies from here on leaves nothing the record does not lead to.
  RRecordPackageIntent intent;
  intent.path = package.path;
  InstallRecordPackageIntents({intent});
  std::string tempName;
  p->file = CreatePackageTemporary(*folder_, WotmodFileName(package.id, settings_.version), tempName);
  if (!p->file.stream) {
    InstallRecordPackageGivenUp(package.path);
    throw EInOutError("Cannot create a temporary file for the package \"" + PathForMessage(package.path) + "\".");
  }
  // One temporary per package, at the same index.
  temporaries_.push_back(tempName);
  packages_.push_back(package);
  p->stream.reset(new TZipStream(p->file.stream));
  p->file.stream = nullptr;  // the stream closes it
  zlib_filefunc64_def io;
  p->stream->Fill(io);
  p->zip = zipOpen2_64(tempName.c_str(), APPEND_STATUS_CREATE, nullptr, &io);
  if (!p->zip) throw EInOutError("Cannot start the package \"" + PathForMessage(package.path) + "\".");
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  p->date.tm_sec = static_cast<uInt>(local.tm_sec);
  p->date.tm_min = static_cast<uInt>(local.tm_min);
  p->date.tm_hour = static_cast<uInt>(local.tm_hour);
  p->date.tm_mday = static_cast<uInt>(local.tm_mday);
  p->date.tm_mon = static_cast<uInt>(local.tm_mon);
  p->date.tm_year = static_cast<uInt>(local.tm_year + 1900);
  current_ = p.release();
  const std::string meta = WotmodMetaXml(package.id, settings_.version, settings_.name, settings_.description);
  AddEntry(current_->zip, "meta.xml", reinterpret_cast<const uint8_t*>(meta.data()), meta.size(), false,
           current_->date, package.path);
  current_->entries = 1;
  current_->bytes += EntryCost(8, meta.size());
  packages_.back().entries = 1;
}

void TWotmodOutput::ClosePackage() {
  if (!current_) return;
  std::unique_ptr<TPackage> p(current_);
  current_ = nullptr;
  const int rc = zipClose(p->zip, nullptr);
  const bool synced = FinishPackageFile(p->file);
  if (rc != ZIP_OK || !synced)
    throw EInOutError("Cannot complete the package \"" + PathForMessage(packages_.back().path) + "\".");
  // Its hash for the install record: of the bytes as they went out, else
  // read back while they are still in the cache.
  RWotmodPackage& package = packages_.back();
  if (p->stream->HashKnown()) {
    package.size = p->stream->Size();
    package.hash = p->stream->Hash();
  } else {
    package.hash = Sha256OfFileNoFollow(folder_->NativeDir() + temporaries_.back(), &package.size);
  }
}

std::vector<RWotmodPackage> TWotmodOutput::Finish() {
  std::vector<TItem> textures;
  {
    std::lock_guard<std::mutex> lock(lock_);
    textures.swap(textures_);
  }
  for (TItem& t : textures) Enqueue(std::move(t.name), t.data.data(), t.data.size());
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (done_) throw EInOutError("The package was given up.");
    closing_ = true;
    notEmpty_.notify_all();
  }
  if (writer_.joinable()) writer_.join();
  std::string error;
  {
    std::lock_guard<std::mutex> lock(lock_);
    done_ = true;
    error = error_;
  }
  if (error.empty()) {
    // The record names the bytes each package is about to hold before any
    // of them moves: a run that dies between a move and the record's next
    // save leaves packages --uninstall knows as the installer's.
    std::vector<RRecordPackageIntent> intents;
    for (const RWotmodPackage& p : packages_) {
      RRecordPackageIntent intent;
      intent.path = p.path;
      intent.known = true;
      intent.size = p.size;
      intent.hash = p.hash;
      intents.push_back(intent);
    }
    try {
      InstallRecordPackageIntents(intents);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  if (error.empty()) {
    // The further packages first: the first one, which the record and the
    // next run look for, goes into place last. Each is recorded once in
    // place, so that a later one that cannot be moved leaves none unlisted.
    for (size_t i = packages_.size(); i-- > 0;) {
      RWotmodPackage& p = packages_[i];
      if (!MovePackageIntoPlace(*folder_, temporaries_[i], ExtractFileName(p.path))) {
        error = "Cannot move the package \"" + PathForMessage(p.path) + "\" into place.";
        break;
      }
      temporaries_[i].clear();
      p.mtime = LookAtFile(p.path).mtime;
      RRecordPackage entry;
      entry.path = p.path;
      entry.size = p.size;
      entry.hash = p.hash;
      entry.mtime = p.mtime;
      InstallRecordPackageWritten(entry);
    }
  }
  if (!error.empty()) {
    DropCurrent();
    RemoveTemporaries();
    throw EInOutError(error);
  }
  return packages_;
}

void TWotmodOutput::Abort() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (done_ && !writer_.joinable()) return;
    abort_ = true;
    done_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }
  if (writer_.joinable()) writer_.join();
  DropCurrent();
  RemoveTemporaries();
}

void TWotmodOutput::DropCurrent() {
  if (!current_) return;
  zipClose(current_->zip, nullptr);
  FinishPackageFile(current_->file);
  delete current_;
  current_ = nullptr;
}

void TWotmodOutput::RemoveTemporaries() {
  for (size_t i = 0; i < temporaries_.size(); ++i) {
    std::string& name = temporaries_[i];
    if (name.empty()) continue;  // moved into place, and recorded so
    // A temporary that stays is left to the record (it names this run).
    if (folder_->RemoveFile(name) || folder_->EntryKind(name) == TNativeEntry::Missing)
      InstallRecordPackageGivenUp(packages_[i].path);
    name.clear();
  }
}

uint64_t TWotmodOutput::Duplicates() const {
  std::lock_guard<std::mutex> lock(lock_);
  return duplicates_;
}

}  // namespace ashveil
