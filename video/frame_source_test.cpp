#include "video/frame_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "video/timing.h"

namespace video {
namespace {

// Size and type are compared first because cv::norm throws on matrices that differ in either. A
// largest difference of 0 means equal in each channel of each pixel, with no tolerance.
bool same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Gives an empty matrix when sampling fails, which same() then rejects by its size against a real
// reference picture.
cv::Mat sample(FrameSource& s, int w, int h) {
    cv::Mat out(h, w, CV_8UC3);
    if (!s.sample(w, h, out.data, out.step)) return {};
    return out;
}

// Reads the number drawn into the current picture. With no picture it gives -2, which is no frame
// number, so a comparison with an expected frame fails instead of passing by chance.
int shown_index(FrameSource& s) {
    cv::Mat p;
    if (!s.picture(p)) return -2;
    return testkit::read_index(p, cv::Rect(0, 0, p.cols, p.rows));
}

// ffmpeg's own picture of frame 0, turned as ffmpeg turns it, in BGR.
cv::Mat ffmpeg_first_picture(const std::string& path, Size size) {
    // Raw video carries no header, so the caller has to supply the size as turned. The byte count
    // is checked against it (160 x 96 x 3 = 46080), but swapped sides give the same count: a wrong
    // quarter turn shows in the pixel comparison, not here.
    testkit::TempDir tmp;
    const std::string raw = tmp / "f.raw";
    testkit::ffmpeg("-i '" + path + "' -frames:v 1 -f rawvideo -pix_fmt bgr24 '" + raw + "'");
    const std::string bytes = testkit::read_file(raw);
    cv::Mat m(size.height, size.width, CV_8UC3);
    if (bytes.size() != m.total() * 3) return {};
    std::copy(bytes.begin(), bytes.end(), m.data);
    return m;
}

std::string frame_name(int f) {
    char name[32];
    std::snprintf(name, sizeof name, "f%02d.png", f + 1);
    return name;
}

// Averages the absolute difference over the three colour channels, in steps of 0 to 255. Different
// sizes give 1e9, which fails an upper bound but would pass a lower one, so a test that expects a
// large difference must compare equal sizes.
double mean_difference(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size()) return 1e9;
    cv::Mat d;
    cv::absdiff(a, b, d);
    const cv::Scalar s = cv::mean(d);
    return (s[0] + s[1] + s[2]) / 3;
}

// The input videos are shared by all tests here and must not be changed. Files a test makes go
// into dir_, under names that no other test in the suite uses.
class FrameSourceTest : public testing::Test {
  protected:
    // The file names joined here must match those that make_inputs() writes, since nothing else
    // connects the two.
    static void SetUpTestSuite() {
        dir_ = new testkit::TempDir();  // for what a test makes itself
        const testkit::Folder d = testkit::shared_inputs("frame_source", make_inputs);
        h264_ = d / "gop50.mp4";
        odd_ = d / "odd.mp4";
        mjpeg_ = d / "mjpeg.avi";
        ffv1_ = d / "ffv1.avi";
        card_ = d / "card.mp4";
    }

    static void make_inputs(const std::filesystem::path& dir) {
        const testkit::Folder d(dir);
        // 300 frames of 160 x 96 at 25 a second with a keyframe each 50: the tests below rely on
        // the last frame being 299 and on keyframes at 0, 50, and so on up to 250.
        testkit::write_index_video_h264(d / "gop50.mp4", 300, 160, 96, 25, 50);
        // 102 x 74 is no multiple of the 16-pixel coding blocks, and its halved colour planes, 51
        // x 37, have odd sides, so cropping and row conversion meet their edge cases. B-frames
        // make decoding order differ from display order.
        testkit::ffmpeg(
            "-f lavfi -i testsrc2=size=102x74:rate=25 -frames:v 90 -c:v libx264 -preset "
            "ultrafast -bf 2 -g 30 -pix_fmt yuv420p '" +
            d / "odd.mp4" + "'");
        testkit::ffmpeg(
            "-f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 60 -c:v mjpeg "
            "-pix_fmt yuvj422p '" +
            d / "mjpeg.avi" + "'");
        testkit::write_index_video(d / "ffv1.avi", 60, 128, 72, 25);
        // The test pattern looks different when turned or mirrored, which the orientation tests
        // need in order to tell a right turn from a wrong one.
        testkit::ffmpeg(
            "-f lavfi -i testsrc2=size=160x96:rate=25 -frames:v 10 -c:v libx264 "
            "-preset ultrafast -crf 10 -pix_fmt yuv420p '" +
            d / "card.mp4" + "'");
    }
    static void TearDownTestSuite() { delete dir_; }

