// libFuzzer target for the reader of the update notice, which is not
// signed: no input may crash or hang it; every refusal carries a text;
// the version it reads compares without trouble.
#include <cstdint>
#include <string_view>

#include "agent/updater/version_info.h"
#include "common/testing/fuzz_check.h"
#include "common/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = vt::fuzz::input_text(data, size);
  auto info = vt::parse_version_info(text);
  if (vt::fuzz::refused(info, text)) return 0;
  (void)vt::version_at_least(vt::AGENT_VERSION, vt::strip_leading_v(info->latest_stable));
  return 0;
}
