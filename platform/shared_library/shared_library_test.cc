/*
 * Opens the C library and calls a function found in it, then checks the errors for a missing
 * library and a missing symbol.
 */
#include "platform/shared_library/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vt::shared_library {
namespace {

TEST(SharedLibrary, FindsAFunctionOfAnOpenedLibrary) {
  Result<void*> libc = open("libc.so.6");
  ASSERT_TRUE(libc.ok()) << libc.error().chain();
  size_t (*length)(const char*) = nullptr;
  // The pointer's declared type sets the type that the found address is cast to.
  ASSERT_TRUE(function(*libc, "strlen", &length).ok());
  EXPECT_EQ(length("vellumtide"), 10u);
}

TEST(SharedLibrary, ErrorsNameWhatIsMissing) {
  Result<void*> missing = open("libvt-no-such-library.so.9");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "cannot load libvt-no-such-library.so.9");
  // The loader's own reason is expected in chain(), while message() holds only the outer context.
  EXPECT_NE(missing.error().chain().find("libvt-no-such-library.so.9: cannot open shared object"),
            std::string::npos)
      << missing.error().chain();

  Result<void*> libc = open("libc.so.6");
  ASSERT_TRUE(libc.ok());
  void (*nothing)() = nullptr;
  const Status s = function(*libc, "vt_no_such_function", &nothing);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "no symbol vt_no_such_function");
  // A failed lookup leaves the caller's pointer as it was.
  EXPECT_EQ(nothing, nullptr);
}

}  // namespace
}  // namespace vt::shared_library
