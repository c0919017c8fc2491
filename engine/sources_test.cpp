#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <set>
#include <utility>
#include <vector>

#include "engine/job.h"
#include "engine/mosa_data.h"
#include "testkit/testkit.h"
#include "video/frame_source.h"

namespace {

namespace fs = std::filesystem;

// A grid job 640 wide without labels, opened on `path`.
std::unique_ptr<MosaData> open_job(const std::string& path, int cols, int rows) {
    auto m = std::make_unique<MosaData>();
    m->cols = cols;
    m->rows = rows;
    m->width = 640;
    m->size_mode = 1;
    m->label_type = 0;
    const auto refusal = prepare_job(*m, path);
    EXPECT_FALSE(refusal) << refusal->message;
    return m;
}

class SourcesTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new testkit::TempDir();  // for what a test makes itself
        const testkit::Folder d = testkit::shared_inputs("sources", [](const fs::path& dir) {
            const testkit::Folder d(dir);
            testkit::write_index_video_h264(d / "index.mp4", 400, 160, 96, 25, 50);
            testkit::write_index_video(d / "index.avi", 120, 128, 72, 25);
        });
        h264_ = d / "index.mp4";
        ffv1_ = d / "index.avi";
    }
    static void TearDownTestSuite() { delete dir_; }

    static std::unique_ptr<MosaData> job(const std::string& path, int cols, int rows) {
        return open_job(path, cols, rows);
    }

    static cv::Rect area(const MosaData& m, int i) {
        return cv::Rect(m.cell_x[i], m.cell_y[i], m.cell_width, m.cell_height);
    }

    static testkit::TempDir* dir_;
    static std::string h264_, ffv1_;
};

testkit::TempDir* SourcesTest::dir_ = nullptr;
std::string SourcesTest::h264_, SourcesTest::ffv1_;

// Whatever way the engine reaches a frame (forward through a shared decoder or
// by seeking), a cell must show what a capture seeking straight to it shows.
TEST_F(SourcesTest, SheetsShowTheFramesThatASeekToEachTargetGives) {
    struct Case {
        int cols, rows, l;
    } cases[] = {{5, 4, 10}, {5, 4, 0}, {5, 4, 19}, {2, 1, 150}, {3, 1, 60}};
    for (const bool keep : {true, false})
        for (const auto& c : cases) {
            auto m = job(h264_, c.cols, c.rows);
            m->keep_decoders = keep;  // off: a few decoders go from run to run
            m->set(c.l);
            int targets[kMaxCells];
            for (int i = 0; i < c.cols * c.rows; ++i) targets[i] = m->cell_pos[i];
            m->read();
            for (int i = 0; i < c.cols * c.rows; ++i) {
                SCOPED_TRACE(testing::Message()
                             << c.cols << "x" << c.rows << " l=" << c.l << " cell " << i);
                cv::VideoCapture cap(h264_, cv::CAP_FFMPEG);
                cap.set(cv::CAP_PROP_POS_FRAMES, targets[i]);
                cv::Mat want;
                ASSERT_TRUE(cap.read(want));
                EXPECT_EQ(
                    cv::norm(m->canvas(area(*m, i)),
                             testkit::sampled(want, m->cell_width, m->cell_height), cv::NORM_INF),
                    0);
                EXPECT_EQ(testkit::read_index(want, cv::Rect(0, 0, 160, 96)), targets[i]);
                EXPECT_EQ(m->cell_pos[i], targets[i] + 1);
            }
        }
}

// Whether `path` was opened since the watch began: a decoder opened anew opens
// its file, one that is reused does not.
class OpenWatch {
  public:
    explicit OpenWatch(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(inotify_add_watch(fd_, path.c_str(), IN_OPEN), 0) << path;
    }
    ~OpenWatch() { close(fd_); }
    bool opened() const {
        char buf[4096];
        return read(fd_, buf, sizeof buf) > 0;
    }

  private:
    int fd_;
};

