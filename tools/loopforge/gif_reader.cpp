/*
 * Decodes the first image of a GIF into a BGR picture the size of its screen. read_gif opens the
 * file and has read_first_image walk the records up to that image, collecting its indices and
 * transparent colour; it then fills a canvas with the background and paints the pixels through the
 * colour table. Later frames are not read. Problems surface as Failure, either the general
 * decoding one or the one for too many pixels.
 */
#include "tools/loopforge/gif_reader.h"

#include <gif_lib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "tools/loopforge/failure.h"
#include "tools/loopforge/picture.h"

namespace loopforge {
namespace {

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};
using GifHandle = std::unique_ptr<GifFileType, GifCloser>;

// The descriptor is a shallow copy whose ColorMap still belongs to the giflib handle, so the
// handle must stay open while this is in use.
struct Decoded {
    GifImageDesc desc;
    std::vector<GifByteType> pixels;  // desc.Width x desc.Height, rows in display order
    int transparent = NO_TRANSPARENT_COLOR;
};

// Reads records up to and including the first image. False on any error;
// throws before allocating a screen or frame over kMaxPixels.
bool read_first_image(GifFileType* gif, Decoded& out, const std::string& path) {
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) return false;
        if (type == TERMINATE_RECORD_TYPE) return false;  // no image at all
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
            // block[0] is the sub-block's length and the data starts after it. With several
            // control blocks ahead of the image, the last one readable wins.
            if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
                GraphicsControlBlock gcb;
                if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) {
                    out.transparent = gcb.TransparentColor;
                }
            }
            // The remaining sub-blocks have to be consumed, up to the null block, before the next
            // record can be read.
            while (block != nullptr) {
                if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
            }
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif) == GIF_ERROR) return false;
        out.desc = gif->Image;
        const int w = out.desc.Width, h = out.desc.Height;
        if (w <= 0 || h <= 0) return false;
        // The screen as it will be composed: widened to hold the image.
        const long long sw = std::max<long long>(gif->SWidth, 0LL + out.desc.Left + w);
        // Computed in long long because sides of 65535 already give 4294836225 pixels, more than a
        // 32-bit int holds. read_gif sizes its canvas by the same rule, so this limit covers it
        // too.
        const long long sh = std::max<long long>(gif->SHeight, 0LL + out.desc.Top + h);
        if (sw * sh > kMaxPixels)
            throw Failure("Picture too large for a GIF: " + path, too_many_pixels(sw, sh));
        out.pixels.resize(static_cast<std::size_t>(w) * h);
        auto line = [&](int y) {
            return DGifGetLine(gif, out.pixels.data() + static_cast<std::size_t>(y) * w, w) ==
                   GIF_OK;
        };
        if (out.desc.Interlace) {
            // Interlaced rows arrive in four passes, each put straight at its display row. For
            // height 10: 0 and 8, then 4, then 2 and 6, then the odd rows.
            constexpr int first[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass) {
                for (int y = first[pass]; y < h; y += step[pass]) {
                    if (!line(y)) return false;
                }
            }
        } else {
            for (int y = 0; y < h; ++y) {
                if (!line(y)) return false;
            }
        }
        return true;
    }
}

}  // namespace

cv::Mat read_gif(const std::string& path) {
    // Prepared once, as several checks and the last handler throw the same message.
    const Failure failure("Can't decode picture: " + path);
    try {
        int error = 0;
        GifHandle gif(DGifOpenFileName(path.c_str(), &error));
        if (!gif) throw failure;
        Decoded image;
        if (!read_first_image(gif.get(), image, path)) throw failure;
        // The image's own colour table wins over the global one, as GIF says.
        const ColorMapObject* map =
            image.desc.ColorMap != nullptr ? image.desc.ColorMap : gif->SColorMap;
        if (map == nullptr) throw failure;

        cv::Vec3b background(0, 0, 0);
        // Stays black when there is no global table or the background index lies beyond it.
        if (gif->SColorMap != nullptr && gif->SBackGroundColor < gif->SColorMap->ColorCount) {
            const GifColorType c = gif->SColorMap->Colors[gif->SBackGroundColor];
            background = cv::Vec3b(c.Blue, c.Green, c.Red);
        }
        // Viewers widen a screen too small for its first image; so do we.
        const int width = std::max(gif->SWidth, image.desc.Left + image.desc.Width);
        const int height = std::max(gif->SHeight, image.desc.Top + image.desc.Height);
        cv::Mat canvas(height, width, CV_8UC3,
                       cv::Scalar(background[0], background[1], background[2]));
        for (int y = 0; y < image.desc.Height; ++y) {
            const GifByteType* row =
                image.pixels.data() + static_cast<std::size_t>(y) * image.desc.Width;
            // Needs no clipping, since the canvas was made large enough for the image's right and
            // bottom edges.
            auto* out = canvas.ptr<cv::Vec3b>(image.desc.Top + y) + image.desc.Left;
            for (int x = 0; x < image.desc.Width; ++x) {
                const int index = row[x];
                // Leaves the background colour showing through.
                if (index == image.transparent) continue;
                // A pixel may name a colour past the table's end, such as index 5 in a table of 4;
                // it becomes black instead of reading beyond the array.
                if (index >= map->ColorCount) {
                    out[x] = cv::Vec3b(0, 0, 0);
                    continue;
                }
                const GifColorType c = map->Colors[index];
                out[x] = cv::Vec3b(c.Blue, c.Green, c.Red);
            }
        }
        return canvas;
    } catch (const Failure&) {
        // Passed on unchanged so that the message about size is not replaced by the general one
        // below.
        throw;
    } catch (const std::exception&) {
        // Allocation of an absurd screen size and the like.
        throw failure;
    }
}

}  // namespace loopforge
