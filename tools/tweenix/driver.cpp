#include "tools/tweenix/driver.h"

#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/terminal.h"
#include "tools/common/library_logs.h"
#include "tools/common/notes.h"
#include "tools/common/top_failure.h"
#include "tools/common/video_output.h"
#include "tools/tweenix/flow.h"
#include "tools/tweenix/inbetween.h"
#include "tools/tweenix/motion.h"
#include "tools/tweenix/scene_cut.h"
#include "video/frame_source.h"
#include "video/frame_writer.h"

namespace tweenix {
namespace {

constexpr char kUsage[] =
    "tweenix.exe [width=] [height=] [begin_time=] [end_time=] [fourcc=] [fps=] [ratio=] "
    "input_video output_video\n"
    "Example: tweenix.exe fourcc=MJPG fps=30 ratio=2 source.mp4 destination.avi\n"
    "Example: tweenix.exe begin_time=10 end_time=25 fourcc=DIVX ratio=5 source.mp4 "
    "destination.avi\n";

constexpr char kProgram[] = "tweenix";

// Frames of any shape are squeezed to this one size, so a motion found there is scaled back
// separately for each axis.
constexpr int kThumbWidth = 500;
constexpr int kThumbHeight = 300;
// In thumbnail pixels, for both axes: 30 across stand for 115 pixels of a frame 1920 wide.
constexpr int kSearchRadius = 30;
constexpr int kProgressEvery = 100;     // pairs
constexpr std::size_t kFourccMax = 99;  // longest fourcc= text taken

// Truncated toward zero; NaN and values beyond int are clamped.
int trunc_to_int(double v) {
    // NaN compares false with both limits and would reach the cast, which is undefined for it.
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(v);
}

// The source as a player shows it: turned upright, at its own rate.
struct Source {
    std::string name;
    video::FrameSource capture;
    // Filled by open_source; read_frame compares every picture with it.
    SourceInfo info{};
};

// Opens the source, says its size, rate and count, and refuses one the run
// cannot use.
void open_source(Source& source) {
    const std::string& name = source.name;
    // Asked before opening, so that the message can name the kind of file.
    if (const auto kind = platform::special_file_kind(name))
        throw platform::Error("Input file not opened!", 1,
                              name + " is " + *kind + ", not a regular file");
    if (const auto opened = source.capture.open(name); !opened)
        throw platform::Error("Input file not opened!", 1, name + ": " + opened.problem().reason);
    const video::Facts& facts = source.capture.facts();
    tools::note_source_colours(kProgram, name, facts);
    // The size after turning, because the pictures are read upright; a frame count beyond int is
    // clamped, not wrapped.
    source.info = {facts.turned.width, facts.turned.height, facts.fps,
                   trunc_to_int(static_cast<double>(facts.frame_count))};
    const SourceInfo& s = source.info;
    std::printf("%ix%i@%f (%i frames)\n", s.width, s.height, s.fps, s.frame_count);
    // Checked after the line above is printed, so a refused source still shows what it reported.
    check_source(name, s);
}

// The picture on screen at frame `number`; false when the source has none
// there. One that cannot be had at the size and pixel type the source
// reported is refused.
bool read_frame(Source& source, int number, cv::Mat& frame) {
    // False is how the end of the source is told; a picture that exists but has the wrong size or
    // type throws below instead.
    if (!source.capture.show(number)) return false;
    const SourceInfo& s = source.info;
    if (!source.capture.picture(frame) || frame.type() != CV_8UC3 || frame.cols != s.width ||
        frame.rows != s.height) {
        char text[300];
        std::snprintf(text, sizeof text,
                      "Frame %d of %s is not %dx%d with 8-bit colour pixels as reported!", number,
                      source.name.c_str(), s.width, s.height);
        throw platform::Error(text);
    }
    // The thumbnails and in-between frames are made from the bare data pointer, with rows taken to
    // follow each other without padding.
    if (!frame.isContinuous()) frame = frame.clone();
    return true;
}

// Keeps the ratio in 1 to 10. A value that is no number reads as 0 and so becomes 1, which writes
// no in-between frames.
int clamp_ratio(int ratio) {
    if (ratio < 1) {
        std::printf("ratio changed to 1\n");
        return 1;
    }
    if (ratio > 10) {
        std::printf("ratio changed to 10\n");
        return 10;
    }
    return ratio;
}

// Notes for a time range that reaches outside the source.
void note_range(const Options& o, const SourceInfo& source, const FrameRange& range) {
    // Dividing is possible because check_source has already refused a rate of zero.
    const double length = source.frame_count / source.fps;
    char text[200];
    // The first case that fits gives the only note. With 50 frames at 10 fps, begin_time=5 is
    // frame 50, one past the last, and is noted here whatever end_time says.
    if (o.begin_time * source.fps >= source.frame_count) {
        std::snprintf(text, sizeof text,
                      "begin_time=%g lies past the end of the source (%.2f s): only its last "
                      "frame is used",
                      o.begin_time, length);
        tools::note(kProgram, text);
    } else if (o.end_time * source.fps >= source.frame_count) {
        std::snprintf(text, sizeof text,
                      "end_time=%g lies past the end of the source (%.2f s): the range ends at "
                      "its last frame",
                      o.end_time, length);
        tools::note(kProgram, text);
    } else if (o.end_time != 0 && std::trunc(o.end_time * source.fps) != 0 &&
               std::trunc(o.end_time * source.fps) < range.begin) {
        std::snprintf(text, sizeof text,
                      "end_time=%g comes before begin_time=%g: one frame is written", o.end_time,
                      o.begin_time);
        tools::note(kProgram, text);
    }
}

// The video written: its file, created before any frame is read so that a
// folder that cannot take it is found first, and its encoder.
class Output {
  public:
    Output(const std::string& name, const std::string& fourcc, double fps, cv::Size size)
        : file_(name, "Output file not opened!"), size_(size) {
        cv::Size evened;
        tools::open_encoder(file_, [&](const video::OpenOutput& file) {
            return writer_.open(file, fourcc, fps, size, evened);
        });
        if (evened != size) {
            char text[200];
            std::snprintf(text, sizeof text,
                          "fourcc=%.4s needs an even frame size: the video is %dx%d, not %dx%d "
                          "(fourcc=FFV1 keeps any size)",
                          fourcc.c_str(), evened.width, evened.height, size.width, size.height);
            tools::note(kProgram, text);
        }
    }

