#include "tools/tweenix/scene_cut.h"

namespace tweenix {

bool is_scene_cut(double d, double threshold) {
    return threshold > 0 && d > threshold;
}

const cv::Mat& cut_frame(const cv::Mat& previous, const cv::Mat& current, int j, int ratio) {
    // t = j / ratio below one half: the previous frame is nearer.
    return 2 * j < ratio ? previous : current;
}

std::string cut_line(int frame) {
    return "SceneCut:\tframe=" + std::to_string(frame) + "\n";
}

}  // namespace tweenix