TEST_F(SourcesTest, SuccessiveSheetsReadOnFromWhereTheyAre) {
    // A copy of its own: other tests' processes open the shared one.
    const std::string clip = *dir_ / "watched.mp4";
    fs::copy_file(h264_, clip);
    for (const bool keep : {true, false}) {
        auto m = job(clip, 2, 2);  // 100 frames per cell
        m->keep_decoders = keep;
        bool first = true;
        for (int l : {5, 30, 31, 90, 12}) {
            m->set(l);
            OpenWatch watch(clip);
            m->read();
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(testkit::read_index(m->canvas, area(*m, i)), 100 * i + l)
                    << "l=" << l << " cell " << i;
            // Kept decoders serve the next sheet without opening the file again.
            if (!first) {
                EXPECT_EQ(watch.opened(), !keep) << "keep=" << keep << " l=" << l;
            }
            first = false;
        }
    }
}

TEST_F(SourcesTest, StreamingCellsPlayTheirOwnStretches) {
    auto m = job(ffv1_, 3, 2);  // 20 frames per cell
    m->streaming = true;
    m->set(0);
    for (int t = 0; t < m->frames_per_cell; ++t) {
        m->read();
        for (int i = 0; i < 6; ++i) {
            cv::Rect area(m->cell_x[i], m->cell_y[i], m->cell_width, m->cell_height);
            ASSERT_EQ(testkit::read_index(m->canvas, area), 20 * i + t)
                << "t=" << t << " cell " << i;
        }
    }
}

// A wall's cells read ahead in two ways: whole stretches up front when they
// fit in memory, else only the ends of stretches, which the next cell's decoder
// reads on its way to its own start (and the rest a few frames at a time). Either way every frame
// must be the one the cell's own decoder, reading on from its start, gives; and no decoder is kept
// for a cell whose frames are all read.
TEST_F(SourcesTest, StreamingCellsShowWhatReadingOnFromTheirStartGives) {
    // 100 frames a cell with a keyframe every 50; then 44, shorter than a GOP.
    // Memory for everything; for the ends and batches of a few frames; for neither.
    for (const size_t memory : {size_t{512} << 20, size_t{20} << 20, size_t{1} << 20})
        for (const auto& [cols, rows] : {std::pair{2, 2}, std::pair{3, 3}}) {
            auto m = job(h264_, cols, rows);
            m->streaming = true;
            m->stream_memory = memory;
            m->set(0);
            const int n = cols * rows, F = m->frames_per_cell;
            std::vector<cv::VideoCapture> model(n);
            for (int i = 0; i < n; ++i) {
                ASSERT_TRUE(model[i].open(h264_, cv::CAP_FFMPEG));
                model[i].set(cv::CAP_PROP_POS_FRAMES, F * i);
            }
            int first_closed = -1;
            for (int t = 0; t < F; ++t) {
                m->read();
                for (int i = 0; i < n; ++i) {
                    SCOPED_TRACE(testing::Message() << (memory >> 20) << " MB " << cols << "x"
                                                    << rows << " t=" << t << " cell " << i);
                    cv::Mat want;
                    ASSERT_TRUE(model[i].read(want));
                    ASSERT_EQ(testkit::read_index(want, cv::Rect(0, 0, 160, 96)), F * i + t);
                    ASSERT_EQ(cv::norm(m->canvas(area(*m, i)),
                                       testkit::sampled(want, m->cell_width, m->cell_height),
                                       cv::NORM_INF),
                              0);
                }
                if (first_closed < 0 && !m->decoder_open(0)) first_closed = t;
            }
            if (memory > (size_t{100} << 20)) {
                EXPECT_EQ(first_closed, 0);  // everything was read up front
            } else if (memory > (size_t{10} << 20)) {
                EXPECT_GT(first_closed, 0);  // cell 0 played on, then took the rest
                EXPECT_LT(first_closed, F);
            } else {
                EXPECT_EQ(first_closed, -1);  // cell 0 played it all itself
            }
        }
}

