// The file system work of a run of the Windows program and nothing else: the
// folders and files the installer wrote, made again with the same Win32 calls
// the Windows build makes, on a number of threads. Under Wine this is what
// Wine's own file calls cost for the file set: the floor under Ashveil.exe's
// run there. bench/wine.sh --floor builds and times it.
//
//   fs_floor_win MODE THREADS LIST ROOT
//
// MODE  save: each file as the installer saves it: a temporary file
//             "<name>.<pid>-<n>.tmp" beside it (CreateFileW, CREATE_NEW, no
//             sharing), written, its time read (GetFileTime), given its name
//             through its own handle without replacing anything
//             (SetFileInformationByHandle, FileRenameInfo, the NT form of the
//             full path), closed
//       inplace: each file created under its own name (CREATE_NEW), written
//             and closed (7-Zip's order, without setting its time)
// LIST  lines "<size>\t<path below ROOT, / between the parts>", sorted by
//       path; the files of one tank folder (the first three parts) go to one
//       thread, as one package's files go to one worker
// ROOT  an empty folder, a Windows path (Z:\...)
//
// Folders are made level by level below ROOT by their full path
// (CreateDirectoryW; only where that fails is the entry standing there looked
// at), from the deepest level shared with the folder made last, which is kept
// for the next file, as the installer does.
#define _WIN32_WINNT 0x0601
#include <windows.h>

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#define kMaxPath 32768
#define kMaxThreads 64

typedef struct {
  DWORD size;
  wchar_t* path;     // below ROOT, "\" between the parts
  size_t dirLength;  // of the folder part, without its final "\" (0: ROOT itself)
} Item;

static Item* items;
static size_t itemCount;
static size_t* groupStart;  // groupStart[g] .. groupStart[g + 1]: the items of group g
static size_t groupCount;
static volatile LONG nextGroup = -1;
static volatile LONG tempCounter = -1;
static int inPlace;
static wchar_t root[kMaxPath];  // without a final "\"
static size_t rootLength;
static char content[1 << 20];

// A worker's paths (no thread-local storage: that would bring in a threads
// library beside the Win32 calls).
typedef struct {
  wchar_t open[kMaxPath];  // the folder made last, with its final "\"
  size_t openLength;
  size_t openDir;  // how many characters of an item's path it stands for; (size_t)-1: none yet
  wchar_t target[kMaxPath];
  wchar_t temp[kMaxPath];
  wchar_t nt[kMaxPath];
  BYTE rename[offsetof(FILE_RENAME_INFO, FileName) + kMaxPath * sizeof(wchar_t)];
} Paths;

static void FailText(const char* what, const wchar_t* path, const char* why) {
  char* utf8 = malloc(4 * kMaxPath);
  if (utf8 && !WideCharToMultiByte(CP_UTF8, 0, path, -1, utf8, 4 * kMaxPath, NULL, NULL)) strcpy(utf8, "?");
  fprintf(stderr, "fs_floor_win: %s %s: %s\n", what, utf8 ? utf8 : "?", why);
  fflush(stderr);
  ExitProcess(1);
}

static void Fail(const char* what, const wchar_t* path) {
  const DWORD code = GetLastError();
  char text[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, code, 0, text,
                           sizeof text, NULL);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) --n;
  text[n] = 0;
  char why[600];
  snprintf(why, sizeof why, "error %lu%s%s", (unsigned long)code, n ? ", " : "", text);
  FailText(what, path, why);
}

// Appends `count` characters to `out` (holding `*length`); fails where the path grows too long.
static void Append(wchar_t* out, size_t* length, const wchar_t* part, size_t count) {
  if (*length + count >= kMaxPath) FailText("path too long", out, "more than 32767 characters");
  wmemcpy(out + *length, part, count);
  *length += count;
  out[*length] = 0;
}

