// The file system work of an installer run and nothing else: the folders and
// files the installer wrote, made again with the same system calls, on a
// number of threads. What this takes is the floor under the installer's own
// run on this machine; bench/fs_floor.sh builds and times it.
//
//   fs_floor MODE THREADS LIST ROOT
//
// MODE  save: each file as the installer saves it: a temporary file in the
//             target's folder (created exclusively), written, its time read
//             (fstat), closed and moved to its name without replacing
//       inplace: each file created under its own name, written and closed
//             (7-Zip's order, without setting its time)
// LIST  lines "<size>\t<path below ROOT, / between the parts>", sorted by
//       path; the files of one tank folder (the first three parts) go to one
//       thread, as one package's files go to one worker
// ROOT  an empty folder
//
// Folders are made and opened level by level below ROOT (mkdirat, then
// openat with O_DIRECTORY | O_NOFOLLOW), from the deepest level shared with
// the folder opened last, whose levels are kept open, as the installer does.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

typedef struct {
  long size;
  char* path;
} Item;

static Item* items;
static size_t itemCount;
static size_t* groupStart;  // groupStart[g] .. groupStart[g + 1]: the items of group g
static size_t groupCount;
static size_t nextGroup;
static pthread_mutex_t groupLock = PTHREAD_MUTEX_INITIALIZER;
static int inPlace;
static const char* root;
static char content[1 << 20];
static unsigned long tempCounter;

static void Fail(const char* what, const char* path) {
  fprintf(stderr, "fs_floor: %s %s: %s\n", what, path, strerror(errno));
  exit(1);
}

// A worker's open folders: the levels of the folder it opened last, each held
// open (levels[0] the first level below ROOT), and that folder's path.
typedef struct {
  char path[4096];
  size_t length;
  int levels[256];
  int count;
} OpenFolders;

// The open folder of `path`'s file. The levels it shares with the folder
// opened last are kept; the rest are made and opened from the deepest of
// them, as the installer starts from the deepest folder it holds open.
static int FolderOf(int rootFd, const char* path, OpenFolders* open) {
  const char* slash = strrchr(path, '/');
  const size_t length = slash ? (size_t)(slash - path) : 0;
  if (open->count >= 0 && open->length == length && memcmp(open->path, path, length) == 0)
    return open->count ? open->levels[open->count - 1] : rootFd;
  // The whole levels both folders share.
  int shared = 0;
  for (size_t i = 0; open->count > 0 && i <= length && i <= open->length; ++i) {
    if (i > 0 && (i == length || path[i] == '/') && (i == open->length || open->path[i] == '/')) ++shared;
    if (i == length || i == open->length || path[i] != open->path[i]) break;
  }
  while (open->count > shared) close(open->levels[--open->count]);
  if (open->count < 0) open->count = 0;
  const char* p = path;
  for (int skip = 0; skip < shared; ++skip) p = strchr(p, '/') + 1;
  char part[4096];
  while (slash && p < slash) {
    const char* end = strchr(p, '/');
    memcpy(part, p, (size_t)(end - p));
    part[end - p] = 0;
    const int fd = open->count ? open->levels[open->count - 1] : rootFd;
    if (mkdirat(fd, part, 0777) != 0 && errno != EEXIST) Fail("mkdirat", path);
    const int child = openat(fd, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) Fail("openat", path);
    if (open->count == (int)(sizeof open->levels / sizeof *open->levels)) Fail("too deep", path);
    open->levels[open->count++] = child;
    p = end + 1;
  }
  memcpy(open->path, path, length);
  open->length = length;
  return open->count ? open->levels[open->count - 1] : rootFd;
}

static void WriteAll(int fd, long size, const char* path) {
  if (write(fd, content, (size_t)size) != size) Fail("write", path);
}

static void* Worker(void* unused) {
  (void)unused;
  const int rootFd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) Fail("open", root);
  static __thread OpenFolders open;
  open.count = -1;  // nothing opened yet
  for (;;) {
    pthread_mutex_lock(&groupLock);
    const size_t g = nextGroup++;
    pthread_mutex_unlock(&groupLock);
    if (g >= groupCount) break;
    for (size_t i = groupStart[g]; i < groupStart[g + 1]; ++i) {
      const Item* item = &items[i];
      const int dir = FolderOf(rootFd, item->path, &open);
      const char* slash = strrchr(item->path, '/');
      const char* name = slash ? slash + 1 : item->path;
      if (inPlace) {
        const int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) Fail("openat", item->path);
        WriteAll(fd, item->size, item->path);
        close(fd);
        continue;
      }
      char temp[4096];
      snprintf(temp, sizeof temp, "%s.%d-%lu.tmp", name, (int)getpid(),
               __atomic_fetch_add(&tempCounter, 1, __ATOMIC_RELAXED));
      const int fd = openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0) Fail("openat", item->path);
      WriteAll(fd, item->size, item->path);
      struct stat st;
      if (fstat(fd, &st) != 0) Fail("fstat", item->path);
      if (close(fd) != 0) Fail("close", item->path);
      if (renameat2(dir, temp, dir, name, RENAME_NOREPLACE) != 0) Fail("renameat2", item->path);
    }
  }
  while (open.count > 0) close(open.levels[--open.count]);
  close(rootFd);
  return NULL;
}

// The first three parts of a path ("vehicles/<nation>/<tank>"): its length.
static size_t GroupPrefix(const char* path) {
  size_t parts = 0, i = 0;
  for (; path[i] && parts < 3; ++i) {
    if (path[i] == '/') ++parts;
  }
  return i;
}

int main(int argc, char** argv) {
  if (argc != 5 || (strcmp(argv[1], "save") != 0 && strcmp(argv[1], "inplace") != 0)) {
    fprintf(stderr, "usage: fs_floor save|inplace THREADS LIST ROOT\n");
    return 2;
  }
  inPlace = strcmp(argv[1], "inplace") == 0;
  const int threads = atoi(argv[2]);
  root = argv[4];
  if (threads < 1 || threads > 64) {
    fprintf(stderr, "fs_floor: 1 to 64 threads\n");
    return 2;
  }
  FILE* list = fopen(argv[3], "r");
  if (!list) Fail("fopen", argv[3]);
  size_t capacity = 1024;
  items = malloc(capacity * sizeof *items);
  char line[8192];
  while (fgets(line, sizeof line, list)) {
    line[strcspn(line, "\n")] = 0;
    char* tab = strchr(line, '\t');
    if (!tab) continue;
    *tab = 0;
    const long size = atol(line);
    if (size < 0 || size > (long)sizeof content) {
      fprintf(stderr, "fs_floor: file larger than %zu bytes: %s\n", sizeof content, tab + 1);
      return 1;
    }
    if (itemCount == capacity) items = realloc(items, (capacity *= 2) * sizeof *items);
    items[itemCount].size = size;
    items[itemCount].path = strdup(tab + 1);
    ++itemCount;
  }
  fclose(list);
  groupStart = malloc((itemCount + 1) * sizeof *groupStart);
  for (size_t i = 0; i < itemCount; ++i) {
    const size_t n = GroupPrefix(items[i].path);
    if (i == 0 || GroupPrefix(items[i - 1].path) != n || memcmp(items[i - 1].path, items[i].path, n) != 0)
      groupStart[groupCount++] = i;
  }
  groupStart[groupCount] = itemCount;
  memset(content, 'x', sizeof content);
  pthread_t thread[64];
  for (int i = 0; i < threads; ++i) pthread_create(&thread[i], NULL, Worker, NULL);
  for (int i = 0; i < threads; ++i) pthread_join(thread[i], NULL);
  return 0;
}
