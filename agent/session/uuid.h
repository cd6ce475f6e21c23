// Random identifiers for sessions, commands and Live Activities.
#pragma once

#include <string>

namespace vt {

// A random UUID version 4 in lower-case hyphenated form
// ("xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx"), from the operating
// system's random source.
std::string new_uuid_v4();

}  // namespace vt
