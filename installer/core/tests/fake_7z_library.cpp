// A shared library that is no 7-Zip archive library, for the binding's
// failure tests. Built twice: without any of the library's exports, and with
// CreateObject only (FAKE_CREATE_OBJECT).
#include <cstdint>

#ifdef _WIN32
#define FAKE_EXPORT __declspec(dllexport)
#else
#define FAKE_EXPORT __attribute__((visibility("default")))
#endif

extern "C" FAKE_EXPORT int AshveilFakeLibraryMarker() {
  return 7;
}

#ifdef FAKE_CREATE_OBJECT
extern "C" FAKE_EXPORT int32_t CreateObject(const void*, const void*, void** object) {
  if (object) *object = nullptr;
  return static_cast<int32_t>(0x80004001u);  // E_NOTIMPL
}
#endif
