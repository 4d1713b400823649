#include <windows.h>

#include <objbase.h>

#include "UCMDLine.h"
#include "UFileUtils.h"
#include "UProgramStart.h"
#include "URunLog.h"
#include "URunSettings.h"

namespace ashveil {

const char* const kSevenZipLibraryName = "7za.dll";

std::string NewGuidText() {
  GUID g;
  wchar_t buf[64] = {};
  if (FAILED(CoCreateGuid(&g)) || !StringFromGUID2(g, buf, 64)) return std::string();
  return WideToUtf8(buf);
}

bool ExtractSevenZipLibrary(const std::string& resType, const std::string& resName,
                            const std::string& targetPath) {
  if (!ForceDirectories(ExtractFilePath(targetPath))) return false;
  HRSRC res = FindResourceW(nullptr, Utf8ToWide(resName).c_str(), Utf8ToWide(resType).c_str());
  if (!res) return false;
  HGLOBAL data = LoadResource(nullptr, res);
  const DWORD size = SizeofResource(nullptr, res);
  const void* bytes = data ? LockResource(data) : nullptr;
  if (!bytes) return false;
  HANDLE f = CreateFileW(Utf8ToWide(targetPath).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(f, bytes, size, &written, nullptr) && written == size;
  CloseHandle(f);
  return ok;
}

void ExitProcessNow(int code) {
  ExitProcess(static_cast<UINT>(code));
}

void ShowAppMessage(const std::string& text) {
  RunLogMessage(text, true);
  // Caption "Ashveil", one OK button, no icon; through the reader's seam so
  // tests capture every message of the program the same way.
  MessageBoxProc(Utf8ToWide(text), Utf8ToWide(ApplicationTitle), MB_OK);
}

}  // namespace ashveil
