// A program with a thread-local object that has a destructor: the check of
// thread-exit destructors must refuse it.
#include <string>
#include <thread>

namespace {
std::string& Seen() {
  thread_local std::string seen;
  return seen;
}
}  // namespace

int main() {
  std::thread t([] { Seen() = "worker"; });
  t.join();
  Seen() = "main";
  return Seen().empty() ? 1 : 0;
}
