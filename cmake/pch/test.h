// The test programs' precompiled headers: the common ones and GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include "cmake/pch/common.h"
