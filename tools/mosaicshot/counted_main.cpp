// mosaicshot that also tells, on standard error, how many pictures its
// decoders decoded (for bench/fast.sh).
#include <cinttypes>
#include <cstdio>

#include "frame_source.h"
#include "shot.h"

int main(int argc, char** argv) {
    const int status = run_mosaicshot(argc, argv);
    std::fprintf(stderr, "pictures decoded: %" PRId64 "\n", video::pictures_decoded());
    return status;
}