    // `image` at the output size: itself when it has it. Safe from any thread.
    cv::Mat scaled(const cv::Mat& image) const {
        if (image.size() == size_) return image;
        cv::Mat out;
        cv::resize(image, out, size_, 0, 0, cv::INTER_LINEAR);
        return out;
    }

    cv::Size size() const { return size_; }

    // Appends `image`, which has the output size.
    void write(const cv::Mat& image) {
        ++written_;
        writer_.write(image);
    }

    // write(image) in two halves: the conversion for the encoder, safe from
    // any thread, so that it leaves the one stage that runs in order.
    void prepare(const cv::Mat& image, video::FrameWriter::Prepared& out) const {
        writer_.prepare(image, out);
    }
    void write(const video::FrameWriter::Prepared& frame) {
        ++written_;
        writer_.write(frame);
    }

    // Closes the encoder and keeps the file when it is whole; throws, for the
    // one report at the top, when it is not.
    void finish(bool faststart) {
        {
            // The inner block ends the capture before commit_video runs, so only what release
            // prints to stderr is caught.
            platform::CaughtStderr caught;  // the encoders' closing statistics
            writer_.release();
        }
        tools::commit_video(file_, written_, faststart);
    }

  private:
    tools::OutputFile file_;
    video::FrameWriter writer_;
    cv::Size size_;
    int64_t written_ = 0;
};

// A source frame reduced to the size the motion search works at.
void thumbnail(const cv::Mat& frame, std::vector<std::uint8_t>& thumb) {
    // 450000 bytes, three per pixel. Once the vector has that size, later calls allocate nothing.
    thumb.resize(3 * std::size_t{kThumbWidth} * kThumbHeight);
    resample_image(frame.data, frame.cols, frame.rows, thumb.data(), kThumbWidth, kThumbHeight);
}

// Frame buffers, used again once nothing holds them any more: a fresh buffer
// of a frame's size costs the first touch of its pages every time.
class FramePool {
  public:
    explicit FramePool(std::size_t most) : most_(most) {}

