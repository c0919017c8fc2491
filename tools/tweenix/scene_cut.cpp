#include "tools/tweenix/scene_cut.h"

namespace tweenix {

bool IsSceneCut(double d, double threshold) {
    return threshold > 0 && d > threshold;
}

const cv::Mat& CutFrame(const cv::Mat& previous, const cv::Mat& current, int j, int ratio) {
    // t = j / ratio below one half: the previous frame is nearer.
    return 2 * j < ratio ? previous : current;
}

std::string CutLine(int frame) {
    return "SceneCut:\tframe=" + std::to_string(frame) + "\n";
}

}  // namespace tweenix