// What stands at `path` where making a folder there failed: a folder is
// taken, anything else (a file, a link, nothing) fails the run. The
// attributes of the entry itself; a reparse point's tag comes with its
// directory record, and a name surrogate (a link, a junction) is refused.
static void LookAtFolder(const wchar_t* path) {
  const DWORD made = GetLastError();
  const DWORD a = GetFileAttributesW(path);
  if (a == INVALID_FILE_ATTRIBUTES) {
    SetLastError(made);
    Fail("CreateDirectoryW", path);
  }
  if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
    WIN32_FIND_DATAW fd;
    const HANDLE h = FindFirstFileW(path, &fd);
    DWORD tag = 0;
    if (h != INVALID_HANDLE_VALUE) {
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) tag = fd.dwReserved0;
      FindClose(h);
    }
    if (tag == 0 || (tag & 0x20000000)) FailText("CreateDirectoryW", path, "a link stands there");
  }
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) FailText("CreateDirectoryW", path, "a file stands there");
}

// How many characters of the folder part `path` name folders that the folder
// part `prev` names too: whole parts only, 0 when none.
static size_t SharedFolders(const wchar_t* prev, size_t prevLength, const wchar_t* path, size_t length) {
  size_t shared = 0;
  for (size_t i = 0; i <= length && i <= prevLength; ++i) {
    if (i > 0 && (i == length || path[i] == L'\\') && (i == prevLength || prev[i] == L'\\')) shared = i;
    if (i == length || i == prevLength || path[i] != prev[i]) break;
  }
  return shared;
}

// The folder of `item` as a path with its final "\", in `w->open`. The
// levels it shares with the folder made last are not made again: the
// installer starts from the deepest folder it holds open.
static void FolderOf(const Item* item, Paths* w) {
  wchar_t* open = w->open;
  if (w->openDir == item->dirLength && wmemcmp(open + rootLength + 1, item->path, item->dirLength) == 0)
    return;
  const size_t shared =
      w->openDir == (size_t)-1 ? 0 : SharedFolders(open + rootLength + 1, w->openDir, item->path, item->dirLength);
  size_t length = 0;
  open[0] = 0;
  Append(open, &length, root, rootLength);
  Append(open, &length, L"\\", 1);
  const wchar_t* p = item->path;
  const wchar_t* end = item->path + item->dirLength;
  while (p < end) {
    const wchar_t* sep = wmemchr(p, L'\\', (size_t)(end - p));
    if (!sep) sep = end;
    Append(open, &length, p, (size_t)(sep - p));
    if ((size_t)(sep - item->path) > shared && !CreateDirectoryW(open, NULL)) LookAtFolder(open);
    Append(open, &length, L"\\", 1);
    p = sep + 1;
  }
  w->openLength = length;
  w->openDir = item->dirLength;
}

static void WriteAll(HANDLE file, DWORD size, const wchar_t* path) {
  DWORD done = 0;
  while (done < size) {
    DWORD written = 0;
    if (!WriteFile(file, content + done, size - done, &written, NULL) || written == 0)
      Fail("WriteFile", path);
    done += written;
  }
}

// The NT form of a full path ("\??\Z:\..."), which a rename by handle takes.
static void NtPathOf(const wchar_t* path, wchar_t* out) {
  static const wchar_t prefix[] = L"\\??\\";
  wchar_t* full = out + 4;
  const DWORD n = GetFullPathNameW(path, kMaxPath - 8, full, NULL);
  if (n == 0 || n >= kMaxPath - 8) Fail("GetFullPathNameW", path);
  if (wcsncmp(full, L"\\\\?\\", 4) == 0) {
    wmemmove(full, full + 4, n - 4 + 1);
  } else if (wcsncmp(full, L"\\\\", 2) == 0) {
    wmemmove(full + 2, full, n + 1);  // "\\server" -> "UNC\server"
    wmemcpy(full, L"UNC", 3);
  }
  wmemcpy(out, prefix, 4);
}

