// A folder run's children share its cores: each is told its part, so that
// none plans its threads as if it had the machine to itself.
#pragma once

#include <cstddef>

namespace tools {

// The threads each of `at_once` children gets out of `budget`: twice the
// budget shared among the children that can run at once (at most `files`),
// rounded up, at least 1 and at most the budget. Twice, because the biggest files start first and
// the last ones still at work would otherwise leave most cores idle, and a
// child spends some of its time opening, seeking and writing.
int child_share(int budget, int at_once, size_t files);

// Hands child_share(this run's budget, ...) down to every child started
// from now on, through their environment.
void hand_down_share(int at_once, size_t files);

}  // namespace tools
