#include "FailingNew.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace failing_new {
namespace {
std::atomic<bool> g_armed{false};
std::atomic<std::size_t> g_counted{0};
std::atomic<std::size_t> g_failAt{0};
std::atomic<std::size_t> g_size{0};
std::atomic<bool> g_fired{false};
std::thread::id g_spared;  // written before arming, read only while armed

bool ShouldFail(std::size_t size) {
  if (!g_armed.load(std::memory_order_acquire) || size != g_size.load(std::memory_order_relaxed) ||
      std::this_thread::get_id() == g_spared)
    return false;
  const std::size_t n = g_counted.fetch_add(1) + 1;
  if (n != g_failAt.load()) return false;
  g_fired.store(true);
  return true;
}
}  // namespace

void Arm(std::size_t failAt, std::size_t size) {
  g_spared = std::this_thread::get_id();
  g_counted.store(0);
  g_failAt.store(failAt);
  g_size.store(size);
  g_fired.store(false);
  g_armed.store(true, std::memory_order_release);
}

std::size_t Disarm() {
  g_armed.store(false, std::memory_order_release);
  return g_counted.load();
}

bool Fired() {
  return g_fired.load();
}

}  // namespace failing_new

// These replace the global allocation functions as a pair, malloc with free
// (the sanitizers still see every block); GCC's check sees only the inlined free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (failing_new::ShouldFail(size)) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop
