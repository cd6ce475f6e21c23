// Libraries opened when a program first needs them rather than at its start:
// a library only a rare path uses should not cost every start its mapping
// and symbol binding.
#pragma once

#include <string>

#include "common/error.h"

namespace vt::shared_library {

// Opens the library `file` (a name the dynamic loader searches for, or a
// path), binding all its symbols now. Never closed: what it gives stays valid
// for the life of the process. The error names the library and says why.
Result<void*> open(const std::string& file);

// The address of `name` in an opened library.
Result<void*> symbol(void* library, const char* name);

// Looks up the function `name` into `*out`, typed as the caller declares it.
template <typename F>
Status function(void* library, const char* name, F* out) {
  Result<void*> found = symbol(library, name);
  if (!found.ok()) return found.error();
  *out = reinterpret_cast<F>(*found);
  return {};
}

}  // namespace vt::shared_library
