#include "video_out.h"

VideoOut::~VideoOut() {
    release();
}

bool VideoOut::open(const std::string& path, int fourcc, double fps, cv::Size size) {
    release();
    try {
        return writer_.open(path, cv::CAP_FFMPEG, fourcc, fps, size, true);
    } catch (const cv::Exception&) {
        return false;
    }
}

void VideoOut::append(const cv::Mat& frame) {
    try {
        writer_.write(frame);
    } catch (const cv::Exception&) {
        // A frame the writer cannot store is lost; the run goes on.
    }
}

void VideoOut::release() {
    try {
        writer_.release();
    } catch (const cv::Exception&) {
    }
}
