// How good a picture a cell would show: its detail, and whether it is blank
// (a fade to black, a flash to white, a title card of one colour). Used to
// choose among candidate pictures of a cell's stretch.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

struct FrameScore {
    double detail = 0;  // variance of the Laplacian of the brightness; higher: sharper
    bool blank = true;  // nearly black, nearly white, or nearly one tone
};

// Scores a BGR picture (8-bit, 3 channels), best the cell-size picture that
// would be shown, so that detail is judged at the scale it is seen. An empty
// or unusable picture is blank with no detail.
FrameScore score_picture(const cv::Mat& bgr);

// The candidate to show, given the scores in time order: the most detailed
// non-blank one; a blank one only when all are blank (then the most detailed
// of them). Ties go to the earliest. -1 for no candidates.
int choose_candidate(const std::vector<FrameScore>& scores);