static void Save(Paths* w, DWORD size) {
  const wchar_t* target = w->target;
  wchar_t* temp = w->temp;
  wchar_t* nt = w->nt;
  const LONG n = InterlockedIncrement(&tempCounter);
  const int tempLength =
      _snwprintf(temp, kMaxPath, L"%ls.%lu-%ld.tmp", target, (unsigned long)GetCurrentProcessId(), (long)n);
  if (tempLength < 0 || tempLength >= kMaxPath)
    FailText("path too long", target, "more than 32767 characters");
  const HANDLE file = CreateFileW(temp, GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES, 0, NULL, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) Fail("CreateFileW", temp);
  WriteAll(file, size, temp);
  FILETIME written;
  if (!GetFileTime(file, NULL, NULL, &written)) Fail("GetFileTime", temp);
  NtPathOf(target, nt);
  FILE_RENAME_INFO* info = (FILE_RENAME_INFO*)w->rename;
  const size_t ntLength = wcslen(nt);
  memset(info, 0, offsetof(FILE_RENAME_INFO, FileName));
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = NULL;
  info->FileNameLength = (DWORD)(ntLength * sizeof(wchar_t));
  wmemcpy(info->FileName, nt, ntLength + 1);
  const DWORD infoSize = (DWORD)(offsetof(FILE_RENAME_INFO, FileName) + (ntLength + 1) * sizeof(wchar_t));
  if (!SetFileInformationByHandle(file, FileRenameInfo, info, infoSize)) {
    // The temporary file goes, through its handle, as the installer's does.
    const DWORD error = GetLastError();
    FILE_DISPOSITION_INFO remove = {TRUE};
    SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof remove);
    CloseHandle(file);
    SetLastError(error);
    Fail("SetFileInformationByHandle", nt);
  }
  if (!CloseHandle(file)) Fail("CloseHandle", target);
}

static void WriteInPlace(const wchar_t* target, DWORD size) {
  const HANDLE file =
      CreateFileW(target, GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) Fail("CreateFileW", target);
  WriteAll(file, size, target);
  if (!CloseHandle(file)) Fail("CloseHandle", target);
}

static DWORD WINAPI Worker(LPVOID unused) {
  (void)unused;
  // The destination is looked at once, as the installer opens it.
  const DWORD a = GetFileAttributesW(root);
  if (a == INVALID_FILE_ATTRIBUTES) Fail("GetFileAttributesW", root);
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) FailText("GetFileAttributesW", root, "not a folder");
  Paths* w = malloc(sizeof *w);
  if (!w) FailText("malloc", root, "out of memory");
  w->openLength = 0;
  w->openDir = (size_t)-1;
  for (;;) {
    const LONG g = InterlockedIncrement(&nextGroup);
    if ((size_t)g >= groupCount) break;
    for (size_t i = groupStart[g]; i < groupStart[g + 1]; ++i) {
      const Item* item = &items[i];
      FolderOf(item, w);
      const wchar_t* name = item->path + (item->dirLength ? item->dirLength + 1 : 0);
      size_t length = 0;
      w->target[0] = 0;
      Append(w->target, &length, w->open, w->openLength);
      Append(w->target, &length, name, wcslen(name));
      if (inPlace)
        WriteInPlace(w->target, item->size);
      else
        Save(w, item->size);
    }
  }
  free(w);
  return 0;
}

// The first three parts of a path ("vehicles\<nation>\<tank>"): its length.
static size_t GroupPrefix(const wchar_t* path) {
  size_t parts = 0, i = 0;
  for (; path[i] && parts < 3; ++i) {
    if (path[i] == L'\\') ++parts;
  }
  return i;
}

