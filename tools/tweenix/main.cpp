#include <cstdio>
#include <exception>

#include "tools/tweenix/driver.h"

int main(int argc, char** argv) {
    // Progress shows up line by line, also through a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        return tweenix::RunTweenix(argc, argv);
    } catch (const std::exception& e) {
        std::printf("Error: %s\n", e.what());
        return 1;
    }
}
