// mosaicshot that also tells, on standard error, how many pictures its
// decoders decoded (for bench/fast.sh).
#include <cinttypes>
#include <cstdio>

#include "tools/mosaicshot/shot.h"
#include "video/frame_source.h"

int main(int argc, char** argv) {
    const int status = run_mosaicshot(argc, argv);
    std::fprintf(stderr, "pictures decoded: %" PRId64 "\n", video::pictures_decoded());
    return status;
}