TEST_F(SourcesTest, CellsPastTheCapOrTheRealEndShowBlackAndMoveOn) {
    auto m = job(ffv1_, 2, 1);  // 60 frames per cell
    m->streaming = true;
    m->ending_frames = 10;
    m->set(55);  // cell 1 wants 115, capped at 110
    EXPECT_EQ(m->cell_pos[1], 110);
    m->read();
    cv::Rect cell1(m->cell_x[1], m->cell_y[1], m->cell_width, m->cell_height);
    EXPECT_EQ(testkit::read_index(m->canvas, cell1), -1);
    EXPECT_EQ(m->cell_pos[1], 110);
    EXPECT_EQ(m->cell_pos[0], 56);

    // A stream that ends before the count it reported: no frame, black, and
    // the position still advances.
    m->ending_frames = 0;
    m->source_frame_count = 200;
    m->set(59);  // cell 1 at 119 (the last real frame), then past the end
    m->read();
    EXPECT_EQ(testkit::read_index(m->canvas, cell1), 119);
    m->read();
    EXPECT_EQ(testkit::read_index(m->canvas, cell1), -1);
    EXPECT_EQ(m->cell_pos[1], 121);
}

TEST_F(SourcesTest, SetAndCloseDoNothingUnlessOpenAndOpenStartsAfresh) {
    MosaData m;
    m.cols = m.rows = 2;
    m.frames_per_cell = 10;
    m.set(5);
    EXPECT_EQ(m.cell_pos[3], 0);
    m.close();
    EXPECT_FALSE(m.is_open);

    auto j = job(ffv1_, 2, 2);
    j->set(7);
    EXPECT_EQ(j->cell_pos[3], 97);
    j->open(ffv1_);
    EXPECT_TRUE(j->is_open);
    EXPECT_EQ(j->cell_pos[3], 0);
    j->close();
    EXPECT_FALSE(j->is_open);
    j->set(7);
    EXPECT_EQ(j->cell_pos[3], 0);
    EXPECT_EQ(j->source_frame_count, 120);  // properties outlive close
}

TEST_F(SourcesTest, UnusableJobsAreRefusedWithAReason) {
    struct Case {
        const char* what;
        int cols, rows, blocks;
        std::string path;
        const char* expect;
        const char* reason;  // the decoder's words, for a source that does not open
    } cases[] = {
        {"no rows", 2, 0, 1, ffv1_, "Invalid rows=0", ""},
        {"no blocks", 2, 2, 0, ffv1_, "Invalid blocks=0", ""},
        {"missing file", 2, 2, 1, *dir_ / "missing.mp4",
         "Can't open source file: ", "no such file"},
        {"not a video", 2, 2, 1, dir_->path().string(), "Can't open source file: ", "?"},
        {"too few frames", 20, 20, 1, ffv1_, "has 120 frames, fewer than the 400 cells", ""},
    };
    for (const auto& c : cases) {
        MosaData m;
        m.cols = c.cols;
        m.rows = c.rows;
        m.blocks = c.blocks;
        m.width = 640;
        m.size_mode = 1;
        const auto refusal = prepare_job(m, c.path);
        ASSERT_TRUE(refusal) << c.what;
        const std::string& why = refusal->message;
        EXPECT_NE(why.find(c.expect), std::string::npos) << c.what << ": " << why;
        EXPECT_EQ(why.find('\n'), std::string::npos);
        EXPECT_FALSE(m.is_open) << c.what;
        // "?": some reason, in whatever words the decoder has for a folder.
        if (std::string(c.reason) == "?")
            EXPECT_NE(refusal->reason, "") << c.what;
        else
            EXPECT_EQ(refusal->reason, c.reason) << c.what;
    }
    // The engine's own open says the same.
    MosaData m;
    m.cols = m.rows = 2;
    const platform::Result<void> opened = m.open(*dir_ / "missing.mp4");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.problem().reason, "no such file");
    EXPECT_TRUE(m.open(ffv1_).ok());
    m.close();
}

}  // namespace

