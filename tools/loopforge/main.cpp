/*
 * Passes all arguments, program name included, to run, whose result becomes the exit status.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "tools/loopforge/cli.h"

int main(int argc, char** argv) {
    return loopforge::run(std::vector<std::string>(argv, argv + argc), stdout);
}