    // Static because googletest builds a new fixture object for each test, while these are filled
    // once by the static SetUpTestSuite().
    static testkit::TempDir* dir_;
    static std::string h264_, odd_, mjpeg_, ffv1_, card_;
};

testkit::TempDir* FrameSourceTest::dir_ = nullptr;
std::string FrameSourceTest::h264_, FrameSourceTest::odd_, FrameSourceTest::mjpeg_,
    FrameSourceTest::ffv1_, FrameSourceTest::card_;

// On constant-rate files, frame f is what OpenCV's capture gives after a seek
// to f, pixel for pixel, whether sampled or whole; past the end there is none.
TEST_F(FrameSourceTest, ShowsTheCapturesFrameOnConstantRateFiles) {
    struct Case {
        std::string path;
        // Each entry starts a run of four frames. The values sit around keyframes (49, 50, 51), at
        // the last frame and past the end, and the final one jumps back after reading has run out.
        std::vector<int64_t> seeks;
        bool rows;  // whether two-row conversion applies
    };
    const Case cases[] = {
        {h264_, {0, 1, 2, 17, 49, 50, 51, 120, 249, 298, 299, 300, 340, 3}, true},
        {odd_, {0, 1, 29, 30, 31, 60, 88, 89, 90, 45}, true},
        {mjpeg_, {0, 1, 7, 58, 59, 60}, true},
        {ffv1_, {0, 1, 5, 59, 60}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FrameSource source;
        ASSERT_TRUE(source.open(c.path));
        const Size size = source.facts().turned;
        cv::VideoCapture cap(c.path, cv::CAP_FFMPEG);
        ASSERT_TRUE(cap.isOpened());
        EXPECT_EQ(size.width, cap.get(cv::CAP_PROP_FRAME_WIDTH));
        EXPECT_EQ(size.height, cap.get(cv::CAP_PROP_FRAME_HEIGHT));
        EXPECT_EQ(source.facts().fps, cap.get(cv::CAP_PROP_FPS));
        EXPECT_EQ(source.facts().frame_count, cap.get(cv::CAP_PROP_FRAME_COUNT));
        for (int64_t s : c.seeks) {
            SCOPED_TRACE(s);
            // The capture seeks once per run and then moves on by one frame with each read, so f
            // below must rise by one to stay in step with it.
            cap.set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(s));
            for (int64_t f = s; f < s + 4; ++f) {
                cv::Mat frame, picture;
                const bool got = cap.read(frame);
                // Both must agree on whether there is a frame at all. For a run from 299 in the
                // 300-frame file, 299 is shown and 300 to 302 must fail in both.
                ASSERT_EQ(source.show(f), got) << f;
                if (!got) continue;
                EXPECT_EQ(source.current(), f);
                // A small cell, and one as large as the frame, which takes every row.
                EXPECT_TRUE(same(sample(source, 37, 23), testkit::sampled(frame, 37, 23))) << f;
                EXPECT_TRUE(same(sample(source, size.width, size.height), frame)) << f;
                ASSERT_TRUE(source.picture(picture));
                EXPECT_TRUE(same(picture, frame)) << f;
            }
        }
        EXPECT_EQ(source.converts_rows(), c.rows);
    }
}

TEST_F(FrameSourceTest, ReadsAWholeFileInOrder) {
    const std::vector<cv::Mat> frames = testkit::read_all_frames(h264_);
    ASSERT_EQ(frames.size(), 300u);
    FrameSource source;
    ASSERT_TRUE(source.open(h264_));
    for (int64_t f = 0; f < 300; ++f) {
        ASSERT_TRUE(source.show(f)) << f;
        cv::Mat picture;
        ASSERT_TRUE(source.picture(picture));
        ASSERT_TRUE(same(picture, frames[f])) << f;
    }
    // A failed show() also drops the picture shown before, so current() gives -1 and not 299.
    EXPECT_FALSE(source.show(300));
    EXPECT_EQ(source.current(), -1);
    // And back to the start.
    ASSERT_TRUE(source.show(0));
    EXPECT_EQ(shown_index(source), 0);
}

// Turned as ffmpeg turns it for each rotation tag, and the layout's size is
// the turned one; sampling agrees with the whole turned picture.
TEST_F(FrameSourceTest, TurnsPicturesAsFfmpegDoes) {
    FrameSource upright;
    ASSERT_TRUE(upright.open(card_));
    ASSERT_TRUE(upright.show(0));
    cv::Mat base;
    ASSERT_TRUE(upright.picture(base));
    for (int tag : {90, 180, 270}) {
        SCOPED_TRACE(tag);
        const std::string path = *dir_ / ("rot" + std::to_string(tag) + ".mp4");
        // Copying the stream leaves the coded pixels untouched and changes just the rotation tag,
        // so pictures of the upright file can serve as an exact reference further down.
        testkit::ffmpeg("-i '" + card_ + "' -c copy -metadata:s:v:0 rotate=" + std::to_string(tag) +
                        " '" + path + "'");
        FrameSource source;
        ASSERT_TRUE(source.open(path));
        const Facts& facts = source.facts();
        EXPECT_EQ(facts.stored, (Size{160, 96}));
        // A half turn keeps the sides; a quarter turn swaps 160 x 96 into 96 x 160.
        EXPECT_EQ(facts.turned, tag == 180 ? (Size{160, 96}) : (Size{96, 160}));
        ASSERT_TRUE(source.show(0));
        cv::Mat picture;
        ASSERT_TRUE(source.picture(picture));
        const cv::Mat theirs = ffmpeg_first_picture(path, facts.turned);
        ASSERT_FALSE(theirs.empty());
        // A small tolerance, because ffmpeg's conversion to BGR may round differently. The exact
        // check below compares two pictures that both come from FrameSource.
        EXPECT_LT(mean_difference(picture, theirs), 3.0);
        // Turned the other way it would be far off.
        cv::Mat wrong;
        cv::rotate(picture, wrong, cv::ROTATE_180);
        EXPECT_GT(mean_difference(wrong, theirs), 20.0);
        // Our turn is a pure permutation of the upright pixels.
        cv::Mat expected;
        if (tag == 180) cv::rotate(base, expected, cv::ROTATE_180);
        if (tag == 90) cv::rotate(base, expected, cv::ROTATE_90_COUNTERCLOCKWISE);
        if (tag == 270) cv::rotate(base, expected, cv::ROTATE_90_CLOCKWISE);
        EXPECT_TRUE(same(picture, expected));
        EXPECT_TRUE(same(sample(source, 37, 53), testkit::sampled(picture, 37, 53)));
    }
}

TEST_F(FrameSourceTest, MirrorsWhereTheMatrixSaysSo) {
    FrameSource upright;
    ASSERT_TRUE(upright.open(card_));
    ASSERT_TRUE(upright.show(3));
    cv::Mat base;
    ASSERT_TRUE(upright.picture(base));
    struct Case {
        double av_angle;
        cv::Mat expected;
    };
    cv::Mat mirror, turned_mirror;
    cv::flip(base, mirror, 1);
    // The order of turn and mirror matters. Turning first and then mirroring sends pixel (x, y) of
    // a W x H picture to (H-1-y, W-1-x); mirroring first would send it to (y, x), a different
    // picture.
    cv::rotate(base, turned_mirror, cv::ROTATE_90_COUNTERCLOCKWISE);
    cv::flip(turned_mirror, turned_mirror, 1);
    for (const Case& c : {Case{0, mirror}, Case{-90, turned_mirror}}) {
        SCOPED_TRACE(c.av_angle);
        int32_t m[9];
        // Fills all nine entries of the matrix, which starts uninitialised. The flip after it
        // changes entries already there, so it has to come second.
        av_display_rotation_set(m, c.av_angle);
        av_display_matrix_flip(m, 1, 0);
        const std::string path = *dir_ / "mirrored.mp4";
        ASSERT_TRUE(
            testkit::remux_with_side_data(card_, path, AV_PKT_DATA_DISPLAYMATRIX, m, sizeof m));
        FrameSource source;
        ASSERT_TRUE(source.open(path));
        EXPECT_TRUE(mirrored(source.facts().orientation));
        ASSERT_TRUE(source.show(3));
        cv::Mat picture;
        ASSERT_TRUE(source.picture(picture));
        EXPECT_TRUE(same(picture, c.expected));
        EXPECT_TRUE(same(sample(source, 41, 29), testkit::sampled(picture, 41, 29)));
    }
}

// Frame f shows the picture on screen at f / fps: the last one whose time is
// not after it (to the nearest frame), repeated through the gaps.
TEST_F(FrameSourceTest, ShowsWhatIsOnScreenAtEachTimeOfAVariableRateFile) {
    // 10 frames a second, then 25, then 5.
    std::vector<int> times;
    for (int k = 0; k < 10; ++k) times.push_back(k * 100);
    for (int k = 0; k < 20; ++k) times.push_back(1000 + k * 40);
    for (int k = 0; k < 5; ++k) times.push_back(1800 + k * 200);
    struct Case {
        std::string name, codec;
    };
    const Case cases[] = {
        {"vfr.mp4",
         "-c:v libx264 -preset ultrafast -bf 2 -crf 12 -pix_fmt yuv420p "
         "-enc_time_base 1/1000"},
        {"vfr.mkv",
         "-c:v libx264 -preset ultrafast -bf 2 -crf 12 -pix_fmt yuv420p "
         "-enc_time_base 1/1000"},
        // Empty entries fill the gaps between real frames.
        {"gaps.avi", "-c:v mpeg4 -q:v 2 -enc_time_base 1/100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = *dir_ / c.name;
        testkit::write_timed_index_video(path, times, 160, 96, c.codec);
        FrameSource source;
        ASSERT_TRUE(source.open(path));
        const double fps = source.facts().fps;
        const int64_t count = source.facts().frame_count;
        ASSERT_GT(count, 20);
        // The picture a player shows at f / fps.
        auto on_screen = [&](int64_t f) {
            int expected = times.front();
            for (int t : times)
                if (frame_number(t, 0, 0.001, fps) <= f) expected = t;
            return expected;
        };
        int checked = 0;
        for (int64_t f = 0; f < count; ++f) {
            ASSERT_TRUE(source.show(f)) << f << " of " << count << " at " << fps;
            ASSERT_EQ(shown_index(source), on_screen(f)) << f << " at " << fps;
            ++checked;
        }
        EXPECT_EQ(checked, count);
        // Every other frame, as a sheet asks, on many decoding threads: the
        // decoder is sent packets well past the target, and where two
        // pictures share a number, the later one skipped there is still
        // the one shown.
        FrameSource wide;
        ASSERT_TRUE(wide.open(path, nullptr, 16));
        for (int64_t f = 0; f < count; f += 2) {
            ASSERT_TRUE(wide.show(f, INT64_MAX)) << f << " of " << count;
            ASSERT_EQ(shown_index(wide), on_screen(f)) << f << " at " << fps << ", 16 threads";
        }
        // Seeking back into the first, slow part.
        ASSERT_TRUE(source.show(static_cast<int64_t>(0.55 * fps)));
        EXPECT_EQ(shown_index(source), 500);
    }
}

// Containers whose first timestamp is not 0 (a transport stream starts near
// 1.4 s): frame f is still the f-th picture, after any seek.
TEST_F(FrameSourceTest, CountsFromTheFirstPictureOfAFileThatStartsLate) {
    const std::string ts = *dir_ / "late.ts";
    testkit::ffmpeg("-i '" + h264_ + "' -c copy -f mpegts '" + ts + "'");
    FrameSource source;
    ASSERT_TRUE(source.open(ts));
    // At 25 frames a second a start at 1.4 s is 35 frames in, so numbers taken from raw timestamps
    // would be off by that much. The list mixes short steps, jumps over several keyframes and
    // returns to the start.
    for (int64_t f : {0, 1, 2, 5, 13, 120, 121, 299, 7, 0}) {
        ASSERT_TRUE(source.show(f)) << f;
        EXPECT_EQ(shown_index(source), f);
    }
}

// Streams whose seeks land awkwardly: open GOPs (leading pictures that need
// the GOP before), a program stream that lands between keyframes, a packed
// AVI whose last picture has no timestamp. Every seek gives frame f.
TEST_F(FrameSourceTest, SeeksInAwkwardStreamsGiveTheFrameReadingInOrderGives) {
    testkit::TempDir tmp;
    for (int i = 0; i < 120; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%04d.png", i);
        // The name pattern here and the one given to ffmpeg below must stay the same, counting
        // from 0, so that picture i becomes frame i.
        cv::imwrite(tmp / name, testkit::index_frame(i, 160, 96));
    }
    const std::string in = "-framerate 25 -i '" + tmp / "f%04d.png" + "' ";
    struct Case {
        std::string name, args;
    };
    const Case cases[] = {
        {"open.mp4",
         "-c:v libx264 -x264-params open-gop=1:keyint=30:bframes=3 -crf 10 "
         "-pix_fmt yuv420p"},
        {"open.mkv",
         "-c:v libx265 -x265-params log-level=none:keyint=30:open-gop=1:bframes=4 "
         "-crf 10 -pix_fmt yuv420p"},
        {"program.mpg", "-c:v mpeg2video -bf 2 -g 15 -q:v 2"},
        {"packed.avi", "-c:v mpeg4 -bf 2 -g 20 -q:v 2"},
    };
    // Starts with the last frame on a fresh decoder, then goes back to the first. 29, 30, 31 and
    // 61 lie around the keyframe interval of 30, where leading pictures of an open GOP would go
    // wrong.
    const int64_t seeks[] = {119, 0, 61, 30, 31, 29, 100, 1, 118, 45};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = *dir_ / c.name;
        testkit::ffmpeg(in + c.args + " '" + path + "'");
        // The first decoder reads straight through as a control: if it fails, the file or plain
        // decoding is at fault; if just the second fails, seeking is.
        FrameSource in_order, seeking;
        ASSERT_TRUE(in_order.open(path));
        ASSERT_TRUE(seeking.open(path));
        for (int64_t f = 0; f < 120; ++f) {
            ASSERT_TRUE(in_order.show(f)) << f;
            ASSERT_EQ(shown_index(in_order), f);
        }
        for (int64_t f : seeks) {
            ASSERT_TRUE(seeking.show(f)) << f;
            EXPECT_EQ(shown_index(seeking), f);
        }
    }
}

// An MP4 whose edit list cuts off the keyframe that the first B-frames refer
// to: a seek to them lands on the next keyframe, past them, and must go back
// to the cut-off one. Every frame is ffmpeg's picture, seeking back or not,
// and keyframes only give the keyframes ffmpeg shows.
TEST_F(FrameSourceTest, ShowsThePicturesThatReferToAKeyframeAnEditListCutsOff) {
    const std::string path = *dir_ / "cut_keyframe.mp4";
    testkit::write_cut_keyframe_video(path, 12, 160, 96);
    {
        // The replica is what it must be: a keyframe to discard, then one at 2.
        AVFormatContext* ic = nullptr;
        ASSERT_GE(avformat_open_input(&ic, path.c_str(), nullptr, nullptr), 0);
        ASSERT_GE(avformat_find_stream_info(ic, nullptr), 0);
        AVPacket* pkt = av_packet_alloc();
        std::vector<std::pair<int64_t, int>> packets;
        while (packets.size() < 4 && av_read_frame(ic, pkt) >= 0) {
            packets.emplace_back(av_rescale_q(pkt->pts, ic->streams[0]->time_base, {1, 1}),
                                 pkt->flags & (AV_PKT_FLAG_KEY | AV_PKT_FLAG_DISCARD));
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        avformat_close_input(&ic);
        const std::vector<std::pair<int64_t, int>> expected = {
            {-1, AV_PKT_FLAG_KEY | AV_PKT_FLAG_DISCARD}, {2, AV_PKT_FLAG_KEY}, {0, 0}, {1, 0}};
        ASSERT_EQ(packets, expected);
    }
    testkit::TempDir tmp;
    testkit::ffmpeg("-i '" + path + "' '" + tmp / "f%02d.png" + "'");
    std::vector<cv::Mat> shown_by_ffmpeg;
    for (int f = 0; std::filesystem::exists(tmp / frame_name(f)); ++f)
        shown_by_ffmpeg.push_back(cv::imread(tmp / frame_name(f)));
    ASSERT_EQ(shown_by_ffmpeg.size(), 12u);

    FrameSource source;
    ASSERT_TRUE(source.open(path));
    EXPECT_EQ(source.facts().frame_count, 12);
    for (int64_t f : {5, 0, 7, 1, 4, 11, 2, 1, 0, 3}) {
        ASSERT_TRUE(source.show(f)) << f;
        EXPECT_EQ(source.current(), f);
        EXPECT_EQ(shown_index(source), f + 1) << f;
        cv::Mat p;
        ASSERT_TRUE(source.picture(p));
        EXPECT_LT(mean_difference(p, shown_by_ffmpeg[f]), 3) << f;
    }
    EXPECT_FALSE(source.show(12));
    for (int64_t k = 0; k < 12; ++k) {
        ASSERT_TRUE(source.show_keyframe(k)) << k;
        const int64_t at = source.current();
        EXPECT_TRUE(at == 2 || at == 5 || at == 8 || at == 11) << k << " gave " << at;
        EXPECT_LE(std::abs(at - k), 2) << k;
        EXPECT_EQ(shown_index(source), at + 1) << k;
    }
}

// A file cut off shows its frames up to the cut and nothing after it.
TEST_F(FrameSourceTest, ShowsNothingAfterTheLastFrameOfACutOffFile) {
    const std::string faststart = *dir_ / "faststart.mp4";
    // Moves the index to the front, so that it survives when the second half is cut away. With the
    // index at the end the cut file would not open at all, as with no_index.mp4 in a later test.
    testkit::ffmpeg("-i '" + h264_ + "' -c copy -movflags +faststart '" + faststart + "'");
    const std::string mkv = *dir_ / "whole.mkv";
    testkit::ffmpeg("-i '" + h264_ + "' -c copy '" + mkv + "'");
    for (const std::string& whole : {faststart, mkv}) {
        SCOPED_TRACE(whole);
        const std::string cut = whole + ".cut" + std::filesystem::path(whole).extension().string();
        {
            const std::string bytes = testkit::read_file(whole);
            // The unnamed stream is closed at the end of this statement, so the half file is fully
            // written before the source opens it.
            std::ofstream(cut, std::ios::binary).write(bytes.data(), bytes.size() / 2);
        }
        FrameSource source;
        ASSERT_TRUE(source.open(cut));
        std::vector<int> shown;
        // The count of pictures so far is also the next frame to ask for. The loop ends at the
        // first frame with nothing shown, or at 300 should the cut have no effect.
        while (shown.size() < 300 && source.show(static_cast<int64_t>(shown.size())))
            shown.push_back(shown_index(source));
        // Converted to signed before subtracting, so that no pictures at all gives -1, which the
        // range check below reports.
        const int64_t last = static_cast<int64_t>(shown.size()) - 1;
        // Near the cut, frames whose packets are lost leave the one before on
        // screen (B-frames come after the frames they show before).
        for (int64_t f = 0; f <= last; ++f) {
            // With last = 150, frames 0 to 145 must be exact, while 146 to 150 may show a picture
            // up to three frames older.
            if (f + 4 < last) {
                ASSERT_EQ(shown[f], f);
            }
            ASSERT_LE(shown[f], f);
            ASSERT_GE(shown[f], f - 3);
        }
        // Half the bytes is not half the frames, since frames differ in size, so the bounds around
        // 150 are wide.
        EXPECT_GT(last, 50);
        EXPECT_LT(last, 250);
        for (int64_t f : {last + 1, last + 2, int64_t{299}}) EXPECT_FALSE(source.show(f)) << f;
        // Asks for a frame well before the cut after several failures past it: running into the
        // end must not stop the decoder from seeking back.
        ASSERT_TRUE(source.show(last / 2));
        EXPECT_EQ(shown_index(source), last / 2);
    }
}

TEST_F(FrameSourceTest, GivesTheDisplayedShapeOfNonSquarePixels) {
    const std::string path = *dir_ / "sar.mp4";
    testkit::ffmpeg(
        "-f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 3 -vf setsar=16/11 -c:v libx264 "
        "-preset ultrafast '" +
        path + "'");
    FrameSource source;
    ASSERT_TRUE(source.open(path));
    EXPECT_EQ(source.facts().stored, (Size{176, 144}));
    EXPECT_EQ(source.facts().turned, (Size{176, 144}));
    // The width is stretched by the pixel aspect, 176 x 16 / 11 = 256, and the height stays.
    EXPECT_EQ(source.facts().display, (Size{256, 144}));
    EXPECT_EQ(source.facts().sar_num, 16);
    EXPECT_EQ(source.facts().sar_den, 11);
}

TEST_F(FrameSourceTest, SaysWhyAFileCannotBeRead) {
    const auto& d = *dir_;
    std::ofstream(d / "text.mp4") << "just some words, no video at all\n";
    // Opening for writing and closing at once leaves a file of zero bytes.
    std::ofstream(d / "empty.mp4");
    testkit::ffmpeg("-f lavfi -i sine=duration=0.2 '" + d / "sound.m4a" + "'");
    // Its index (at the end) cut off: the library's words, without its context.
    testkit::write_file(d / "no_index.mp4", testkit::read_file(h264_).substr(0, 2000));
    const std::string fifo = d / "fifo.mp4";
    // Opening a pipe for reading normally blocks until something writes to it, so open() has to
    // refuse by file type first; otherwise this test would hang instead of failing.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path, why;
    };
    const Case cases[] = {
        {d / "missing.mp4", "no such file"},
        {d / "text.mp4", "not a media file"},
        {d / "empty.mp4", "the file is empty"},
        {d / "sound.m4a", "no video stream"},
        {fifo, "not a regular file"},
        {d.path().string(), "it is a folder"},
        {d / "no_index.mp4", "not a media file (moov atom not found)"},
    };
    for (const Case& c : cases) {
        FrameSource source;
        const platform::Result<void> opened = source.open(c.path);
        ASSERT_FALSE(opened) << c.path;
        const std::string why = opened.problem().reason;
        // Compares just the beginning, as the reason may go on with further detail.
        EXPECT_EQ(why.substr(0, c.why.size()), c.why) << c.path << ": " << why;
        EXPECT_FALSE(source.is_open());
        // After a failed open(), show() must answer false and not touch a decoder that is not
        // there.
        EXPECT_FALSE(source.show(0));
    }
}

TEST_F(FrameSourceTest, FindsTheKeyframes) {
    const std::vector<int64_t> keys = keyframe_numbers(h264_);
    EXPECT_EQ(keys, (std::vector<int64_t>{0, 50, 100, 150, 200, 250}));
    EXPECT_TRUE(keyframe_numbers(*dir_ / "missing.mp4").empty());

    // The file's own index says the same without a pass over the file, also
    // where it lists decoding times, which B-frames put before the shown ones.
    testkit::TempDir tmp;
    const std::string mkv = tmp / "odd.mkv";
    testkit::ffmpeg("-i '" + odd_ + "' -c copy '" + mkv + "'");
    for (const std::string& path : {h264_, odd_, mkv}) {
        FrameSource source;
        ASSERT_TRUE(source.open(path));
        EXPECT_EQ(source.indexed_keyframes(), keyframe_numbers(path)) << path;
        // Two empty lists would also be equal, so the check above proves nothing without this one.
        EXPECT_FALSE(source.indexed_keyframes().empty()) << path;
    }
}

// A second decoder given the first one's facts reads alike without decoding
// the first frame again.
TEST_F(FrameSourceTest, SharesWhatOneDecoderFoundWithAnother) {
    FrameSource first, second;
    ASSERT_TRUE(first.open(h264_));
    // The facts belong to the first source and are valid while it is open, so it must stay open
    // during this call.
    ASSERT_TRUE(second.open(h264_, &first.facts()));
    for (int64_t f : {120, 7, 299}) {
        ASSERT_TRUE(first.show(f));
        ASSERT_TRUE(second.show(f));
        EXPECT_TRUE(same(sample(first, 40, 24), sample(second, 40, 24))) << f;
    }
}

}  // namespace
}  // namespace video