namespace {

// Files as people have them: every cell shows the picture a player shows at
// its frame's time.
class PlayerTime : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new testkit::TempDir();
        // 10 frames a second, then 25, then 5: 60 frames over 6 s.
        for (int k = 0; k < 20; ++k) times_.push_back(k * 100);
        for (int k = 0; k < 30; ++k) times_.push_back(2000 + k * 40);
        for (int k = 0; k < 10; ++k) times_.push_back(3200 + k * 280);
    }
    static void TearDownTestSuite() { delete dir_; }

    static std::unique_ptr<MosaData> job(const std::string& path, int cols, int rows) {
        return open_job(path, cols, rows);
    }

    // The time (ms, as the frame shows it) of the picture on screen at frame f.
    static int on_screen(double fps, int64_t f) {
        int shown = times_.front();
        for (int t : times_)
            if (std::floor(t / 1000.0 * fps + 0.5) <= f) shown = t;
        return shown;
    }

    static cv::Rect area(const MosaData& m, int i) {
        return cv::Rect(m.cell_x[i], m.cell_y[i], m.cell_width, m.cell_height);
    }

    static testkit::TempDir* dir_;
    static std::vector<int> times_;
};

testkit::TempDir* PlayerTime::dir_ = nullptr;
std::vector<int> PlayerTime::times_;

TEST_F(PlayerTime, SheetsAndWallsOfVariableRateFilesShowWhatIsOnScreenAtEachTime) {
    struct Case {
        std::string name, codec;
    };
    const Case cases[] = {
        {"vfr.mp4",
         "-c:v libx264 -preset ultrafast -bf 2 -crf 12 -pix_fmt yuv420p "
         "-enc_time_base 1/1000"},
        // Empty entries between the real frames (OpenCV's capture gives up at
        // the first of them).
        {"gaps.avi", "-c:v mpeg4 -q:v 2 -enc_time_base 1/50"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = *dir_ / c.name;
        testkit::write_timed_index_video(path, times_, 160, 96, c.codec);
        for (const bool streaming : {false, true}) {
            auto m = job(path, 4, 3);
            m->streaming = streaming;
            const int F = m->frames_per_cell;
            ASSERT_GT(F, 3);
            for (int l : {0, F / 2, F - 1}) {
                if (streaming && l > 0) break;
                m->set(l);
                for (int t = 0; t < (streaming ? F : 1); ++t) {
                    std::vector<int32_t> at(m->cell_pos, m->cell_pos + 12);
                    m->read();
                    for (int i = 0; i < 12; ++i)
                        ASSERT_EQ(testkit::read_index(m->canvas, area(*m, i)),
                                  on_screen(m->source_fps, at[i]))
                            << "l=" << l << " t=" << t << " cell " << i << " frame " << at[i]
                            << " at " << m->source_fps << " fps, streaming " << streaming;
                }
            }
        }
    }
}

// A file cut off in the middle: cells up to the cut show their frames, those
// after it black.
TEST_F(PlayerTime, CellsAfterTheEndOfACutOffFileAreBlack) {
    const std::string whole = *dir_ / "whole.mp4", cut = *dir_ / "cut.mp4";
    testkit::write_index_video_h264(whole, 240, 160, 96, 25, 40);
    testkit::ffmpeg("-i '" + whole + "' -c copy -movflags +faststart '" + cut + ".tmp.mp4'");
    const std::string bytes = testkit::read_file(cut + ".tmp.mp4");
    std::ofstream(cut, std::ios::binary).write(bytes.data(), bytes.size() * 6 / 10);
    auto m = job(cut, 4, 3);  // 20 frames per cell, the cut past frame 130
    EXPECT_EQ(m->source_frame_count, 240);
    m->set(10);
    m->read();
    int black = 0;
    for (int i = 0; i < 12; ++i) {
        const int shown = testkit::read_index(m->canvas, area(*m, i));
        if (20 * i + 10 < 120) {
            EXPECT_EQ(shown, 20 * i + 10) << i;
        } else if (20 * i + 10 > 200) {
            EXPECT_EQ(shown, -1) << i;
        }
        black += shown == -1;
    }
    EXPECT_GE(black, 3);
}

// Turned as the display matrix says (here a quarter counter-clockwise, as
// ffmpeg shows it): tall cells, each the turned frame sampled.
TEST_F(PlayerTime, RotatedClipsAreShownUpright) {
    const std::string flat = *dir_ / "flat.mp4", turned = *dir_ / "turned.mp4";
    testkit::write_index_video_h264(flat, 48, 160, 96, 25, 12);
    testkit::ffmpeg("-i '" + flat + "' -c copy -metadata:s:v:0 rotate=90 '" + turned + "'");
    auto m = job(turned, 3, 2);
    EXPECT_EQ(m->source_width, 96);
    EXPECT_EQ(m->source_height, 160);
    EXPECT_GT(m->cell_height, m->cell_width);
    m->set(3);
    std::vector<int32_t> at(m->cell_pos, m->cell_pos + 6);
    m->read();
    const std::vector<cv::Mat> frames = testkit::read_all_frames(flat);
    for (int i = 0; i < 6; ++i) {
        cv::Mat upright;
        cv::rotate(frames[at[i]], upright, cv::ROTATE_90_COUNTERCLOCKWISE);
        EXPECT_EQ(cv::norm(m->canvas(area(*m, i)),
                           testkit::sampled(upright, m->cell_width, m->cell_height), cv::NORM_INF),
                  0)
            << i;
    }
}

// Pixels 16:11 wide: the cells take the shape a player shows.
TEST_F(PlayerTime, CellsTakeTheDisplayedShapeOfNonSquarePixels) {
    const std::string path = *dir_ / "wide.mp4";
    testkit::ffmpeg(
        "-f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 12 -vf setsar=16/11 -c:v libx264 "
        "-preset ultrafast '" +
        path + "'");
    auto m = job(path, 2, 2);
    EXPECT_EQ(m->source_width, 176);
    EXPECT_EQ(m->frame_width, 256);
    EXPECT_EQ(m->frame_height, 144);
    EXPECT_EQ(m->cell_height, 144 * m->cell_width / 256);
}

}  // namespace

