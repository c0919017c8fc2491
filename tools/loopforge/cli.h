#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace loopforge {

// The whole program: `args` as received (argument 0 is the program's name),
// messages to `out`. Returns the exit code.
int run(const std::vector<std::string>& args, std::FILE* out);

}  // namespace loopforge
