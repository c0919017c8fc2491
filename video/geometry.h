// How a stored frame is shown: turned and mirrored as its display matrix says,
// and stretched by its pixel aspect. Pure arithmetic, shared by the frame
// source and whatever reports a source's facts.
#pragma once

#include <cstdint>

namespace video {

// Display pixel (X, Y) shows stored pixel (p, q):
//   swap_axes false: p = mirror_x ? W-1-X : X,  q = mirror_y ? H-1-Y : Y
//   swap_axes true:  p = mirror_x ? W-1-Y : Y,  q = mirror_y ? H-1-X : X
// for a stored frame of W x H. With swap_axes the display is H x W.
struct Orientation {
    bool swap_axes = false;
    bool mirror_x = false;
    bool mirror_y = false;
    bool operator==(const Orientation&) const = default;
    bool upright() const { return !swap_axes && !mirror_x && !mirror_y; }
};

// The orientation that a display matrix (nine 32-bit values, 16.16 fixed point
// except the last column, as stored in video files) asks for, to the nearest
// quarter turn. A null or degenerate matrix leaves the frame as stored.
Orientation orientation_from_matrix(const int32_t* matrix);

// Clockwise quarter turns and mirroring, as tools describe it: 90 means the
// picture is turned a quarter clockwise for display.
Orientation orientation_from_turn(int clockwise_degrees, bool mirrored = false);

// Degrees clockwise that the display turns the stored frame (0, 90, 180, 270),
// and whether it is mirrored as well.
int clockwise_degrees(const Orientation& o);
bool mirrored(const Orientation& o);

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

// The stored size as turned for display.
Size turned_size(Size stored, const Orientation& o);

// The size a player shows: the stored width stretched by the pixel aspect
// sar_num / sar_den (rounded to the nearest pixel), then turned. An aspect that
// is unknown (0 or negative) counts as square.
Size display_size(Size stored, int sar_num, int sar_den, const Orientation& o);

}  // namespace video
