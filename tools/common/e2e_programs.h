// The five programs as built beside the end-to-end tests; one definition for
// every test file of the target, which is compiled in batches.
#pragma once

#include <string>

inline const std::string kShot = MOSAICSHOT_BIN, kReel = MOSAICREEL_BIN, kLoop = MOSAICLOOP_BIN,
                         kForge = LOOPFORGE_BIN, kTween = TWEENIX_BIN;
