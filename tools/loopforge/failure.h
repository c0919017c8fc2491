// The one error convention of loopforge: a Failure carries the single line
// that the program prints before ending with exit code 3.
#pragma once

#include <stdexcept>
#include <string>

namespace loopforge {

class Failure : public std::runtime_error {
  public:
    explicit Failure(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace loopforge
