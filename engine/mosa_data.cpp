#include "mosa_data.h"

MosaData Mosa;

cv::Scalar to_scalar(int colour) {
    return cv::Scalar((colour >> 16) & 255, (colour >> 8) & 255, colour & 255, 0);
}

MosaData::MosaData() {
    for (int i = 0; i < kMaxCells; ++i) capture_next_[i] = -1;
}

MosaData::~MosaData() = default;
