// Global motion between two frames, measured by block matching on thumbnails.
//
// Images are 8-bit BGR, 3 bytes a pixel, rows back to back. A shift (dx, dy)
// means that the content at (x, y) of the previous image is at (x + dx, y + dy)
// of the current one.
#pragma once

#include <cstdint>

namespace tweenix {

// Nearest-neighbour sampling that maps the corner pixels of the source onto the
// corner pixels of the destination.
void resample_image(const std::uint8_t* src, int src_width, int src_height, std::uint8_t* dst,
                    int dst_width, int dst_height);

// Mean over the overlapping pixels of the summed absolute channel differences
// between previous(x, y) and current(x + sx, y + sy): 0 to 765. A shift that
// leaves no overlap gives +infinity.
double get_difference(const std::uint8_t* previous, const std::uint8_t* current, int w, int h,
                      int sx, int sy);

// What a search found: the best shift's difference, and whether it took the
// search of every shift (the program tells that one).
struct MotionSearch {
    double difference = 0;
    bool searched_all = false;
};

// Searches the shifts within (rx, ry) of (dx, dy), then all shifts when the best
// one lies on the edge of that window. On return (dx, dy) holds the best shift.
// Ties go to the lowest x, then the lowest y.
MotionSearch find_motion(const std::uint8_t* previous, const std::uint8_t* current, int w, int h,
                         int rx, int ry, int& dx, int& dy);

// Searches every shift from (-w/2, -h/2) to (w/2, h/2).
MotionSearch find_motion_force(const std::uint8_t* previous, const std::uint8_t* current, int w,
                               int h, int& dx, int& dy);

}  // namespace tweenix
