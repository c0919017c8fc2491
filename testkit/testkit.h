// Helpers shared by the end-to-end tests: running a program, scratch folders,
// and small videos whose frames carry their own index.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>

namespace testkit {

struct RunResult {
    int exit_code = -1;  // 0..255 as the shell reports it; 128 + n for signal n
    std::string out;     // standard output
    std::string err;     // standard error
};

// How long any program a test starts may run. One that runs longer is
// killed and the test fails, naming the program and its command line: a hung
// program would otherwise hold the whole test run.
constexpr std::chrono::seconds kProgramDeadline{180};

// Runs argv[0] (a path) with the arguments, without a shell, in cwd if not
// empty, up to the deadline.
RunResult run(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

// The path of the built program `name`: beside the running test program, as
// every build puts its programs and tests in one folder. A test program
// copied into another build (see mosaic_driver) runs that build's programs.
std::string program(const std::string& name);

// The path of program `name` as the shell would find it on PATH; empty when
// there is none.
std::string find_program(const std::string& name);
// Runs like run(), but with standard error on a pseudo-terminal (as in an
// interactive shell); `err` gets what the terminal showed.
RunResult run_on_terminal(const std::vector<std::string>& argv,
                          const std::filesystem::path& cwd = {});

// Starts argv[0] in cwd (if not empty) with SIGINT, SIGTERM and SIGHUP at
// their default actions and its output discarded; returns its pid.
int start(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});
// Waits for a program that start() began (or any child) to end, up to the
// deadline; returns its wait status, or -1 when it was killed for being late.
int wait(int pid);

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// A folder of files, named as TempDir names them.
class Folder {
  public:
    Folder() = default;
    Folder(std::filesystem::path path) : path_(std::move(path)) {}
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// Throws, naming `what`, unless `made`: for the makers of shared inputs.
void must(bool made, const std::string& what);

constexpr int kIndexBits = 16;

// A folder of read-only inputs that `make` fills once per build of the test
// program and every test process then shares: ctest runs each test in a
// process of its own, which would otherwise make them again each time. A
// process that finds them half made (its maker was killed) makes them anew.
// With MOSAIC_TEST_INPUTS set, they live there under `name` and are made once
// for every build that runs with it. `make` throws when it fails, so that
// nothing half made is taken for whole.
std::filesystem::path shared_inputs(const std::string& name,
                                    const std::function<void(const std::filesystem::path&)>& make);

// A frame that shows `index` as 16 vertical stripes (most significant bit on the
// left, white = 1), over a colour that changes with the index.
cv::Mat index_frame(int index, int width, int height);

// Reads the index back from the stripes inside `area` of `img` (-1 when the
// area is uniformly black, as a cell past the end of its range is).
int read_index(const cv::Mat& img, const cv::Rect& area);

// Writes `frames` index frames with OpenCV's writer. FFV1 keeps them lossless.
void write_index_video(const std::string& path, int frames, int width, int height, double fps,
                       const std::string& fourcc = "FFV1");

// Same frames as an H.264 file with B-frames and a keyframe every `gop` frames,
// encoded by the ffmpeg program (the kind of file users bring).
void write_index_video_h264(const std::string& path, int frames, int width, int height, int fps,
                            int gop);

// An MP4 at 1 fps of `pictures` index frames, frame f showing index f + 1:
// the edit list cuts off the keyframe that comes first (index 0), and the two
// B-frames after the next keyframe refer to both, as every keyframe's do
// (open GOPs of three, I B B; H.264 4:4:4). Throws when ffmpeg fails.
void write_cut_keyframe_video(const std::string& path, int pictures, int width, int height);

// A variable-rate file: frame k starts at times_ms[k] (from 0, rising) and
// shows the index times_ms[k]. Encoded by the ffmpeg program with
// `codec_args` (by default H.264 with B-frames).
void write_timed_index_video(const std::string& path, const std::vector<int>& times_ms, int width,
                             int height,
                             const std::string& codec_args =
                                 "-c:v libx264 -preset ultrafast "
                                 "-bf 2 -crf 12 -pix_fmt yuv420p "
                                 "-enc_time_base 1/1000");

// Runs the ffmpeg program with `args` (quiet, overwriting); throws on failure.
void ffmpeg(const std::string& args);

// What a cell must show of `frame` at w x h: nearest samples, the pixel at
// (x * cols / w, y * rows / h).
cv::Mat sampled(const cv::Mat& frame, int w, int h);

// Every frame of a video, read in order.
std::vector<cv::Mat> read_all_frames(const std::string& path);

// Colour distance of two BGR pictures of one size: the mean CIE 1976 ΔE
// over all pixels, in CIELAB as OpenCV computes it.
double mean_delta_e(const cv::Mat& a, const cv::Mat& b);

// Writes `frames` raw 4:2:0 10-bit pictures of w x h (w and h even) to
// `path`: grey patches side by side, patch k with the luma code codes[k]
// and neutral chroma, for ffmpeg to encode with tags of a test's choice.
void write_grey_patches_yuv10(const std::string& path, const std::vector<int>& codes, int w, int h,
                              int frames);

// Copies the first stream of `in` into the MP4 file `out`, giving that
// stream side data of FFmpeg's type `type` (an AVPacketSideDataType) with
// `size` bytes from `data`. False when FFmpeg refuses.
bool remux_with_side_data(const std::string& in, const std::string& out, int type, const void* data,
                          size_t size);

// Copies the first stream of `in` into `out` (the container chosen by its
// name, with `muxer_options` such as "movflags=frag_keyframe+empty_moov"),
// the payload of packets `first_bad` to `end_bad` - 1 (counted from 0)
// overwritten by the same pseudo-random bytes each time: a file that opens
// but whose pictures there do not decode. False when FFmpeg refuses.
bool remux_with_garbage(const std::string& in, const std::string& out, int first_bad,
                        int end_bad = 1 << 30, const std::string& muxer_options = "");

// Copies the first stream of `in` into `out` (its container by extension) in
// a millisecond time base, with no frame rate and no packet durations, as
// muxers write that leave out the default duration (Matroska) or the
// metadata (FLV). False when FFmpeg refuses.
bool remux_without_rate(const std::string& in, const std::string& out);

// Copies the first stream of `in` into the MP4 file `out` with every
// timestamp `frames` frame durations earlier: the muxer writes an edit list
// that cuts those pictures off, and they stay in the file, flagged to be
// decoded and not shown. False when FFmpeg refuses.
bool remux_cut_by_edit_list(const std::string& in, const std::string& out, int frames);

// Marks the durations in an MP4's movie, track and media headers (version 0)
// as unknown, all ones, as live fragmented files have them.
void mark_mp4_duration_unknown(const std::string& path);

// Opens `url` in headless Chromium (through its DevTools protocol) and
// returns the text that the page's `window.result` promise gives. Throws
// when Chromium is missing, ends or takes longer than `timeout_s`.
std::string browser_result(const std::string& url, int timeout_s = 120);

// A path made safe to put in a URL (letters, digits and -_.~/ kept).
std::string url_encoded(const std::string& path);

// The page that decodes an animation in Chromium and compares its frames
// with their sources: see its head for the address and the result.
inline const char* const kAnimFramesPage = MOSAIC_ANIM_FRAMES_PAGE;

std::string read_file(const std::string& path);
// Writes `text` as the whole file, bytes as they are.
void write_file(const std::string& path, const std::string& text);

}  // namespace testkit
