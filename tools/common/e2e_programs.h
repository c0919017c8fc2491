// The five programs as built beside the end-to-end tests; one definition for
// every test file of the target, which is compiled as one unit.
#pragma once

#include <string>

#include "testkit/testkit.h"

inline const std::string kShot = testkit::program("mosaicshot"),
                         kReel = testkit::program("mosaicreel"),
                         kLoop = testkit::program("mosaicloop"),
                         kForge = testkit::program("loopforge"),
                         kTween = testkit::program("tweenix");
