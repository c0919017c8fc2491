// Scene cuts (scene_cut=T): a pair of frames whose best match is worse than T
// shows two different shots, and moving one along a motion measured between
// them would only tear both into a collage. Its in-between frames are copies
// of the nearer source frame instead.
#pragma once

#include <opencv2/core.hpp>
#include <string>

namespace tweenix {

// Whether a pair whose best match has difference value `d` (as the motion
// search returns it: the mean over pixels of the summed differences of the
// three channels, 0 to 765) is a cut. A threshold of 0 turns detection off.
bool is_scene_cut(double d, double threshold);

// The in-between frame j of `ratio` at a cut: the previous frame before the
// middle, the current frame from the middle on, as the layering puts the
// nearer frame on top.
const cv::Mat& cut_frame(const cv::Mat& previous, const cv::Mat& current, int j, int ratio);

// The line printed after the motion line of a cut; `frame` is the source
// frame that starts the new shot.
std::string cut_line(int frame);

}  // namespace tweenix
