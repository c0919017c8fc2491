#include "tools/tweenix/driver.h"

#include <climits>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <utility>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/terminal.h"
#include "tools/common/commit_video.h"
#include "tools/common/library_logs.h"
#include "tools/common/notes.h"
#include "tools/tweenix/console_cursor.h"
#include "tools/tweenix/inbetween.h"
#include "tools/tweenix/motion.h"
#include "tools/tweenix/scene_cut.h"
#include "video/frame_source.h"
#include "video/frame_writer.h"
#include "video/media_reasons.h"

namespace tweenix {
namespace {

constexpr char kUsage[] =
    "tweenix.exe [width=] [height=] [begin_time=] [end_time=] [fourcc=] [fps=] [ratio=] "
    "input_video output_video\n"
    "Example: tweenix.exe fourcc=MJPG fps=30 ratio=2 source.mp4 destination.avi\n"
    "Example: tweenix.exe begin_time=10 end_time=25 fourcc=DIVX ratio=5 source.mp4 "
    "destination.avi\n";

constexpr char kProgram[] = "tweenix";

constexpr int kThumbWidth = 500;
constexpr int kThumbHeight = 300;
constexpr int kSearchRadius = 30;
constexpr int kProgressEvery = 100;     // pairs
constexpr std::size_t kFourccMax = 99;  // longest fourcc= text taken

// Like atoi, but out-of-range text is clamped instead of being undefined.
int ParseInt(const char* text) {
    const long v = std::strtol(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// Truncated toward zero; NaN and values beyond int are clamped.
int TruncToInt(double v) {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(v);
}

bool StartsWith(const std::string& word, const char* key) {
    return word.compare(0, std::strlen(key), key) == 0;
}

std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

void WriteFrame(video::FrameWriter& writer, const cv::Mat& image, const cv::Size& size,
                cv::Mat& scaled, int64_t& written) {
    ++written;
    if (image.size() == size) {
        writer.write(image);
        return;
    }
    cv::resize(image, scaled, size, 0, 0, cv::INTER_LINEAR);
    writer.write(scaled);
}

enum class ReadResult { kFrame, kNone, kRefused };

// The picture on screen at frame `number`. One that cannot be had at the size
// and pixel type the source reported is refused with a message.
ReadResult ReadFrame(video::FrameSource& input, cv::Mat& frame, const SourceInfo& source,
                     const std::string& name, int number) {
    if (!input.show(number)) return ReadResult::kNone;
    if (!input.picture(frame) || frame.type() != CV_8UC3 || frame.cols != source.width ||
        frame.rows != source.height) {
        std::printf("Frame %d of %s is not %dx%d with 8-bit colour pixels as reported!\n", number,
                    name.c_str(), source.width, source.height);
        return ReadResult::kRefused;
    }
    if (!frame.isContinuous()) frame = frame.clone();
    return ReadResult::kFrame;
}

// Notes for a time range that reaches outside the source.
void NoteRange(const Options& o, const SourceInfo& source, const FrameRange& range) {
    const double length = source.frame_count / source.fps;
    char text[200];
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

int Run(const Options& options, const std::string& input, const std::string& output) {
    // Pictures as a player shows them: turned upright, at the source's rate.
    video::FrameSource capture;
    if (const std::string kind = platform::special_file_kind(input); !kind.empty())
        throw platform::Error("Input file not opened!", 1,
                              input + " is " + kind + ", not a regular file");
    std::string why;
    if (!capture.open(input, &why))
        throw platform::Error("Input file not opened!", 1, input + ": " + why);
    const video::Facts& facts = capture.facts();
    tools::note_source_colours(kProgram, input, facts);
    const SourceInfo source{facts.turned.width, facts.turned.height, facts.fps,
                            TruncToInt(static_cast<double>(facts.frame_count))};
    std::printf("%ix%i@%f (%i frames)\n", source.width, source.height, source.fps,
                source.frame_count);
    if (const auto complaint = CheckSource(input, source)) throw platform::Error(*complaint);

    const double output_fps = options.fps != 0.0 ? options.fps : source.fps;
    const cv::Size output_size(options.width != 0 ? options.width : source.width,
                               options.height != 0 ? options.height : source.height);
    int ratio = options.ratio;
    if (ratio < 1) {
        std::printf("ratio changed to 1\n");
        ratio = 1;
    } else if (ratio > 10) {
        std::printf("ratio changed to 10\n");
        ratio = 10;
    }
    const FrameRange range =
        ComputeFrameRange(options.begin_time, options.end_time, source.fps, source.frame_count);
    NoteRange(options, source, range);

    if (platform::same_file(input, output))
        throw platform::Error("Output file " + output + " is the input file!");
    const std::string& cc = options.fourcc;
    // Created first, so that a folder that cannot take the output is found
    // before any frame is read.
    platform::AtomicFile file(output, "Output file not opened!");
    video::FrameWriter writer;
    cv::Size evened;
    {
        platform::CaughtStderr caught;  // the writer's notes on tags, the encoders' banners
        const bool opened = writer.open(file.temp_path(), cc, output_fps, output_size, evened);
        const std::string said = caught.release();
        if (!opened) {
            const std::string library = tools::take_library_message();
            file.fail(output + ": " +
                      video::writer_problem(output, cc, library.empty() ? said : library));
        }
    }
    if (evened != output_size) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "fourcc=%.4s needs an even frame size: the video is %dx%d, not %dx%d "
                      "(fourcc=FFV1 keeps any size)",
                      cc.c_str(), evened.width, evened.height, output_size.width,
                      output_size.height);
        tools::note(kProgram, text);
    }
    int64_t written = 0;
    // Closes the writer and the source and keeps the output when it is whole.
    auto finish = [&] {
        {
            platform::CaughtStderr caught;  // the encoders' closing statistics
            writer.release();
        }
        capture.release();
        // Throws, for the one report at the top, when the file is not whole.
        tools::commit_video(file, written, options.faststart);
    };
    ConsoleCursor cursor(stdout);
    cursor.Save();

    cv::Mat previous, current, work, scaled;
    switch (ReadFrame(capture, current, source, input, range.begin)) {
        case ReadResult::kFrame:
            break;
        case ReadResult::kNone:
            std::printf("Error reading frame!\n");
            if (const std::string why = capture.no_picture(); !why.empty())
                tools::note(kProgram, input + ": " + why);
            return 1;
        case ReadResult::kRefused:
            return 1;
    }
    cv::swap(previous, current);  // the next picture is read into the other buffer
    WriteFrame(writer, previous, output_size, scaled, written);

    const std::size_t thumb_bytes = 3 * std::size_t{kThumbWidth} * kThumbHeight;
    std::vector<std::uint8_t> previous_thumb(thumb_bytes), current_thumb(thumb_bytes);
    ResampleImage(previous.data, source.width, source.height, previous_thumb.data(), kThumbWidth,
                  kThumbHeight);

    int dx = 0, dy = 0;
    int since_progress = 0;
    const int pairs = range.end - range.begin;
    for (int number = range.begin; number < range.end; ++number) {
        switch (ReadFrame(capture, current, source, input, number + 1)) {
            case ReadResult::kFrame:
                break;
            case ReadResult::kNone:
                // Containers often announce more frames than they hold: keep what was written.
                std::printf("Error reading frame!\n");
                finish();
                return 0;
            case ReadResult::kRefused:
                return 1;
        }
        ResampleImage(current.data, source.width, source.height, current_thumb.data(), kThumbWidth,
                      kThumbHeight);
        const double d = FindMotion(previous_thumb.data(), current_thumb.data(), kThumbWidth,
                                    kThumbHeight, kSearchRadius, kSearchRadius, dx, dy);
        const int DX = static_cast<int>(std::int64_t{source.width} * dx / kThumbWidth);
        const int DY = static_cast<int>(std::int64_t{source.height} * dy / kThumbHeight);
        std::printf("dx=%d\tdy=%d\td=%lf\n", DX, DY, d);

        const bool cut = IsSceneCut(d, options.scene_cut);
        if (cut) {
            std::fputs(CutLine(number + 1).c_str(), stdout);
            // The new shot's motion owes nothing to the measure across the cut.
            dx = dy = 0;
        }
        for (int j = 1; j < ratio; ++j) {
            if (cut) {
                WriteFrame(writer, CutFrame(previous, current, j, ratio), output_size, scaled,
                           written);
                continue;
            }
            MakeInbetweenFrame(previous, current, DX, DY, j, ratio, work);
            WriteFrame(writer, work, output_size, scaled, written);
        }
        WriteFrame(writer, current, output_size, scaled, written);

        std::swap(previous_thumb, current_thumb);
        cv::swap(previous, current);

        if (since_progress >= kProgressEvery) {
            since_progress = 0;
            cursor.Restore();
            const int done = number - range.begin;
            std::printf("Processed: %i%% (%i / %i)\n",
                        static_cast<int>(std::int64_t{100} * done / pairs), done, pairs);
        }
        ++since_progress;
    }

    finish();
    std::printf("Finished!\n");
    return 0;
}

}  // namespace

const std::vector<OptionKey>& OptionKeys() {
    static const std::vector<OptionKey> keys = {
        {"width=", [](Options& o, const char* v) { o.width = ParseInt(v); }},
        {"height=", [](Options& o, const char* v) { o.height = ParseInt(v); }},
        {"begin_time=", [](Options& o, const char* v) { o.begin_time = std::atof(v); }},
        {"end_time=", [](Options& o, const char* v) { o.end_time = std::atof(v); }},
        {"fourcc=", [](Options& o, const char* v) { o.fourcc = v; }},
        {"fps=", [](Options& o, const char* v) { o.fps = std::atof(v); }},
        {"ratio=", [](Options& o, const char* v) { o.ratio = ParseInt(v); }},
        {"scene_cut=", [](Options& o, const char* v) { o.scene_cut = std::atof(v); }},
        {"faststart=", [](Options& o, const char* v) { o.faststart = std::atoi(v) != 0; }},
    };
    return keys;
}

Options ParseOptions(const std::vector<std::string>& words) {
    Options o;
    for (const std::string& word : words)
        for (const OptionKey& k : OptionKeys())
            if (StartsWith(word, k.key)) k.apply(o, word.c_str() + std::strlen(k.key));
    return o;
}

std::optional<std::string> CheckOptions(const Options& o) {
    if (o.fourcc.size() < 4 || o.fourcc.size() > kFourccMax)
        return "Invalid fourcc \"" + o.fourcc + "\": it must have 4 to 99 characters!";
    if (o.width < 0) return "Invalid width " + std::to_string(o.width) + ": it is negative!";
    if (o.height < 0) return "Invalid height " + std::to_string(o.height) + ": it is negative!";
    if (!(o.scene_cut >= 0)) {
        char value[64];
        std::snprintf(value, sizeof value, "%g", o.scene_cut);
        return std::string("Invalid scene_cut ") + value +
               (std::isnan(o.scene_cut) ? ": it is not a number!" : ": it is negative!");
    }
    return std::nullopt;
}

std::optional<std::string> CheckSource(const std::string& name, const SourceInfo& s) {
    if (s.width <= 0 || s.height <= 0)
        return "Input file " + name + " reports a frame size of " + std::to_string(s.width) + "x" +
               std::to_string(s.height) + "!";
    if (!(s.fps > 0) || !std::isfinite(s.fps))
        return "Input file " + name + " reports a frame rate of " + std::to_string(s.fps) + "!";
    if (s.frame_count <= 0)
        return "Input file " + name + " reports " + std::to_string(s.frame_count) + " frames!";
    return std::nullopt;
}

FrameRange ComputeFrameRange(double begin_time, double end_time, double fps, int frame_count) {
    const int last = frame_count - 1;
    // Compared in double, so that times beyond int clamp like any other.
    const auto frame = [fps](double t) {
        const double f = std::trunc(t * fps);
        return std::isnan(f) ? 0.0 : f;
    };
    const double b = frame(begin_time);
    const int begin = b < 0 ? 0 : b >= frame_count ? last : static_cast<int>(b);
    const double e = frame(end_time);
    int end;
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

int RunTweenix(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    if (argc < 3) {
        std::printf("%s", kUsage);
        return 0;
    }
    const std::vector<std::string> words(argv + 1, argv + argc - 2);
    std::vector<std::string> keys;
    for (const OptionKey& k : OptionKeys()) keys.push_back(k.key);
    tools::note_misplaced_names(kProgram, keys, argv[argc - 2], argv[argc - 1]);
    tools::note_unknown_keys(kProgram, keys, words);
    const Options options = ParseOptions(words);
    try {
        if (const auto complaint = CheckOptions(options)) throw platform::Error(*complaint);
        // Messages are ours; the video libraries' own chatter would only confuse them.
        tools::quiet_libraries();
        return Run(options, argv[argc - 2], argv[argc - 1]);
    } catch (const platform::Error& e) {
        return platform::report(e, kProgram);
    } catch (const cv::Exception& e) {
        std::printf("%s\n", OneLine("OpenCV error: " + e.err + " (" + e.func + ")").c_str());
        return 1;
    }
}

}  // namespace tweenix
