/*
 * Reads a whole GIF through giflib and replays it frame by frame on one shared screen. Each frame
 * records its raw extensions, its control values and a copy of the screen as it looks once drawn;
 * its disposal is applied afterwards and so shows only in later frames.
 */
#include "tools/loopforge/gif_inspect.h"

#include <gif_lib.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace gif_inspect {

Gif load(const std::string& path) {
    Gif out;
    {
        // The signature is taken from the raw bytes; gcount keeps it shorter than six when the
        // file is.
        std::ifstream in(path, std::ios::binary);
        char sig[6] = {};
        in.read(sig, 6);
        out.signature.assign(sig, static_cast<std::size_t>(in.gcount()));
    }
    // Closes the handle on the throwing paths as well.
    struct Closer {
        void operator()(GifFileType* g) const {
            int e;
            DGifCloseFile(g, &e);
        }
    };
    int error = 0;
    std::unique_ptr<GifFileType, Closer> gif(DGifOpenFileName(path.c_str(), &error));
    if (!gif || DGifSlurp(gif.get()) != GIF_OK)
        throw std::runtime_error("giflib can't read " + path);
    out.width = gif->SWidth;
    out.height = gif->SHeight;
    out.global_table = gif->SColorMap != nullptr;

    cv::Mat screen(out.height, out.width, CV_8UC3, cv::Scalar::all(0));
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage& image = gif->SavedImages[i];
        Frame frame;
        frame.left = image.ImageDesc.Left;
        frame.top = image.ImageDesc.Top;
        frame.width = image.ImageDesc.Width;
        frame.height = image.ImageDesc.Height;
        for (int e = 0; e < image.ExtensionBlockCount; ++e) {
            const ExtensionBlock& b = image.ExtensionBlocks[e];
            frame.extensions.push_back(
                {b.Function, std::string(reinterpret_cast<const char*>(b.Bytes), b.ByteCount)});
        }
        GraphicsControlBlock gcb;
        // Without a control block the fields stay -1, which no pixel index can equal, so nothing
        // is treated as transparent.
        if (DGifSavedExtensionToGCB(gif.get(), i, &gcb) == GIF_OK) {
            frame.has_control = true;
            frame.delay = gcb.DelayTime;
            frame.transparent = gcb.TransparentColor;
            frame.disposal = gcb.DisposalMode;
        }
        const ColorMapObject* map =
            image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
        if (map == nullptr) throw std::runtime_error("no colour table in " + path);
        frame.colours = map->ColorCount;

        // Copied before drawing, since DISPOSE_PREVIOUS has to bring this state back.
        const cv::Mat before = screen.clone();
        for (int y = 0; y < frame.height; ++y) {
            for (int x = 0; x < frame.width; ++x) {
                const int sx = frame.left + x, sy = frame.top + y;
                // Pixels outside the logical screen are dropped, not drawn on a widened one.
                if (sx >= out.width || sy >= out.height) continue;
                const int index = image.RasterBits[static_cast<std::size_t>(y) * frame.width + x];
                if (index == frame.transparent) continue;
                const GifColorType c =
                    index < map->ColorCount ? map->Colors[index] : GifColorType{};
                screen.at<cv::Vec3b>(sy, sx) = cv::Vec3b(c.Blue, c.Green, c.Red);
            }
        }
        // Must be a deep copy taken before disposal, because later frames go on drawing into the
        // same screen.
        frame.screen = screen.clone();
        // Clipped because a region reaching past the matrix makes OpenCV throw: left 8 and width 5
        // on a screen 10 wide leave 2 columns.
        const cv::Rect area = cv::Rect(frame.left, frame.top, frame.width, frame.height) &
                              cv::Rect(0, 0, out.width, out.height);
        if (frame.disposal == DISPOSE_BACKGROUND) screen(area).setTo(cv::Scalar::all(0));
        if (frame.disposal == DISPOSE_PREVIOUS) before.copyTo(screen);
        out.frames.push_back(std::move(frame));
    }
    return out;
}

}  // namespace gif_inspect
