// loopforge's failures: the programs' one error type, ending with exit code 3.
#pragma once

#include <string>

#include "platform/error.h"

namespace loopforge {

class Failure : public platform::Error {
  public:
    explicit Failure(const std::string& message, std::string reason = {})
        : platform::Error(message, 3, std::move(reason)) {}
};

}  // namespace loopforge
