#pragma once

#include <string>

namespace loopforge {

// True when `path` names a regular file, symbolic links followed.
bool file_exists(const std::string& path);

}  // namespace loopforge
