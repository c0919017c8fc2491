/*
 * Builds an in-between frame by layering two shifted copies over an unshifted one. copy_shifted
 * clips the moved image to the frame, and make_inbetween_frame picks the shifts and the order of
 * the layers.
 */
#include "tools/tweenix/inbetween.h"

#include <algorithm>
#include <cstring>

namespace tweenix {

void copy_shifted(std::uint8_t* dst, const std::uint8_t* src, int w, int h, int sx, int sy) {
    // A shift by the full size or more leaves no overlap. Returning here also keeps x1 - x0
    // positive before it becomes an unsigned length.
    if (w <= 0 || h <= 0 || sx <= -w || sx >= w || sy <= -h || sy >= h) return;
    // The source columns that stay inside. For w=10, sx=3 copies columns 0 to 6 onto 3 to 9, and
    // sx=-3 copies 3 to 9 onto 0 to 6.
    const int x0 = std::max(0, -sx), x1 = std::min(w, w - sx);
    const int y0 = std::max(0, -sy), y1 = std::min(h, h - sy);
    const std::size_t stride = 3 * static_cast<std::size_t>(w);
    const std::size_t len = 3 * static_cast<std::size_t>(x1 - x0);
    for (int y = y0; y < y1; ++y) {
        std::memcpy(dst + static_cast<std::size_t>(y + sy) * stride + 3 * std::size_t(x0 + sx),
                    src + static_cast<std::size_t>(y) * stride + 3 * std::size_t(x0), len);
    }
}

void make_inbetween_frame(const cv::Mat& previous, const cv::Mat& current, int DX, int DY, int j,
                          int ratio, cv::Mat& work) {
    CV_Assert(previous.type() == CV_8UC3 && current.type() == CV_8UC3 &&
              previous.size() == current.size() && previous.isContinuous() &&
              current.isContinuous() && ratio > 0);
    const double t = static_cast<double>(j) / ratio;
    // Each product truncated toward zero on its own, so a and b may fall a pixel
    // short of the whole motion between them.
    const int ax = static_cast<int>(t * DX), ay = static_cast<int>(t * DY);
    // The later frame is moved back by the rest of the way. At t = 0.5 with DX=5, ax is 2 and bx
    // is -2.
    const int bx = static_cast<int>(-(1 - t) * DX), by = static_cast<int>(-(1 - t) * DY);
    // Exactly halfway counts as nearer to the later frame.
    const bool previous_nearer = t < 0.5;
    const cv::Mat& nearer = previous_nearer ? previous : current;
    // The unshifted copy fills the places neither shifted layer reaches.
    nearer.copyTo(work);
    CV_Assert(work.isContinuous());
    const int w = previous.cols, h = previous.rows;
    // The nearer frame is copied last, so it covers the other where both land.
    if (previous_nearer) {
        copy_shifted(work.data, current.data, w, h, bx, by);
        copy_shifted(work.data, previous.data, w, h, ax, ay);
    } else {
        copy_shifted(work.data, previous.data, w, h, ax, ay);
        copy_shifted(work.data, current.data, w, h, bx, by);
    }
}

}  // namespace tweenix
