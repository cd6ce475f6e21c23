// Reading the laptop lid.
//
// The lid is the first /proc/acpi/button/lid/*/state (in name order), whose
// text is "state:" followed by blanks and "open" or "closed". When
// VELLUMTIDE_LID_STATE is set and not empty it names a file of the same form
// that is read instead (tests, sandboxes). A missing file or any other text
// reads as unknown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vt::power {

// true = closed, false = open, none = unknown.
std::optional<bool> read_lid_state();

// The same for one given file.
std::optional<bool> read_lid_state_file(const std::string& path);

// The state a file's text names, or none.
std::optional<bool> parse_lid_state(std::string_view text);

}  // namespace vt::power
