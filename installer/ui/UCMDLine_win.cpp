/*
 * Supplies what the command line reader needs from Windows and puts its error texts on screen. An
 * error text goes through MessageBoxProc, by default a real message box whose owner is looked up
 * at the moment it opens. That owner sits in one global slot, which TMessageOwner objects stack by
 * remembering the value they replaced.
 */
#include <windows.h>

#include "UCMDLine.h"
#include "UFileUtils.h"
#include "URunSettings.h"

namespace ashveil {

namespace {
void* RegisteredOwner = nullptr;

int SystemMessageBox(const std::wstring& text, const std::wstring& caption, unsigned flags) {
  return MessageBoxW(static_cast<HWND>(MessageBoxOwner()), text.c_str(), caption.c_str(), flags);
}
}  // namespace

TMessageOwner::TMessageOwner(void* window) : window_(window), previous_(RegisteredOwner) {
  RegisteredOwner = window;
}

TMessageOwner::~TMessageOwner() {
  // Owners normally go in the reverse order; one that is no longer the
  // current owner leaves the current one alone.
  if (RegisteredOwner == window_) RegisteredOwner = previous_;
}

void* MessageBoxOwner() {
  HWND w = static_cast<HWND>(RegisteredOwner);
  // The stored handle can outlive its window, so its existence is tested before anything else is
  // asked of it.
  if (!w || !IsWindow(w) || !IsWindowVisible(w)) return nullptr;
  // A window of another thread would tie the two threads' input together
  // while the box stands.
  if (GetWindowThreadProcessId(w, nullptr) != GetCurrentThreadId()) return nullptr;
  return w;
}

TMessageBoxProc MessageBoxProc = SystemMessageBox;

std::string SystemProcessCommandLine() {
  const wchar_t* line = GetCommandLineW();
  return line ? WideToUtf8(line) : std::string();
}

bool CodeRunsInSharedLibrary() {
  HMODULE self = nullptr;
  // Asks which module holds this function's own address. The reference count stays unchanged, so
  // nothing has to be released; a failed look-up counts as running in the program.
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&CodeRunsInSharedLibrary), &self))
    return false;
  return self != GetModuleHandleW(nullptr);
}

std::string EffectiveApplicationTitle() {
  if (!ApplicationTitle.empty()) return ApplicationTitle;
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (n == 0) return std::string();
    // A result equal to the buffer size means a cut-off path: the buffer doubles, 260 to 520
    // characters, and the call is repeated.
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  const std::string name = ExtractFileName(WideToUtf8(path));
  const std::string ext = ExtractFileExt(name);
  return name.substr(0, name.size() - ext.size());
}

void ShowCommandLineError(const std::string& text) {
  MessageBoxProc(Utf8ToWide(text), Utf8ToWide(EffectiveApplicationTitle()), MB_OK);
}

}  // namespace ashveil