    cv::Mat get(cv::Size size) {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const cv::Mat& m : buffers_)
            if (m.size() == size && CV_XADD(&m.u->refcount, 0) == 1) return m;
        cv::Mat m(size, CV_8UC3);
        if (buffers_.size() < most_) buffers_.push_back(m);
        return m;
    }

  private:
    std::mutex mutex_;
    std::vector<cv::Mat> buffers_;  // each also held here, so 1 means free
    std::size_t most_;
};

// One step of the run: source frame `number` (the pair's later frame) with
// everything made from it, passed from stage to stage.
struct Pair {
    int number = 0;
    std::shared_ptr<const cv::Mat> previous, current;
    std::vector<std::uint8_t> thumb;  // current's
    int DX = 0, DY = 0;
    bool cut = false;
    bool searched_all = false;    // no shift near the last pair's matched
    std::string lines;            // standard output, printed when the pair is written
    std::vector<cv::Mat> frames;  // at the output size, in writing order
    std::vector<video::FrameWriter::Prepared> ready;  // the frames converted for the encoder
    bool source_ended = false;                        // nothing at `number`: the source ended early
    std::exception_ptr failure;  // reported in order, after the pairs before it are written
};

// Pairs in flight: enough to keep every stage busy, few enough that their
// frames stay within a bound.
std::size_t pairs_in_flight(const cv::Size& source, const cv::Size& output, int ratio, bool flow) {
    std::size_t bytes =
        3 * (2 * std::size_t(source.area()) + std::size_t(ratio) * std::size_t(output.area()));
    // The dense motion both ways with its costs, and the buffers of each
    // in-between frame made from it.
    if (flow) bytes += std::size_t(source.area()) * (24 + 64 * std::size_t(ratio - 1));
    constexpr std::size_t kBudget = std::size_t{384} << 20;
    const std::size_t cores = std::size_t(std::max(1, tbb::this_task_arena::max_concurrency()));
    return std::clamp(kBudget / std::max<std::size_t>(bytes, 1), std::size_t{3}, 2 * cores + 2);
}

// Writes the range's first frame, then for every pair of frames the
// in-between frames and the later frame. False when the source ends before
// the range does. Decoding, the motion search, the in-between frames and the
// encoder overlap; the search and the writing keep the order of the pairs,
// and every line is printed when its pair is written, as a plain loop would.
bool tween_range(Source& source, const FrameRange& range, const Options& options, int ratio,
                 Output& out) {
    platform::CursorMark cursor(stdout);
    cursor.mark();

    auto first = std::make_shared<cv::Mat>();
    if (!read_frame(source, range.begin, *first)) {
        const auto why = source.capture.no_picture();
        throw platform::Error("Error reading frame!", 1, why ? source.name + ": " + *why : "");
    }
    out.write(out.scaled(*first));

    const int width = source.info.width, height = source.info.height;
    std::shared_ptr<const cv::Mat> last = first;
    std::vector<std::uint8_t> previous_thumb;
    thumbnail(*first, previous_thumb);
    int dx = 0, dy = 0;
    int since_progress = 0;
    const int pairs = range.end - range.begin;
    int next = range.begin + 1;
    bool stop = false, whole = true;
    const std::size_t in_flight = pairs_in_flight(first->size(), out.size(), ratio, options.flow);
    FramePool pool(in_flight * std::size_t(ratio + 2) + 4);
    // Every pair in flight, oldest first; those a failure leaves behind are freed here.
    std::deque<std::unique_ptr<Pair>> owned;
    std::mutex owned_mutex;

    const auto read = [&](tbb::flow_control& fc) -> Pair* {
        if (stop || next > range.end) {
            fc.stop();
            return nullptr;
        }
        Pair* pair = nullptr;
        {
            const std::lock_guard<std::mutex> lock(owned_mutex);
            pair = owned.emplace_back(std::make_unique<Pair>()).get();
        }
        pair->number = next++;
        try {
            auto frame = std::make_shared<cv::Mat>(pool.get(first->size()));
            if (read_frame(source, pair->number, *frame)) {
                pair->previous = last;
                pair->current = last = frame;
            } else {
                pair->source_ended = stop = true;
            }
        } catch (...) {
            pair->failure = std::current_exception();
            stop = true;
        }
        return pair;
    };
    const auto reduce = [&](Pair* pair) {
        if (pair->current && !pair->failure) thumbnail(*pair->current, pair->thumb);
        return pair;
    };
    const auto search = [&](Pair* pair) {
        if (!pair->current || pair->failure) return pair;
        try {
            const MotionSearch found =
                find_motion(previous_thumb.data(), pair->thumb.data(), kThumbWidth, kThumbHeight,
                            kSearchRadius, kSearchRadius, dx, dy);
            const double d = found.difference;
            char line[200];
            if (found.searched_all) {
                std::snprintf(line, sizeof line, "FindMotionForce:\tmin=%lf\n", d);
                pair->lines += line;
            }
            pair->DX = static_cast<int>(std::int64_t{width} * dx / kThumbWidth);
            pair->DY = static_cast<int>(std::int64_t{height} * dy / kThumbHeight);
            std::snprintf(line, sizeof line, "dx=%d\tdy=%d\td=%lf\n", pair->DX, pair->DY, d);
            pair->lines += line;
            pair->cut = is_scene_cut(d, options.scene_cut);
            if (pair->cut) {
                pair->lines += cut_line(pair->number);
                // The new shot's motion owes nothing to the measure across the cut.
                dx = dy = 0;
            }
            std::swap(previous_thumb, pair->thumb);
        } catch (...) {
            pair->failure = std::current_exception();
        }
        return pair;
    };
    const auto make_frames = [&](Pair* pair) {
        if (!pair->current || pair->failure) return pair;
        try {
            const cv::Mat& previous = *pair->previous;
            const cv::Mat& current = *pair->current;
            if (options.flow && !pair->cut && ratio > 1) {
                // The global shift is the first guess; where it leads nowhere
                // (across a cut it means nothing), no motion is the second.
                PairFlow flow = measure_flow(previous, current, pair->DX, pair->DY);
                if (flow_found_no_match(flow) && (pair->DX || pair->DY)) {
                    PairFlow still = measure_flow(previous, current, 0, 0);
                    if (still.unmatched < flow.unmatched) flow = std::move(still);
                }
                if (flow_found_no_match(flow)) {
                    for (int j = 1; j < ratio; ++j) {
                        cv::Mat bridged;
                        bridge_unmatched(previous, current, flow, double(j) / ratio, bridged);
                        pair->frames.push_back(out.scaled(bridged));
                    }
                    pair->frames.push_back(out.scaled(current));
                    return pair;
                }
                pair->frames.resize(std::size_t(ratio));
                tbb::parallel_for(1, ratio, [&](int j) {
                    cv::Mat work;
                    flow_inbetween(previous, current, flow, double(j) / ratio, work);
                    pair->frames[std::size_t(j - 1)] = out.scaled(work);
                });
                pair->frames.back() = out.scaled(current);
                return pair;
            }
            for (int j = 1; j < ratio; ++j) {
                if (pair->cut) {
                    pair->frames.push_back(out.scaled(cut_frame(previous, current, j, ratio)));
                    continue;
                }
                cv::Mat work = pool.get(previous.size());
                make_inbetween_frame(previous, current, pair->DX, pair->DY, j, ratio, work);
                pair->frames.push_back(out.scaled(work));
            }
            pair->frames.push_back(out.scaled(current));
        } catch (...) {
            pair->failure = std::current_exception();
        }
        return pair;
    };
    const auto synthesize = [&](Pair* pair) {
        make_frames(pair);
        if (pair->failure) return pair;
        try {
            pair->ready.resize(pair->frames.size());
            for (std::size_t i = 0; i < pair->frames.size(); ++i)
                out.prepare(pair->frames[i], pair->ready[i]);
            pair->frames.clear();  // their buffers go back to the pool sooner
        } catch (...) {
            pair->failure = std::current_exception();
        }
        return pair;
    };
    const auto write = [&](Pair* pair) {
        std::unique_ptr<Pair> done_with;  // the oldest pair is this one
        {
            const std::lock_guard<std::mutex> lock(owned_mutex);
            done_with = std::move(owned.front());
            owned.pop_front();
        }
        std::fputs(pair->lines.c_str(), stdout);
        if (pair->failure) std::rethrow_exception(pair->failure);
        if (pair->source_ended) {
            whole = false;
            return;
        }
        for (const video::FrameWriter::Prepared& frame : pair->ready) out.write(frame);
        if (since_progress >= kProgressEvery) {
            since_progress = 0;
            cursor.return_to_mark();
            const int done = pair->number - 1 - range.begin;
            std::printf("Processed: %i%% (%i / %i)\n",
                        static_cast<int>(std::int64_t{100} * done / pairs), done, pairs);
        }
        ++since_progress;
    };

    tbb::parallel_pipeline(
        in_flight, tbb::make_filter<void, Pair*>(tbb::filter_mode::serial_in_order, read) &
                       tbb::make_filter<Pair*, Pair*>(tbb::filter_mode::parallel, reduce) &
                       tbb::make_filter<Pair*, Pair*>(tbb::filter_mode::serial_in_order, search) &
                       tbb::make_filter<Pair*, Pair*>(tbb::filter_mode::parallel, synthesize) &
                       tbb::make_filter<Pair*, void>(tbb::filter_mode::serial_in_order, write));
    return whole;
}

void run(const Options& options, const std::string& input, const std::string& output) {
    Source source;
    source.name = input;
    open_source(source);
    const SourceInfo& s = source.info;
    const double output_fps = options.fps != 0.0 ? options.fps : s.fps;
    const cv::Size output_size(options.width != 0 ? options.width : s.width,
                               options.height != 0 ? options.height : s.height);
    const int ratio = clamp_ratio(options.ratio);
    const FrameRange range =
        compute_frame_range(options.begin_time, options.end_time, s.fps, s.frame_count);
    note_range(options, s, range);
    tools::refuse_writing_over_source(input, {output}, " is the input file!");

    Output out(output, options.fourcc, output_fps, output_size);
    const bool whole = tween_range(source, range, options, ratio, out);
    // Containers often announce more frames than they hold: what was written is kept.
    if (!whole) std::printf("Error reading frame!\n");
    source.capture.release();
    out.finish(options.faststart);
    if (whole) std::printf("Finished!\n");
}

}  // namespace

