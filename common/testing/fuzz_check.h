// What every libFuzzer target here does around its own checks: view the input
// as text, stop with a message libFuzzer keeps next to the crashing input, and
// accept a refusal only when it says why. Header-only, so a target needs
// nothing linked beyond the module it exercises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vt::fuzz {

inline std::string_view input_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

[[noreturn]] inline void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// True when `read` (a Result or Status) is a refusal; a refusal without a
// message is a fault and stops the run with the input that caused it.
template <class R>
bool refused(const R& read, std::string_view input) {
  if (read.ok()) return false;
  if (read.error().message().empty()) fail("refusal without a text", input);
  return true;
}

}  // namespace vt::fuzz
