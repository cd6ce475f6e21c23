// Facts about the running process that the tool needs: where its executable
// lies, who runs it and which file permission bits new files lose.
#pragma once

#include <string>

#include "common/error.h"

namespace vt::self {

// Absolute path of the running executable (links resolved).
Result<std::string> executable_path();

// The real user id of the calling process.
unsigned real_uid();

// The process's file mode creation mask (umask), read without changing it.
unsigned file_creation_mask();

}  // namespace vt::self
