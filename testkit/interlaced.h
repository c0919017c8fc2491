// Interlaced clips as TV recordings, DVDs and camcorders store them, made by
// the ffmpeg program, and the measures that tell a woven picture from a
// deinterlaced one.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace testkit {

// `frames` interlaced frames of w x h at 25 a second, woven from 50 fields of
// a picture panned sideways (so that whatever moves has comb teeth), with
// the top field first or the bottom one, encoded with `codec_args` (which
// say interlaced coding, e.g. "-c:v mpeg2video -flags +ilme+ildct"). With
// `interlaced` false: the same pictures, 25 a second, progressive.
void write_panned_clip(const std::string& path, int w, int h, int frames, bool interlaced,
                       bool top_first, const std::string& codec_args);

// Soft telecine as NTSC film DVDs store it: `frames` progressive pictures of
// film (24000/1001 a second) in an MPEG-2 program stream, flagged to be shown
// as 30000/1001 interlaced frames by repeating a field of every other picture
// (top field first and repeat-first-field in the 2:3 pattern). Each picture
// shows its index (see index_frame).
void write_soft_telecine(const std::string& path, int frames, int w, int h);

// Every frame of `path` as the ffmpeg program decodes it, through the filter
// `filter` (none when empty), as BGR.
std::vector<cv::Mat> ffmpeg_pictures(const std::string& path, const std::string& filter = "");

// Comb energy: the mean vertical second difference |p(y-1) - 2 p(y) + p(y+1)|
// of the grey picture. Woven fields of anything that moves make it large.
double comb(const cv::Mat& bgr);

}  // namespace testkit