namespace {

TEST(BestFrame, SlotsCutTheMiddleThirdAroundTheFrame) {
    using S = CandidateSlot;
    struct Case {
        int32_t frame, count;
        int64_t share, first, end;
        std::vector<CandidateSlot> want;
    } cases[] = {
        // 100 frames: the middle third 133.3 to 166.7, five slots of 6.7; the
        // middle one is the frame itself.
        {150, 5, 100, 100, 200, {S{134, 139}, S{140, 146}, S{150, 150}, S{154, 159}, S{160, 166}}},
        {150, 1, 100, 100, 200, {S{150, 150}}},
        {150, 2, 90, 100, 200, {S{135, 149}, S{150, 164}}},  // even: no slot is the frame alone
        {100, 3, 300, 100, 400, {S{100, 100}, S{100, 100}, S{117, 149}}},  // kept in the stretch
        {5, 3, 3, 0, 9, {S{5, 5}, S{5, 5}, S{6, 6}}},  // a share too small to spread over
    };
    for (const auto& c : cases)
        EXPECT_EQ(best_frame_slots(c.frame, c.count, c.share, c.first, c.end), c.want)
            << c.frame << " " << c.count;
}

TEST(BestFrame, SlotsWithoutAKeyframeMoveOntoAFreeOneOfTheStretch) {
    using S = CandidateSlot;
    struct Case {
        std::vector<CandidateSlot> slots;
        int keep;
        std::vector<int64_t> keys;
        int64_t first, end;
        std::vector<CandidateSlot> want;
    } cases[] = {
        // The second slot holds 40; the first and fourth take the free keys
        // nearest them (0 and 80), the last finds none left in [0, 100) and
        // the kept one stays on its frame.
        {{S{34, 39}, S{40, 46}, S{50, 50}, S{54, 59}, S{60, 66}},
         2,
         {0, 40, 80, 120},
         0,
         100,
         {S{0, 4}, S{40, 46}, S{50, 50}, S{60, 66}, S{80, 84}}},
        {{S{34, 39}, S{50, 50}}, 1, {}, 0, 100, {S{34, 39}, S{50, 50}}},  // no index
        {{S{10, 12}}, -1, {5, 17}, 0, 30, {S{5, 9}}},                     // a tie: the earlier
        {{S{50, 52}}, -1, {98}, 0, 100, {S{98, 99}}},                     // kept in the stretch
        {{S{50, 52}}, -1, {-3, 100}, 0, 100, {S{50, 52}}},                // none in the stretch
    };
    for (const auto& c : cases)
        EXPECT_EQ(settle_on_keyframes(c.slots, c.keep, c.keys, c.first, c.end, 4), c.want)
            << c.slots.front().lo;
}

// Each cell looks at 5 pictures around its own frame: a fade to black, a
// blurred stretch, a flat stretch and an all-black one. Every frame of this
// file is a keyframe, so each slot's candidate is its last frame.
TEST(BestFrame, EachCellShowsItsMostDetailedPictureThatIsNotBlank) {
    testkit::TempDir dir;
    const std::string path = dir / "candidates.avi";
    cv::Mat texture(72, 128, CV_8UC3);
    cv::randu(texture, 0, 255);
    cv::Mat soft, softer;
    cv::GaussianBlur(texture, soft, cv::Size(0, 0), 2);
    cv::GaussianBlur(texture, softer, cv::Size(0, 0), 5);
    const cv::Mat black = cv::Mat::zeros(72, 128, CV_8UC3);
    for (int f = 0; f < 400; ++f) {
        const cv::Mat& picture = f < 100   ? (f < 40    ? soft
                                              : f <= 60 ? black
                                                        : texture)
                                 : f < 200 ? (f == 159 ? texture : softer)
                                 : f < 300 ? texture
                                           : black;
        char name[32];
        std::snprintf(name, sizeof name, "f%03d.png", f);
        cv::imwrite(dir / name, picture);
    }
    // Cell 0: soft, a fade to black over its own frame, then sharp; cell 1:
    // blurred but for one sharp frame; cell 2: all alike; cell 3: black.
    testkit::ffmpeg("-framerate 25 -i '" + dir / "f%03d.png" + "' -c:v ffv1 -g 1 '" + path + "'");
    MosaData m;
    m.cols = m.rows = 2;
    m.width = 600;
    m.size_mode = 1;
    m.label_type = 0;
    m.best_frame = 5;
    ASSERT_FALSE(prepare_job(m, path));
    m.set(50);  // cells at 50, 150, 250, 350; slots end at +(-11, -4, 0, 9, 16)
    m.read();
    const int32_t want[] = {166 - 100, 159, 239, 339};
    const std::vector<cv::Mat> frames = testkit::read_all_frames(path);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(m.cell_pos[i], want[i] + 1) << i;  // the label's time
        const cv::Rect area(m.cell_x[i], m.cell_y[i], m.cell_width, m.cell_height);
        EXPECT_EQ(
            cv::norm(m.canvas(area), testkit::sampled(frames[want[i]], m.cell_width, m.cell_height),
                     cv::NORM_INF),
            0)
            << i;
    }
    // Off, the cells show their own frames.
    m.best_frame = 0;
    m.set(50);
    m.read();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(m.cell_pos[i], 100 * i + 51) << i;
}

