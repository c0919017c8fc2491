// The test programs' precompiled headers: the common ones and GoogleTest.
#pragma once

#include "cmake/pch/common.h"

#include <gtest/gtest.h>
