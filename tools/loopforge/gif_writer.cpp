#include "tools/loopforge/gif_writer.h"

#include <gif_lib.h>
#include <unistd.h>

#include <memory>

#include "tools/loopforge/failure.h"

namespace loopforge {

std::uint16_t gif_delay(int interval_ms) {
    // Conversion to an unsigned type is defined as modulo 2^16.
    return static_cast<std::uint16_t>(interval_ms / 10);
}

GifWriter::GifWriter(int fd, std::string name) : name_(std::move(name)) {
    int error = 0;
    gif_ = EGifOpenFileHandle(fd, &error);
    if (gif_ == nullptr) {
        ::close(fd);
        throw Failure("Can't write output file: " + name_);
    }
    // The stream is written record by record, so giflib cannot see the
    // extensions in advance to pick the version itself.
    EGifSetGifVersion(gif_, true);
}

GifWriter::~GifWriter() {
    if (gif_ != nullptr) {
        int error = 0;
        EGifCloseFile(gif_, &error);
    }
}

void GifWriter::check(int result) {
    if (result == GIF_ERROR) throw Failure("Can't write output file: " + name_);
}

void GifWriter::put_screen(int width, int height) {
    check(EGifPutScreenDesc(gif_, width, height, 8, 0, nullptr));
}

void GifWriter::put_loop_forever() {
    static const GifByteType id[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
    static const GifByteType loop[] = {1, 0, 0};  // sub-block 1, count 0 (little endian)
    check(EGifPutExtensionLeader(gif_, APPLICATION_EXT_FUNC_CODE));
    check(EGifPutExtensionBlock(gif_, sizeof id, id));
    check(EGifPutExtensionBlock(gif_, sizeof loop, loop));
    check(EGifPutExtensionTrailer(gif_));
}

void GifWriter::put_control(std::uint16_t delay, int transparent) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSE_DO_NOT;
    gcb.UserInputFlag = false;
    gcb.DelayTime = delay;
    gcb.TransparentColor = transparent < 0 ? NO_TRANSPARENT_COLOR : transparent;
    GifByteType block[4];
    EGifGCBToExtension(&gcb, block);
    check(EGifPutExtension(gif_, GRAPHICS_EXT_FUNC_CODE, sizeof block, block));
}

void GifWriter::put_image(int width, int height, const std::vector<Rgb>& palette,
                          const std::uint8_t* indices) {
    // A colour table holds a power of two entries, at least two.
    int size = 2;
    while (size < static_cast<int>(palette.size())) size *= 2;
    std::vector<GifColorType> colors(size, GifColorType{0, 0, 0});
    for (std::size_t i = 0; i < palette.size() && i < colors.size(); ++i) {
        colors[i] = GifColorType{palette[i].r, palette[i].g, palette[i].b};
    }
    struct MapFree {
        void operator()(ColorMapObject* map) const { GifFreeMapObject(map); }
    };
    std::unique_ptr<ColorMapObject, MapFree> map(GifMakeMapObject(size, colors.data()));
    if (!map) throw Failure("Can't write output file: " + name_);
    // giflib copies the map into its own image record.
    check(EGifPutImageDesc(gif_, 0, 0, width, height, false, map.get()));
    for (int y = 0; y < height; ++y) {
        // giflib takes a non-const row but only reads it.
        auto* row = const_cast<GifPixelType*>(indices + static_cast<std::size_t>(y) * width);
        check(EGifPutLine(gif_, row, width));
    }
}

void GifWriter::close() {
    int error = 0;
    GifFileType* gif = gif_;
    gif_ = nullptr;  // freed by giflib whatever the result
    check(EGifCloseFile(gif, &error));
}

}  // namespace loopforge
