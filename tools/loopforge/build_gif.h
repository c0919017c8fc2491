// Building the animated GIF from the loaded list.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace loopforge {

// Writes one frame for every list line from `start` on, each shown for
// `interval_ms`, repeating forever, to `output`. Throws Failure, leaving no
// file at `output` (and an old one unchanged), when a picture or the output
// fails.
void build_gif(const std::vector<std::string>& list, std::size_t start, const std::string& output,
               int interval_ms);

}  // namespace loopforge
