/*
 * Defines the global record and splits packed colours into BGR channels.
 */
#include "engine/mosa_data.h"

MosaData Mosa;

cv::Scalar to_scalar(int colour) {
    return cv::Scalar((colour >> 16) & 255, (colour >> 8) & 255, colour & 255, 0);
}

MosaData::MosaData() = default;

MosaData::~MosaData() = default;