// The items of LIST: "<size>\t<path>" lines, the path turned into its Windows form.
static void ParseList(const wchar_t* listPath) {
  FILE* list = _wfopen(listPath, L"rb");
  if (!list) Fail("_wfopen", listPath);
  size_t capacity = 1024;
  items = malloc(capacity * sizeof *items);
  char line[8192];
  while (fgets(line, sizeof line, list)) {
    line[strcspn(line, "\r\n")] = 0;
    if (!line[0]) continue;
    char* tab = strchr(line, '\t');
    char* sizeEnd = NULL;
    const long long size = tab ? strtoll(line, &sizeEnd, 10) : -1;
    if (!tab || sizeEnd != tab || tab == line || tab[1] == 0 || size < 0) {
      fprintf(stderr, "fs_floor_win: not a line \"<size>\\t<path>\": %s\n", line);
      ExitProcess(1);
    }
    if (size > (long long)sizeof content) {
      fprintf(stderr, "fs_floor_win: file larger than %u bytes: %s\n", (unsigned)sizeof content, tab + 1);
      ExitProcess(1);
    }
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, tab + 1, -1, NULL, 0);
    if (n <= 0) {
      fprintf(stderr, "fs_floor_win: not UTF-8: %s\n", tab + 1);
      ExitProcess(1);
    }
    wchar_t* path = malloc((size_t)n * sizeof(wchar_t));
    MultiByteToWideChar(CP_UTF8, 0, tab + 1, -1, path, n);
    // Every part a plain name: nothing is made outside ROOT.
    size_t dirLength = 0, partStart = 0;
    for (int i = 0;; ++i) {
      if (path[i] == L'/') path[i] = L'\\';
      if (path[i] != L'\\' && path[i] != 0) continue;
      const size_t partLength = (size_t)i - partStart;
      if (partLength == 0 ||
          (path[partStart] == L'.' &&
           (partLength == 1 || (partLength == 2 && path[partStart + 1] == L'.'))) ||
          wmemchr(path + partStart, L':', partLength)) {
        fprintf(stderr, "fs_floor_win: not a path below ROOT: %s\n", tab + 1);
        ExitProcess(1);
      }
      if (path[i] == 0) break;
      dirLength = (size_t)i;
      partStart = (size_t)i + 1;
    }
    if (itemCount == capacity) items = realloc(items, (capacity *= 2) * sizeof *items);
    items[itemCount].size = (DWORD)size;
    items[itemCount].path = path;
    items[itemCount].dirLength = dirLength;
    ++itemCount;
  }
  fclose(list);
}

int wmain(int argc, wchar_t** argv) {
  if (argc != 5 || (wcscmp(argv[1], L"save") != 0 && wcscmp(argv[1], L"inplace") != 0)) {
    fprintf(stderr, "usage: fs_floor_win save|inplace THREADS LIST ROOT\n");
    return 2;
  }
  inPlace = wcscmp(argv[1], L"inplace") == 0;
  const int threads = _wtoi(argv[2]);
  if (threads < 1 || threads > kMaxThreads) {
    fprintf(stderr, "fs_floor_win: 1 to %d threads\n", kMaxThreads);
    return 2;
  }
  rootLength = wcslen(argv[4]);
  while (rootLength > 0 && (argv[4][rootLength - 1] == L'\\' || argv[4][rootLength - 1] == L'/'))
    --rootLength;
  if (rootLength == 0 || rootLength >= kMaxPath / 2) {
    fprintf(stderr, "fs_floor_win: ROOT is empty or too long\n");
    return 2;
  }
  wmemcpy(root, argv[4], rootLength);
  root[rootLength] = 0;
  ParseList(argv[3]);
  groupStart = malloc((itemCount + 1) * sizeof *groupStart);
  for (size_t i = 0; i < itemCount; ++i) {
    const size_t n = GroupPrefix(items[i].path);
    if (i == 0 || GroupPrefix(items[i - 1].path) != n || wmemcmp(items[i - 1].path, items[i].path, n) != 0)
      groupStart[groupCount++] = i;
  }
  groupStart[groupCount] = itemCount;
  memset(content, 'x', sizeof content);
  HANDLE thread[kMaxThreads];
  for (int i = 0; i < threads; ++i) {
    thread[i] = CreateThread(NULL, 0, Worker, NULL, 0, NULL);
    if (!thread[i]) Fail("CreateThread", L"");
  }
  if (WaitForMultipleObjects((DWORD)threads, thread, TRUE, INFINITE) == WAIT_FAILED)
    Fail("WaitForMultipleObjects", L"");
  for (int i = 0; i < threads; ++i) {
    DWORD code = 1;
    if (!GetExitCodeThread(thread[i], &code) || code != 0) FailText("thread", L"", "did not finish its work");
    CloseHandle(thread[i]);
  }
  return 0;
}