std::vector<OptionKey> option_keys(Options& o) {
    auto number = [](double& field) { return [&field](const char* v) { field = std::atof(v); }; };
    return {
        {"width=", [&o](const char* v) { o.width = parse_int(v); }},
        {"height=", [&o](const char* v) { o.height = parse_int(v); }},
        {"begin_time=", number(o.begin_time)},
        {"end_time=", number(o.end_time)},
        {"fourcc=", [&o](const char* v) { o.fourcc = v; }},
        {"fps=", number(o.fps)},
        {"ratio=", [&o](const char* v) { o.ratio = parse_int(v); }},
        {"scene_cut=", number(o.scene_cut)},
        {"faststart=", [&o](const char* v) { o.faststart = parse_int(v) != 0; }},
        {"flow=", [&o](const char* v) { o.flow = parse_int(v) != 0; }},
    };
}

Options parse_options(const std::vector<std::string>& words) {
    Options o;
    scan_words(option_keys(o), words);
    return o;
}

void check_options(const Options& o) {
    if (o.fourcc.size() < 4 || o.fourcc.size() > kFourccMax)
        throw platform::Error("Invalid fourcc \"" + o.fourcc +
                              "\": it must have 4 to 99 characters!");
    if (o.width < 0)
        throw platform::Error("Invalid width " + std::to_string(o.width) + ": it is negative!");
    if (o.height < 0)
        throw platform::Error("Invalid height " + std::to_string(o.height) + ": it is negative!");
    // Written as a negation so that NaN, for which every comparison is false, is refused too.
    if (!(o.scene_cut >= 0)) {
        char value[64];
        std::snprintf(value, sizeof value, "%g", o.scene_cut);
        throw platform::Error(
            std::string("Invalid scene_cut ") + value +
            (std::isnan(o.scene_cut) ? ": it is not a number!" : ": it is negative!"));
    }
}

