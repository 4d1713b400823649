#include "UFileUtils.h"

namespace ashveil {

namespace {
bool IsSeparator(char c) {
  return c == '\\' || c == '/' || c == ':';
}
}  // namespace

size_t ExtractFileNameStart(const std::string& path) {
  for (size_t i = path.size(); i > 0; --i) {
    if (IsSeparator(path[i - 1])) return i;
  }
  return 0;
}

std::string ExtractFilePath(const std::string& path) {
  return path.substr(0, ExtractFileNameStart(path));
}

std::string ExtractFileName(const std::string& path) {
  return path.substr(ExtractFileNameStart(path));
}

std::string ExtractFileExt(const std::string& path) {
  const std::string name = ExtractFileName(path);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string IncludeTrailingBackslash(const std::string& path) {
  if (!path.empty() && (path.back() == '\\' || path.back() == '/')) return path;
  return path + '\\';
}

std::string LowerAZ(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool SameTextAZ(const std::string& a, const std::string& b) {
  return LowerAZ(a) == LowerAZ(b);
}

std::string TrimText(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  return text.substr(b, e - b);
}

}  // namespace ashveil
