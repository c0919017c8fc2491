/*
 * Hands the command line to run_tweenix and returns its status.
 */
#include "tools/tweenix/driver.h"

int main(int argc, char** argv) {
    return tweenix::run_tweenix(argc, argv);
}