void check_source(const std::string& name, const SourceInfo& s) {
    const std::string input = "Input file " + name + " reports ";
    if (s.width <= 0 || s.height <= 0)
        throw platform::Error(input + "a frame size of " + std::to_string(s.width) + "x" +
                              std::to_string(s.height) + "!");
    // The negation catches zero, negative rates and NaN; infinity needs the second test. Frame
    // numbers are later computed from this rate.
    if (!(s.fps > 0) || !std::isfinite(s.fps))
        throw platform::Error(input + "a frame rate of " + std::to_string(s.fps) + "!");
    if (s.frame_count <= 0)
        throw platform::Error(input + std::to_string(s.frame_count) + " frames!");
}

// Turns times into frame numbers with 0 <= begin <= end <= last, provided frame_count is above 0,
// which check_source ensures. At 25 fps and 1000 frames, 10 s to 25 s become 250 to 625.
FrameRange compute_frame_range(double begin_time, double end_time, double fps, int frame_count) {
    const int last = frame_count - 1;
    // Compared in double, so that times beyond int clamp like any other.
    const auto frame = [fps](double t) {
        // An infinite time times the rate stays infinite and is clamped below; NaN counts as 0.
        const double f = std::trunc(t * fps);
        return std::isnan(f) ? 0.0 : f;
    };
    const double b = frame(begin_time);
    const int begin = b < 0 ? 0 : b >= frame_count ? last : static_cast<int>(b);
    const double e = frame(end_time);
    int end;
    // Tested on the truncated frame, not the time, and before the comparison with begin. An end of
    // -0.09 s at 10 fps truncates to -0.0, which equals 0 and also means the last frame.
    if (e == 0)
        end = last;
    else if (e < begin)
        end = begin;
    else if (e >= frame_count)
        end = last;
    else
        end = static_cast<int>(e);
    return {begin, end};
}

