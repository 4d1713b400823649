// Error classes of the installer. Operations that cannot go on raise one of
// these; package workers report ClassName() as the "Type: " line of their
// report, so the names follow the platform's usual exception kinds.
#pragma once

#include <stdexcept>
#include <string>

namespace ashveil {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
  virtual const char* ClassName() const { return "Exception"; }
};

// A file or folder operation failed (create, write, read).
class EInOutError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "EInOutError"; }
};

// Opening a file failed.
class EFOpenError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "EFOpenError"; }
};

// Data that would be read or written outside its bounds (a malformed model file).
class ERangeError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "ERangeError"; }
};

// A text could not be converted to a number (for example a colour component).
class EConvertError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "EConvertError"; }
};

}  // namespace ashveil