// With a keyframe every 40 frames, most slots hold none: they look at the
// free keyframes of the cell's stretch instead, and only those are sharp here.
TEST(BestFrame, SlotsWithoutAKeyframeLookAtOneNearby) {
    testkit::TempDir dir;
    const std::string path = dir / "gop40.mp4";
    cv::Mat texture(72, 128, CV_8UC3), soft;
    cv::randu(texture, 0, 255);
    cv::GaussianBlur(texture, soft, cv::Size(0, 0), 5);
    const std::set<int> sharp = {0, 120, 280, 320};
    for (int f = 0; f < 400; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "f%03d.png", f);
        cv::imwrite(dir / name, sharp.count(f) ? texture : soft);
    }
    testkit::ffmpeg("-framerate 25 -i '" + dir / "f%03d.png" +
                    "' -c:v libx264 -preset ultrafast -bf 3 -g 40 -keyint_min 40 "
                    "-sc_threshold 0 -pix_fmt yuv420p '" +
                    path + "'");
    MosaData m;
    m.cols = m.rows = 2;
    m.width = 600;
    m.size_mode = 1;
    m.label_type = 0;
    m.best_frame = 5;
    ASSERT_FALSE(prepare_job(m, path));
    m.set(50);
    m.read();
    // Cell 0 looks at 0, 40, 50, 60 and 80; cell 1 at 120, 140, 150, 154 and
    // 160; cell 2 at 200, 240, 250, 260 and 280; cell 3 at 320, 340, 350,
    // 354 and 360.
    const int32_t want[] = {0, 120, 280, 320};
    const std::vector<cv::Mat> frames = testkit::read_all_frames(path);
    ASSERT_EQ(frames.size(), 400u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(m.cell_pos[i], want[i] + 1) << i;
        const cv::Rect area(m.cell_x[i], m.cell_y[i], m.cell_width, m.cell_height);
        EXPECT_EQ(
            cv::norm(m.canvas(area), testkit::sampled(frames[want[i]], m.cell_width, m.cell_height),
                     cv::NORM_INF),
            0)
            << i;
    }
}

}  // namespace