int run_tweenix(int argc, const char* const* argv) {
    // Progress shows up line by line, also through a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setlocale(LC_ALL, "");
    if (argc < 3) {
        std::printf("%s", kUsage);
        return 0;
    }
    // The last two arguments are the file names. With argc at least 3 this range is valid, and
    // empty when no options are given.
    const std::vector<std::string> words(argv + 1, argv + argc - 2);
    Options options;
    std::vector<std::string> keys;
    // Only the key texts are wanted here, for the two notes below; the values are read afterwards
    // by parse_options.
    for (const OptionKey& k : option_keys(options)) keys.push_back(k.key);
    tools::note_misplaced_names(kProgram, keys, argv[argc - 2], argv[argc - 1]);
    tools::note_unknown_keys(kProgram, keys, words);
    options = parse_options(words);
    tools::TopFailure how{"Not enough memory to make " + std::string(argv[argc - 1]), "Error: ", 1,
                          true};
    how.opencv_line_alone = true;
    return tools::run_top(kProgram, how, [&] {
        // Inside run_top, so that a refused option ends in the same report as a failure during the
        // run.
        check_options(options);
        // Messages are ours; the video libraries' own chatter would only confuse them.
        tools::quiet_libraries();
        run(options, argv[argc - 2], argv[argc - 1]);
        return 0;
    });
}

}  // namespace tweenix
