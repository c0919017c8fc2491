/*
 * Hands the command line to run_mosaicloop and exits with its result.
 */
#include "tools/mosaicloop/loop.h"

int main(int argc, char** argv) {
    return run_mosaicloop(argc, argv);
}
