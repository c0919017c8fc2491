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
    // Share of the pixels whose way there and back does not meet, the larger
    // of the two ways.
    double unmatched = 0;
    // One of the two frames is nearly one flat colour (black, white).
    bool one_flat = false;
};

// Whether so little of one frame is found in the other that the pair shows
// two different shots: its in-between frames are better plain copies than a
// blend of two pictures that do not belong together.
bool flow_found_no_match(const PairFlow& flow);

// How a pair that the flow cannot join is best bridged: a cut between two
// shots by copies of the nearer frame (the earlier one at the middle: which
// shot the missing moment showed is a coin toss there); a fade from or to a
// flat picture, or a flash, by a cross-fade.
void bridge_unmatched(const cv::Mat& previous, const cv::Mat& current, const PairFlow& flow,
                      double t, cv::Mat& out);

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
