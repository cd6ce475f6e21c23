/*
 * Loads the ICU common library at run time and calls it through a table of function pointers.
 * load() opens the file and fills the table, or returns an error if any symbol is missing, so an
 * existing IcuLibrary has all its functions. Lower-casing goes from UTF-8 to UTF-16, through ICU's
 * case mapping and back, with ICU's status checked after each call.
 */
#include "platform/process/icu_library.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "platform/shared_library/shared_library.h"

// The ICU headers rename every function to its versioned symbol
// (u_strToLower to u_strToLower_72); spelling a name through these macros
// gives the symbol exactly as a linked program would have asked for it.
#define VT_ICU_STRINGIFY_(x) #x
// Two levels are needed: the outer macro expands its argument first, so the # operator sees the
// versioned name and not the plain one.
#define VT_ICU_STRINGIFY(x) VT_ICU_STRINGIFY_(x)

namespace vt::process {

// decltype does not evaluate its operand, so the pointer types follow the ICU headers without
// creating a link-time reference to the functions.
struct IcuLibrary::Functions {
  decltype(&u_strFromUTF8WithSub) from_utf8 = nullptr;
  decltype(&u_strToLower) to_lower = nullptr;
  decltype(&u_strToUTF8) to_utf8 = nullptr;
  decltype(&u_isUWhiteSpace) is_white_space = nullptr;
  decltype(&u_errorName) error_name = nullptr;
};

std::string IcuLibrary::default_file() {
  return "libicuuc.so." VT_ICU_STRINGIFY(U_ICU_VERSION_MAJOR_NUM);
}

Result<IcuLibrary> IcuLibrary::load(const std::string& file) {
  const std::string context = "Unicode library unavailable";
  Result<void*> handle = shared_library::open(file);
  if (!handle.ok()) return handle.error().context(context);
  auto f = std::make_shared<Functions>();
  // The list is built in full before the loop starts, so all five lookups run and the first
  // failure in list order is reported.
  for (Status s :
       {shared_library::function(*handle, VT_ICU_STRINGIFY(u_strFromUTF8WithSub), &f->from_utf8),
        shared_library::function(*handle, VT_ICU_STRINGIFY(u_strToLower), &f->to_lower),
        shared_library::function(*handle, VT_ICU_STRINGIFY(u_strToUTF8), &f->to_utf8),
        shared_library::function(*handle, VT_ICU_STRINGIFY(u_isUWhiteSpace), &f->is_white_space),
        shared_library::function(*handle, VT_ICU_STRINGIFY(u_errorName), &f->error_name)}) {
    if (!s.ok()) return s.error().context(context);
  }
  return IcuLibrary(std::move(f));
}

Result<std::string> IcuLibrary::lower(std::string_view utf8) const {
  if (utf8.empty()) return std::string();
  // Lengths are int32_t in ICU, and lower-casing can triple a UTF-16 text.
  if (utf8.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 4)) {
    return Error("text too long to lower-case");
  }
  auto failed = [&](const char* step, UErrorCode status) {
    return Error(f_->error_name(status)).context(std::string("lower-casing failed: ") + step);
  };
  const auto len8_in = static_cast<int32_t>(utf8.size());

  // To UTF-16, lower-case in the root locale (full mapping, final sigma),
  // back to UTF-8.
  UErrorCode status = U_ZERO_ERROR;
  int32_t len16 = 0;
  // A call with no buffer only measures. ICU reports the needed length together with an overflow
  // status, which is therefore expected here.
  f_->from_utf8(nullptr, 0, &len16, utf8.data(), len8_in, 0xFFFD, nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return failed("from UTF-8", status);
  std::vector<UChar> src(static_cast<size_t>(len16) + 1);
  // ICU functions do nothing when the status passed in is already a failure, so it must be cleared
  // after the measuring call.
  status = U_ZERO_ERROR;
  f_->from_utf8(src.data(), static_cast<int32_t>(src.size()), &len16, utf8.data(), len8_in, 0xFFFD,
                nullptr, &status);
  if (U_FAILURE(status)) return failed("from UTF-8", status);

  std::vector<UChar> lowered(static_cast<size_t>(len16) * 3 + 1);
  status = U_ZERO_ERROR;
  int32_t lower_len = f_->to_lower(lowered.data(), static_cast<int32_t>(lowered.size()), src.data(),
                                   len16, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // The failed call returned the length it needs, so one retry with that size is enough.
    lowered.resize(static_cast<size_t>(lower_len) + 1);
    status = U_ZERO_ERROR;
    lower_len = f_->to_lower(lowered.data(), static_cast<int32_t>(lowered.size()), src.data(),
                             len16, "", &status);
  }
  if (U_FAILURE(status)) return failed("lower", status);

  int32_t len8 = 0;
  status = U_ZERO_ERROR;
  f_->to_utf8(nullptr, 0, &len8, lowered.data(), lower_len, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return failed("to UTF-8", status);
  // There is no room for ICU's terminating null; that yields only a warning status, which
  // U_FAILURE does not count, and std::string keeps its own terminator.
  std::string out(static_cast<size_t>(len8), '\0');
  status = U_ZERO_ERROR;
  f_->to_utf8(out.data(), len8, &len8, lowered.data(), lower_len, &status);
  if (U_FAILURE(status)) return failed("to UTF-8", status);
  return out;
}

bool IcuLibrary::is_white_space(char32_t c) const {
  return f_->is_white_space(static_cast<UChar32>(c)) != 0;
}

const Result<IcuLibrary>& system_icu() {
  // A function-local static is initialised once, even with several threads calling. A failed load
  // is kept as well and not tried again.
  static const Result<IcuLibrary> library = IcuLibrary::load(IcuLibrary::default_file());
  return library;
}

}  // namespace vt::process
