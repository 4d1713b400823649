// Move-only owners of Windows handles. Two kinds, because the API reports
// failure with two different values: NULL (events, threads) and
// INVALID_HANDLE_VALUE (files, pipes).
#pragma once

#include <windows.h>

template <typename Traits>
class CHandleOwner {
 public:
  CHandleOwner() = default;
  explicit CHandleOwner(HANDLE handle) : m_handle(handle) {}
  ~CHandleOwner() { reset(); }
  CHandleOwner(const CHandleOwner&) = delete;
  CHandleOwner& operator=(const CHandleOwner&) = delete;
  CHandleOwner(CHandleOwner&& other) noexcept : m_handle(other.release()) {}
  CHandleOwner& operator=(CHandleOwner&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  HANDLE get() const { return m_handle; }
  explicit operator bool() const { return m_handle != Traits::Invalid(); }
  HANDLE release() {
    HANDLE handle = m_handle;
    m_handle = Traits::Invalid();
    return handle;
  }
  void reset(HANDLE handle = Traits::Invalid()) {
    if (m_handle != Traits::Invalid()) CloseHandle(m_handle);
    m_handle = handle;
  }

 private:
  HANDLE m_handle = Traits::Invalid();
};

struct CNullHandleTraits {
  static HANDLE Invalid() { return nullptr; }
};
struct CFileHandleTraits {
  static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
};

// Events, threads: invalid at NULL.
using CUniqueHandle = CHandleOwner<CNullHandleTraits>;
// Files, named pipes: invalid at INVALID_HANDLE_VALUE.
using CUniqueFileHandle = CHandleOwner<CFileHandleTraits>;
