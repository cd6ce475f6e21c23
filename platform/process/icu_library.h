// The few functions of the system's ICU common library that process names
// need, looked up at run time. Programs do not link ICU: binding it at every
// start cost the command-line tool most of its start-up, while almost every
// process name is ASCII and never needs it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace vt::process {

class IcuLibrary {
 public:
  // Opens the shared library `file` and looks up the functions by the
  // versioned names of the ICU headers this program was built with.
  static Result<IcuLibrary> load(const std::string& file);

  // The library file matching the headers ("libicuuc.so.72").
  static std::string default_file();

  // Full lower-casing in the root locale (final sigma, "İ" to "i̇").
  // Invalid UTF-8 is read as U+FFFD.
  Result<std::string> lower(std::string_view utf8) const;

  // The Unicode White_Space property.
  bool is_white_space(char32_t c) const;

 private:
  struct Functions;
  explicit IcuLibrary(std::shared_ptr<const Functions> functions) : f_(std::move(functions)) {}

  std::shared_ptr<const Functions> f_;
};

// Where the ICU functions come from. The process's own library, loaded on the
// first call from any thread and kept; tests give one that fails to load.
using IcuSource = const Result<IcuLibrary>& (*)();
const Result<IcuLibrary>& system_icu();

}  // namespace vt::process
