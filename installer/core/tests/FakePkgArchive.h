// Test support: model file bytes and an in-memory package that stands in for
// the archive library, so the worker frame and the run can be driven without it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "UErrors.h"
#include "UFileUtils.h"
#include "UVUnpackPkg.h"

namespace ashveil {
namespace testing_support {

// ---------------------------------------------------------------------------
// Model file bytes: a header, length-prefixed strings, and a tail, as the
// game's binary sections hold them.

inline std::string LengthPrefixed(const std::string& text) {
  std::string s;
  s += static_cast<char>(text.size());
  s += std::string(3, '\0');
  return s + text;
}

inline std::string Texture(const std::string& path) {
  return LengthPrefixed("diffuseMap" + path);
}

inline std::string Model(const std::vector<std::string>& pieces) {
  std::string m = "<root>";
  for (const auto& p : pieces) m += p + "<x>";
  return m + std::string(16, ' ');
}

inline std::string Shader() {
  return "shaders/std_effects/PBS_tank_crash.fx";
}

struct FakeItem {
  std::string path;
  bool folder;
  std::string data;
};

struct FakePackage {
  std::vector<FakeItem> items;
  bool failOpen = false;
  int extracts = 0;
  // Items whose declared size is not their data's size, and items that unpack
  // to this many zero bytes (written in pieces, as a decoder does) instead of
  // their data: a package may lie about both.
  std::map<uint32_t, uint64_t> declaredSize;
  std::map<uint32_t, uint64_t> producedSize;
  // What the library says it found wrong with the headers when it opened.
  std::string openErrors;
};

inline std::map<std::string, FakePackage>& Packages() {
  static std::map<std::string, FakePackage> p;
  return p;
}

class FakeArchive : public IPkgArchive {
 public:
  explicit FakeArchive(FakePackage& p) : p_(p) {}
  uint32_t ItemCount() override { return static_cast<uint32_t>(p_.items.size()); }
  bool IsFolder(uint32_t i) override { return p_.items.at(i).folder; }
  std::string ItemPath(uint32_t i) override { return p_.items.at(i).path; }
  uint64_t ItemSize(uint32_t i) override {
    const auto it = p_.declaredSize.find(i);
    return it != p_.declaredSize.end() ? it->second : p_.items.at(i).data.size();
  }
  std::string OpenErrors() override { return p_.openErrors; }
  void Extract(uint32_t i, TMemoryStream& out) override {
    ++p_.extracts;
    const auto produced = p_.producedSize.find(i);
    if (produced == p_.producedSize.end()) {
      out.Write(p_.items.at(i).data.data(), p_.items.at(i).data.size());
      return;
    }
    const std::string piece(1 << 20, '\0');
    for (uint64_t done = 0; done < produced->second; done += piece.size()) {
      // A refused write ends the item, as the library ends on a failing stream.
      if (out.Write(piece.data(), piece.size()) != piece.size()) throw Exception("Unspecified error");
    }
  }

 private:
  FakePackage& p_;
};

inline std::string ReadText(const std::string& path) {
  return FileExists(path) ? ReadWholeFile(path) : std::string();
}

inline void WriteText(const std::string& path, const std::string& text) {
  ForceDirectories(ExtractFilePath(path));
  FILE* f = std::fopen(NativePath(path).c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// Expected bytes of a string after a rewrite: prefix + new text, zero-filled
// (or cut) to the old length.
inline std::string Rewritten(const std::string& oldPath, const std::string& newText) {
  std::string run = "diffuseMap" + oldPath;
  std::string t = "diffuseMap" + newText;
  std::string out(run.size(), '\0');
  std::memcpy(&out[0], t.data(), std::min(t.size(), run.size()));
  return std::string(1, static_cast<char>(run.size())) + std::string(3, '\0') + out;
}

// Makes OpenPkgArchive serve the packages registered in Packages().
inline void UseFakePackages() {
  Packages().clear();
  OpenPkgArchive = [](const std::string&, const std::string& pkg) -> std::unique_ptr<IPkgArchive> {
    auto it = Packages().find(pkg);
    if (it == Packages().end() || it->second.failOpen) throw Exception("Unspecified error");
    return std::unique_ptr<IPkgArchive>(new FakeArchive(it->second));
  };
}

}  // namespace testing_support
}  // namespace ashveil
