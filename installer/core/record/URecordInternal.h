// What the units of the install record share: the record's own constants
// and the forms of its paths. Not for the rest of the program: it goes
// through UInstallRecord.h.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "UInstallRecord.h"

namespace ashveil {
namespace record {

// A save of the record while files are written: often enough that a run
// that dies leaves most of its files listed, rarely enough to cost nothing.
constexpr std::chrono::seconds kCheckpointInterval(2);

// "/" read as "\", runs of separators as one, no separator at the end.
std::string NormalizeRel(const std::string& rel);
std::string ParentRel(const std::string& rel);
size_t Depth(const std::string& rel);
std::string RecordPath(const std::string& root);
// The part of a native path below the native root, in the record's form;
// false for a path outside it. Natively a backslash inside a name is a
// character of that name, so such a path is none the record can list.
bool RelOfNative(const std::string& nativeRoot, const std::string& native, std::string& rel);
// The root's native form, ending with the native separator.
std::string NativeRootOf(const std::string& root);
// Compares as TRecordData::Key does, without making the keys: the save hooks
// ask for every file a run writes.
bool SameAsKey(std::string_view a, std::string_view b);
// The path as NormalizeRel would leave it.
bool IsNormalRel(const std::string& rel);

}  // namespace record
}  // namespace ashveil
