// In-between frames from dense motion (flow=1): one motion vector per pixel,
// measured both ways between the two frames, so that things moving on their
// own land where they belong at the in-between's moment.
#pragma once

#include <opencv2/core.hpp>

namespace tweenix {

// Dense motion of one pair, both ways. Vectors in pixels: content at p of
// `previous` is at p + forward(p) of `current`; backward the other way.
struct PairFlow {
    cv::Mat forward;   // CV_32FC2, the frames' size
    cv::Mat backward;  // CV_32FC2
    // How badly each pixel matches where its vector puts it in the other
    // frame (colour difference plus the disagreement of the way back).
    cv::Mat forward_cost;   // CV_32F, for the pixels of `previous`
    cv::Mat backward_cost;  // CV_32F, for those of `current`
};

// Measures the motion of `previous` to `current` (same size, CV_8UC3) and
// back. (DX, DY): the pair's global shift, the search's starting guess.
PairFlow measure_flow(const cv::Mat& previous, const cv::Mat& current, int DX, int DY);

// Builds in `out` the frame at moment t (0 < t < 1): each pixel's motion is
// the vector carried to it from the frame that shows it best, both frames are
// moved back along it and blended by nearness in time and by how well each
// frame's own motion agrees there, so that a frame that hides the spot does
// not show through.
void flow_inbetween(const cv::Mat& previous, const cv::Mat& current, const PairFlow& flow, double t,
                    cv::Mat& out);

}  // namespace tweenix
