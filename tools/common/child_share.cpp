/*
 * Splits the thread budget among concurrent children and passes the share on through the
 * environment.
 */
#include "tools/common/child_share.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/cpu_budget.h"

namespace tools {

int child_share(int budget, int at_once, size_t files) {
    // At least 1, so the division below never meets zero.
    const int n =
        static_cast<int>(std::clamp<size_t>(files, 1, static_cast<size_t>(std::max(at_once, 1))));
    budget = std::max(budget, 1);
    // Budget 15, n 3: 32 / 3 gives 10.
    return std::clamp((2 * budget + n - 1) / n, 1, budget);
}

void hand_down_share(int at_once, size_t files) {
    const int share = child_share(platform::thread_budget(), at_once, files);
    setenv(platform::kThreadShareVariable, std::to_string(share).c_str(), 1);
}

}  // namespace tools
