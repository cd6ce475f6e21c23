// libFuzzer target for the reader of a stored blocklist (the `domains`
// column that Db::default_blocklist reads; the file is the user's, so any
// text can be there). No input may crash or hang it; every refusal carries a
// text; a list that reads is written back and read again to the same list.
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/db/blocklist_json.h"
#include "common/testing/fuzz_check.h"

using vt::fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = vt::fuzz::input_text(data, size);
  auto domains = vt::parse_blocklist_json(text);
  if (vt::fuzz::refused(domains, text)) return 0;
  auto written = vt::blocklist_json(*domains);
  if (!written.ok()) fail("a list that was read cannot be written", written.error().message());
  auto again = vt::parse_blocklist_json(*written);
  if (!again.ok()) fail("written list does not read back", again.error().message());
  if (*again != *domains) fail("written list reads back differently", *written);
  return 0;
}
