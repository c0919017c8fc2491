#include "video/geometry.h"

#include <cmath>
#include <cstdlib>
#include <initializer_list>

namespace video {

Orientation orientation_from_matrix(const int32_t* m) {
    if (!m) return {};
    // The 2 x 2 part maps stored (p, q) to display (a p + c q, b p + d q).
    const double a = m[0] / 65536.0, b = m[1] / 65536.0, c = m[3] / 65536.0, d = m[4] / 65536.0;
    if (!std::isfinite(a + b + c + d) || (a == 0 && b == 0) || (c == 0 && d == 0)) return {};
    Orientation o;
    if (std::fabs(a) + std::fabs(d) >= std::fabs(b) + std::fabs(c)) {
        o.mirror_x = a < 0;
        o.mirror_y = d < 0;
    } else {
        // Display X follows stored q, display Y stored p.
        o.swap_axes = true;
        o.mirror_y = c < 0;
        o.mirror_x = b < 0;
    }
    return o;
}

Orientation orientation_from_turn(int degrees, bool mirror) {
    int turn = ((degrees % 360) + 360) % 360;
    turn = ((turn + 45) / 90) % 4;
    Orientation o;
    switch (turn) {
        case 1:  // clockwise: the stored bottom-left corner comes to the top left
            o = {true, false, true};
            break;
        case 2:
            o = {false, true, true};
            break;
        case 3:
            o = {true, true, false};
            break;
        default:
            break;
    }
    // A mirror of the shown picture, left to right.
    if (mirror) {
        if (o.swap_axes)
            o.mirror_y = !o.mirror_y;
        else
            o.mirror_x = !o.mirror_x;
    }
    return o;
}

int clockwise_degrees(const Orientation& o) {
    for (int deg : {0, 90, 180, 270}) {
        if (orientation_from_turn(deg, false) == o) return deg;
        if (orientation_from_turn(deg, true) == o) return deg;
    }
    return 0;
}

bool mirrored(const Orientation& o) {
    return !(orientation_from_turn(clockwise_degrees(o), false) == o);
}

Size turned_size(Size s, const Orientation& o) {
    return o.swap_axes ? Size{s.height, s.width} : s;
}

Size display_size(Size s, int sar_num, int sar_den, const Orientation& o) {
    if (sar_num > 0 && sar_den > 0 && sar_num != sar_den) {
        const double w = std::round(static_cast<double>(s.width) * sar_num / sar_den);
        s.width = w > 2147483647.0 ? 2147483647 : static_cast<int>(w);
    }
    return turned_size(s, o);
}

}  // namespace video