namespace {

// Keyframes only, on files whose keyframes lie where the test put them:
// H.264 with B-frames in MP4 (an index of decoding times), Matroska (cues)
// and MPEG-TS (no index: the packets are read for them), and HEVC with open
// GOPs (CRA pictures shown several frames after their decoding time).
class KeyframesOnly : public testing::Test {
  protected:
    struct Clip {
        std::string path;
        std::vector<int64_t> keys;
    };

    static void SetUpTestSuite() {
        const testkit::Folder d = testkit::shared_inputs("keyframes", make_inputs);
        const std::vector<int64_t> forced = {0, 37, 130, 260, 400, 612, 777, 901};
        for (const char* name : {"forced.mp4", "forced.mkv", "forced.ts"})
            clips_.push_back({d / name, forced});
        // An ffmpeg without libx265 tests the others.
        if (fs::exists(d / "open_gop.mp4"))
            clips_.push_back(
                {d / "open_gop.mp4", {0, 100, 200, 300, 400, 500, 600, 700, 800, 900}});
    }

    static void make_inputs(const fs::path& dir) {
        const testkit::Folder d(dir);
        const std::string h264 = d / "forced.mp4";
        // Frames 36 to 38 are black (for best_frame).
        testkit::ffmpeg(
            "-f lavfi -i testsrc2=size=160x90:rate=25 -frames:v 1000 "
            "-vf \"drawbox=0:0:iw:ih:black:fill:enable='between(n,36,38)'\" "
            "-c:v libx264 -preset ultrafast -bf 3 -g 1000 -sc_threshold 0 -pix_fmt yuv420p "
            "-force_key_frames 'expr:eq(n,0)+eq(n,37)+eq(n,130)+eq(n,260)+eq(n,400)+eq(n,612)"
            "+eq(n,777)+eq(n,901)' '" +
            h264 + "'");
        for (const char* ext : {".mkv", ".ts"})
            testkit::ffmpeg("-i '" + h264 + "' -c copy '" + d / (std::string("forced") + ext) +
                            "'");
        try {
            testkit::ffmpeg(
                "-f lavfi -i testsrc2=size=160x90:rate=25 -frames:v 1000 -c:v libx265 "
                "-preset ultrafast -x265-params "
                "keyint=100:min-keyint=100:scenecut=0:bframes=4:open-gop=1:log-level=error "
                "-pix_fmt yuv420p '" +
                d / "open_gop.mp4" + "'");
        } catch (const std::exception&) {
            fs::remove(d / "open_gop.mp4");
        }
    }
    static void TearDownTestSuite() { clips_.clear(); }

