#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "UConsoleProgress.h"
#include "UFileUtils.h"

namespace ashveil {

namespace {
volatile sig_atomic_t g_stopSignal = 0;
void OnStopSignal(int) {
  g_stopSignal = 1;
}
}  // namespace

void InstallConsoleStopSignals() {
  struct sigaction sa = {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  // The first signal asks for a stop; a second one ends the program at once.
  // A call the signal interrupts is restarted: on a network file system an
  // open or rename that failed with EINTR would be a failed save.
  sa.sa_flags = SA_RESETHAND | SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

bool ConsoleStopSignalled() {
  return g_stopSignal != 0;
}

// The terminal has no close box: a stop comes from the usual signals, which
// end the process. The line is only drawn on a terminal.
struct TFConsoleProgress::Impl {
  std::string copy;
  std::string text;
  bool visible = false;
  bool tty = isatty(STDOUT_FILENO) != 0;
  size_t drawn = 0;
};

TFConsoleProgress::TFConsoleProgress(const std::string& copyText) : impl_(new Impl) {
  impl_->copy = copyText;
}

TFConsoleProgress::~TFConsoleProgress() {
  Hide();
}

void TFConsoleProgress::Show() {
  if (impl_->visible) return;
  impl_->visible = true;
  // Like the window, the line shows the text it already holds (the run sets
  // txtInit before it shows the progress).
  if (!impl_->text.empty()) SetText(impl_->text);
}

void TFConsoleProgress::Hide() {
  if (impl_->visible && impl_->tty && impl_->drawn) {
    std::fputs("\n", stdout);
    std::fflush(stdout);
  }
  impl_->visible = false;
  impl_->drawn = 0;
}

bool TFConsoleProgress::Visible() const {
  return impl_->visible;
}

void TFConsoleProgress::SetText(const std::string& newText) {
  impl_->text = newText;
  if (!impl_->visible) return;
  const std::string text = TextForTerminal(newText);
  if (impl_->tty) {
    // One line, rewritten in place.
    std::fprintf(stdout, "\r\033[K%s", text.c_str());
    impl_->drawn = text.size();
  } else {
    std::fprintf(stdout, "%s\n", text.c_str());
  }
  std::fflush(stdout);
}

void TFConsoleProgress::ProcessMessages() {}

std::string TFConsoleProgress::ProgressText() const {
  return impl_->text;
}
std::string TFConsoleProgress::CopyText() const {
  return impl_->copy;
}
void* TFConsoleProgress::WindowHandle() const {
  return nullptr;
}

}  // namespace ashveil
