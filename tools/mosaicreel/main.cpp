/*
 * Passes the command line to run_mosaicreel and exits with its result.
 */
#include "tools/mosaicreel/reel.h"

int main(int argc, char** argv) {
    return run_mosaicreel(argc, argv);
}
