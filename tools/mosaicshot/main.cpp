/*
 * Passes the command line to run_mosaicshot and exits with its result.
 */
#include "tools/mosaicshot/shot.h"

int main(int argc, char** argv) {
    return run_mosaicshot(argc, argv);
}
