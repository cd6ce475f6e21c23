/*
 * Wraps dlopen and dlsym so that a failure comes back as an error with dlerror's text as its
 * cause.
 */
#include "platform/shared_library/shared_library.h"

#include <dlfcn.h>

namespace vt::shared_library {
namespace {

std::string last_error(const char* fallback) {
  const char* why = dlerror();
  return why != nullptr ? why : fallback;
}

}  // namespace

Result<void*> open(const std::string& file) {
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Error(last_error("not found")).context("cannot load " + file);
  return handle;
}

Result<void*> symbol(void* library, const char* name) {
  // Clears an error left by an earlier call, so the text read after a failed lookup belongs to
  // this one.
  dlerror();
  void* sym = dlsym(library, name);
  if (sym == nullptr)
    return Error(last_error("not found")).context(std::string("no symbol ") + name);
  return sym;
}

}  // namespace vt::shared_library