    // What the exact path shows at frame f, at cell size.
    static cv::Mat exact(video::FrameSource& source, int64_t f, int w, int h) {
        cv::Mat picture(h, w, CV_8UC3, cv::Scalar::all(0));
        EXPECT_TRUE(source.show(f)) << f;
        EXPECT_TRUE(source.sample(w, h, picture.data, picture.step)) << f;
        return picture;
    }

    static std::vector<Clip> clips_;
};

std::vector<KeyframesOnly::Clip> KeyframesOnly::clips_;

TEST_F(KeyframesOnly, EachCellShowsTheKeyframeNearestItsFrameInsideItsStretch) {
    for (const Clip& clip : clips_) {
        auto m = open_job(clip.path, 4, 3);  // stretches of 83 frames
        m->fast = true;
        video::FrameSource source;
        ASSERT_TRUE(source.open(clip.path));
        // The middle of each stretch; its ends: the first frame of cell 1 is
        // nearer to 37 than to 130, but 37 is not in its stretch.
        for (int l : {41, 0, 82}) {
            m->set(l);
            m->read();
            for (int i = 0; i < 12; ++i) {
                const int64_t first = 83 * i, end = first + 83, target = first + l;
                int64_t want = -1;
                for (int64_t k : clip.keys)
                    if (k >= first && k < end &&
                        (want < 0 || std::abs(k - target) < std::abs(want - target)))
                        want = k;
                if (want < 0) want = target;  // no keyframe in the stretch: the frame itself
                SCOPED_TRACE(testing::Message()
                             << clip.path << " l=" << l << " cell " << i << " shows " << want);
                EXPECT_EQ(m->cell_pos[i], want + 1);  // the label's time
                EXPECT_EQ(m->shown_frame(i), want);
                const cv::Rect area(m->cell_x[i], m->cell_y[i], m->cell_width, m->cell_height);
                EXPECT_EQ(
                    cv::norm(m->canvas(area), exact(source, want, m->cell_width, m->cell_height),
                             cv::NORM_INF),
                    0);
            }
        }
    }
}

// The candidates are the stretch's keyframes: the nearest one (37) is black,
// so cell 0 shows the other (0); a stretch without one shows its own frame.
TEST_F(KeyframesOnly, BestFrameLooksAtTheKeyframesOfTheStretch) {
    auto m = open_job(clips_[0].path, 4, 3);
    m->fast = true;
    m->best_frame = 5;
    video::FrameSource source;
    ASSERT_TRUE(source.open(clips_[0].path));
    m->set(41);
    m->read();
    const int64_t want[] = {0, 130, 207, 260};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(m->cell_pos[i], want[i] + 1) << i;
        const cv::Rect area(m->cell_x[i], m->cell_y[i], m->cell_width, m->cell_height);
        EXPECT_EQ(cv::norm(m->canvas(area), exact(source, want[i], m->cell_width, m->cell_height),
                           cv::NORM_INF),
                  0)
            << i;
    }
}

TEST(KeyframeCandidates, NearestFirstWithinTheStretchAndTheListsLag) {
    const std::vector<int64_t> keys = {0, 37, 96, 130, 166, 170, 260};
    EXPECT_EQ(keyframe_candidates(keys, 124, 83, 166, 4), (std::vector<int64_t>{130, 96, 166}));
    EXPECT_EQ(keyframe_candidates(keys, 41, 0, 83, 0), (std::vector<int64_t>{37, 0}));
    EXPECT_EQ(keyframe_candidates(keys, 207, 166, 249, 0), (std::vector<int64_t>{170, 166}));
    EXPECT_EQ(keyframe_candidates(keys, 300, 280, 300, 4), (std::vector<int64_t>{}));
    // A tie goes to the earlier.
    EXPECT_EQ(keyframe_candidates({10, 20}, 15, 0, 30, 0), (std::vector<int64_t>{10, 20}));
}

}  // namespace
