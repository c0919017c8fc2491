/*
 * Checks the thumbnail tracks at two levels. The first tests call the functions of scrub.h
 * directly with small inputs and compare whole plans, playlists and archives with values worked
 * out by hand. The tests of the Intervals fixture run the mosaicshot program on videos whose
 * frames carry their own index, then read that index back from the sheets and BIF pictures to
 * prove which frame each one shows. They also compare exit codes, messages and the files left
 * behind. read_bif() serves both levels, so built and written archives pass the same structure
 * checks.
 */
#include "tools/mosaicshot/scrub.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>

#include "testkit/testkit.h"

namespace fs = std::filesystem;

namespace {

// An empty optional stands for refused text. 0.0004 s is less than half a millisecond and would
// become an interval of 0, so it is refused like "0". The upper cases lie on both sides of 2^32 -
// 1 = 4294967295 ms: 4294967294 still fits, 4294968000 does not. A leading space and a trailing
// "s" are accepted.
TEST(ParseInterval, SecondsToWholeMilliseconds) {
    const struct {
        const char* text;
        std::optional<int64_t> ms;
    } cases[] = {
        {"10", 10000},   {"2.5", 2500}, {"0.5s", 500}, {" 3", 3000}, {"0.0004", {}},
        {"0", {}},       {"-2", {}},    {"abc", {}},   {"", {}},     {"4294967.294", 4294967294},
        {"4294968", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_interval(c.text), c.ms) << c.text;
}

// At 29.97 fps a start rarely falls on a frame's edge: 2 s is 59.94 frames, so frame 59 is still
// on screen, and 100 frames last 3336.67 ms, given as 3337. With 20 ms intervals and 40 ms frames,
// thumbnail 0 starts and ends within frame 0; its end is still 1, because the end must stay above
// the start frame.
TEST(PlanThumbnails, EachShowsTheFrameAtTheStartOfItsInterval) {
    const struct {
        const char* what;
        int64_t frames;
        double fps;
        int64_t interval_ms;
        std::vector<int32_t> frame, end;
        int64_t duration_ms;
    } cases[] = {
        {"an interval that does not divide the video: the last one is short",
         260,
         25,
         3000,
         {0, 75, 150, 225},
         {75, 150, 225, 260},
         10400},
        {"29.97 fps: the frame on screen at each start",
         100,
         30000.0 / 1001,
         1000,
         {0, 29, 59, 89},
         {29, 59, 89, 100},
         3337},
        {"a video shorter than one interval", 10, 25, 60000, {0}, {10}, 400},
        {"intervals shorter than a frame repeat it", 2, 25, 20, {0, 0, 1, 1}, {1, 1, 2, 2}, 80},
    };
    for (const auto& c : cases) {
        const ThumbPlan p = plan_thumbnails(c.frames, c.fps, c.interval_ms);
        EXPECT_EQ(p.frame, c.frame) << c.what;
        EXPECT_EQ(p.end, c.end) << c.what;
        EXPECT_EQ(p.duration_ms, c.duration_ms) << c.what;
    }
}

TEST(HlsPlaylist, OneSegmentPerSheetWithItsTiles) {
    // 3 tiles a sheet put thumbnails 0 to 2 on the first sheet (9 s) and thumbnail 3 alone on the
    // second, which lasts 10.4 - 9 = 1.4 s. The tile's DURATION stays 3.000 on both.
    const ThumbPlan plan = plan_thumbnails(260, 25, 3000);  // 4 thumbnails, 10.4 s
    const TileGrid grid{3, 1, 160, 90, 480, 90};
    EXPECT_EQ(hls_playlist(plan, grid, {"a_0.jpg", "a_1.jpg"}),
              "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:9\n#EXT-X-MEDIA-SEQUENCE:0\n"
              "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-IMAGES-ONLY\n"
              "#EXTINF:9.000,\n#EXT-X-TILES:RESOLUTION=160x90,LAYOUT=3x1,DURATION=3.000\na_0.jpg\n"
              "#EXTINF:1.400,\n#EXT-X-TILES:RESOLUTION=160x90,LAYOUT=3x1,DURATION=3.000\na_1.jpg\n"
              "#EXT-X-ENDLIST\n");
    // 1000 bytes over 1.4 s is the peak.
    EXPECT_EQ(peak_bandwidth(plan, grid, {2000, 1000}), 5715);
    EXPECT_EQ(hls_master_line(grid, 5715, "a.jpg.m3u8"),
              "#EXT-X-IMAGE-STREAM-INF:BANDWIDTH=5715,RESOLUTION=160x90,CODECS=\"jpeg\","
              "URI=\"a.jpg.m3u8\"");
}

// Roku's layout: magic, version, count, separation, reserved to byte 64,
// then (timestamp, offset) pairs and the end entry, then the pictures.
struct Bif {
    uint32_t version = 0, count = 0, separation = 0;
    // Both lists include the end entry, so they are one longer than `pictures`.
    std::vector<uint32_t> stamps, offsets;
    std::vector<std::string> pictures;
};

// Reads four bytes, lowest first, starting from the highest: d0 07 00 00 gives 0x7d0 = 2000. The
// cast matters where char is signed, as a byte of 0x80 or more would otherwise set all the bits
// above it. The caller makes sure that at + 4 is within the text.
uint32_t le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<unsigned char>(s[at + b]);
    return v;
}

// Parses an archive and checks its structure on the way. It returns a value, so it can only use
// EXPECT, as gtest's ASSERT needs a void function; a file too short is reported and comes back as
// an empty Bif.
Bif read_bif(const std::string& s) {
    Bif b;
    // 64 bytes of header and 8 for the end entry: the size of an archive without pictures.
    EXPECT_GE(s.size(), 72u);
    if (s.size() < 72) return b;
    EXPECT_EQ(s.substr(0, 8), std::string("\x89\x42\x49\x46\x0d\x0a\x1a\x0a", 8));
    b.version = le32(s, 8);
    b.count = le32(s, 12);
    b.separation = le32(s, 16);
    EXPECT_EQ(s.substr(20, 44), std::string(44, '\0'));
    for (size_t at = 64; at + 8 <= s.size(); at += 8) {
        b.stamps.push_back(le32(s, at));
        b.offsets.push_back(le32(s, at + 4));
        // The pictures follow directly behind the end entry, so reading on would take their bytes
        // for index entries.
        if (b.stamps.back() == 0xffffffffu) break;
    }
    EXPECT_EQ(b.stamps.size(), b.count + 1u);
    EXPECT_EQ(b.offsets.back(), s.size());  // the end entry: where the last picture ends
    // Each picture reaches to the next entry's offset, the last one to the end entry's. Offsets
    // that rise strictly mean that no picture is empty and none overlap.
    for (size_t k = 0; k + 1 < b.offsets.size(); ++k) {
        EXPECT_LT(b.offsets[k], b.offsets[k + 1]);
        b.pictures.push_back(s.substr(b.offsets[k], b.offsets[k + 1] - b.offsets[k]));
    }
    return b;
}

TEST(BifArchive, IndexAndEndEntryAsRokuPublishesThem) {
    const Bif b = read_bif(bif_archive(2000, {{1, 2, 3}, {4, 5}}));
    EXPECT_EQ(b.version, 0u);
    EXPECT_EQ(b.count, 2u);
    EXPECT_EQ(b.separation, 2000u);
    EXPECT_EQ(b.stamps, (std::vector<uint32_t>{0, 1, 0xffffffffu}));
    // Two pictures and the end entry make 3 entries of 8 bytes, so the first picture starts at 64
    // + 24 = 88; 3 bytes later comes the second at 91, and its 2 bytes end at 93. The stamps count
    // intervals, not milliseconds: the time is stamp x separation.
    EXPECT_EQ(b.offsets, (std::vector<uint32_t>{88, 91, 93}));
    EXPECT_EQ(b.pictures, (std::vector<std::string>{"\x01\x02\x03", "\x04\x05"}));
}

// Runs mosaicshot on a video that is made once and shared by the tests. gtest creates a new
// fixture object for each test, so `out_` starts as a folder of its own and one test's files
// cannot meet another's.
class Intervals : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new testkit::TempDir();
        video_ = *dir_ / "index.avi";  // 40 s at 25 fps
        testkit::write_index_video(video_, 1000, 128, 72, 25);
    }
    static void TearDownTestSuite() { delete dir_; }

    // `args` is taken by value because the program's path is put in front of it.
    static testkit::RunResult shot(std::vector<std::string> args) {
        args.insert(args.begin(), testkit::program("mosaicshot"));
        return testkit::run(args);
    }

    // The index each tile of sheets `name`_0, _1, ... shows (-1: background),
    // tiles of w x h edge to edge.
    static std::vector<int> tiles(const std::string& stem, const std::string& ext, int sheets,
                                  int cols, int rows, int w, int h) {
        std::vector<int> v;
        for (int j = 0; j < sheets; ++j) {
            const cv::Mat s = cv::imread(stem + "_" + std::to_string(j) + ext);
            EXPECT_EQ(s.size(), cv::Size(cols * w, rows * h)) << j;
            // EXPECT does not stop the function, and cutting tiles from a sheet of the wrong size
            // could reach outside it. A sheet that cannot be read has size 0 x 0 and ends here
            // too; the list is then too short and the caller's comparison fails as well.
            if (s.size() != cv::Size(cols * w, rows * h)) return v;
            for (int c = 0; c < cols * rows; ++c) {
                // Tiles count row by row: with 3 columns tile 4 is in column 1, row 1.
                const cv::Rect r(c % cols * w, c / cols * h, w, h);
                // The background (red 255, green 100, blue 100) is no index;
                // on JPEG sheets a tile of about that colour on the whole.
                const cv::Scalar mean = cv::mean(s(r));
                // OpenCV keeps the channels as blue, green, red, so red is mean[2]. The three
                // differences together must stay below 4, which leaves room for JPEG's small
                // colour errors.
                const bool bg =
                    std::abs(mean[0] - 100) + std::abs(mean[1] - 100) + std::abs(mean[2] - 255) < 4;
                v.push_back(bg ? -1 : testkit::read_index(s, r));
            }
        }
        return v;
    }

    // A pointer, so that the folder is made and removed by the suite's set-up and tear-down
    // instead of during static initialisation. `video_` lies inside it and is valid only between
    // the two.
    static testkit::TempDir* dir_;
    static std::string video_;
    testkit::TempDir out_;
};

testkit::TempDir* Intervals::dir_ = nullptr;
std::string Intervals::video_;

TEST_F(Intervals, SheetsOfTilesEdgeToEdgeTheLastOnePartlyBackground) {
    // 3 s into 40 s: 14 thumbnails, at frames 0, 75, ...; 3 sheets of 2 x 3.
    auto r = shot({"width=256", "cols=2", "rows=3", "interval=3", "vtt=1", video_, out_ / "s.png"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    std::vector<int> want;
    // 40 s / 3 s gives 14 thumbnails, the last at 39 s = frame 975. They leave 4 of the 3 x 6 = 18
    // places as background.
    for (int k = 0; k < 18; ++k) want.push_back(k < 14 ? 75 * k : -1);
    EXPECT_EQ(tiles(out_ / "s", ".png", 3, 2, 3, 128, 72), want);
    EXPECT_FALSE(fs::exists(out_ / "s_3.png"));
    const std::string vtt = testkit::read_file(out_ / "s.png.vtt");
    // rfind() with position 0 looks only at the start of the text, so this asks whether the track
    // begins with these cues.
    EXPECT_EQ(vtt.rfind("WEBVTT\n\n00:00:00.000 --> 00:00:03.000\ns_0.png#xywh=0,0,128,72\n\n"
                        "00:00:03.000 --> 00:00:06.000\ns_0.png#xywh=128,0,128,72\n",
                        0),
              0u)
        << vtt;
    // Thumbnail 13 is tile 1 of the third sheet (13 = 2 x 6 + 1), hence x = 128, y = 0. Its cue
    // ends with the video at 40 s, not at 42 s.
    EXPECT_NE(vtt.find("\n00:00:39.000 --> 00:00:40.000\ns_2.png#xywh=128,0,128,72\n"),
              std::string::npos)
        << vtt;

    // A video shorter than one interval: one tile, and the sheet is still numbered.
    r = shot(
        {"width=256", "cols=2", "rows=1", "interval=60", "images=4", video_, out_ / "long.png"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.err,
              "mosaicshot: images=4 has no effect with interval=60: the interval makes 1 "
              "sheet\n");
    EXPECT_EQ(tiles(out_ / "long", ".png", 1, 2, 1, 128, 72), (std::vector<int>{0, -1}));
    // Fewer frames than tiles are no reason to refuse.
    const std::string few = out_ / "few.avi";
    // 5 frames last 0.2 s and 0.08 s is 2 frames, so the starts 0, 0.08 and 0.16 s show frames 0,
    // 2 and 4.
    testkit::write_index_video(few, 5, 128, 72, 25);
    r = shot({"width=256", "cols=2", "rows=3", "interval=0.08", few, out_ / "few.png"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(tiles(out_ / "few", ".png", 1, 2, 3, 128, 72),
              (std::vector<int>{0, 2, 4, -1, -1, -1}));

    // The keys given still apply: spacing and labels.
    r = shot({"width=256", "cols=2", "rows=1", "interval=60", "cell_spacing=4", "label_type=1",
              video_, out_ / "spaced.png"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // Tiles of (256 - 3 x 4) / 2 = 122 x 68, the height computed without rounding.
    EXPECT_EQ(cv::imread(out_ / "spaced_0.png").size(), cv::Size(256, 4 + 68 + 4));
}

TEST_F(Intervals, BifHoldsEveryThumbnailAsABaselineJpegOfItsTime) {
    // 0.7 s is 17.5 frames: the thumbnails' frames step by 17 and 18.
    const auto r =
        shot({"width=384", "cols=3", "rows=2", "interval=0.7", "bif=1", video_, out_ / "b.jpg"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const Bif b = read_bif(testkit::read_file(out_ / "b.jpg.bif"));
    EXPECT_EQ(b.version, 0u);
    EXPECT_EQ(b.separation, 700u);
    ASSERT_EQ(b.count, 58u);  // 40 s / 0.7 s
    for (uint32_t k = 0; k < b.count; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(b.stamps[k], k);
        const std::string& jpeg = b.pictures[k];
        // SOI, and a baseline frame header (SOF0) rather than a progressive one.
        EXPECT_EQ(jpeg.substr(0, 2), "\xff\xd8");
        EXPECT_NE(jpeg.find("\xff\xc0"), std::string::npos);
        // Entropy-coded JPEG data puts a 00 behind each ff byte, so the picture's own data cannot
        // contain this marker by chance.
        EXPECT_EQ(jpeg.find("\xff\xc2"), std::string::npos);
        const cv::Mat img =
            cv::imdecode(std::vector<uchar>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR);
        ASSERT_FALSE(img.empty());
        EXPECT_EQ(img.size(), cv::Size(128, 72));
        // The picture at its time: stamp x separation.
        EXPECT_EQ(testkit::read_index(img, cv::Rect(0, 0, 128, 72)),
                  static_cast<int>(b.stamps[k] * b.separation * 25 / 1000));
    }
}

TEST_F(Intervals, KeyframesOnlyTakeTheNearestKeyframeInsideEachInterval) {
    // Keyframes every 120 frames; intervals of 50 frames.
    const std::string h264 = out_ / "gop.mp4";
    // -g and -keyint_min fix the distance between keyframes and -sc_threshold 0 keeps scene cuts
    // from adding more, so the 300 frames have keyframes exactly at 0, 120 and 240. The expected
    // tiles depend on that.
    testkit::ffmpeg("-i '" + video_ +
                    "' -frames:v 300 -c:v libx264 -preset ultrafast -crf 10 -bf 3 -g 120 "
                    "-keyint_min 120 -sc_threshold 0 -pix_fmt yuv420p '" +
                    h264 + "'");
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast);
        const std::string stem = out_ / (fast ? "fast" : "exact");
        const auto r = shot({"width=384", "cols=3", "rows=2", "interval=2", "vtt=1",
                             fast ? "fast=1" : "fast=0", h264, stem + ".png"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        // Without a keyframe in [50, 100), [150, 200) and [250, 300): the frame itself.
        EXPECT_EQ(tiles(stem, ".png", 1, 3, 2, 128, 72),
                  fast ? (std::vector<int>{0, 50, 120, 150, 240, 250})
                       : (std::vector<int>{0, 50, 100, 150, 200, 250}));
    }
    // The cues stand for the intervals either way.
    std::string track = testkit::read_file(out_ / "exact.png.vtt");
    // The two tracks may differ only in the sheet's name, so it is replaced before they are
    // compared as a whole. The loop ends because the new name does not contain the old one.
    for (size_t at; (at = track.find("exact_")) != std::string::npos;)
        track.replace(at, 6, "fast_");
    EXPECT_EQ(testkit::read_file(out_ / "fast.png.vtt"), track);
}

TEST_F(Intervals, PortraitTilesAndTheirTracks) {
    const std::string tall = out_ / "tall.avi";
    testkit::write_index_video(tall, 100, 72, 128, 25);
    const auto r = shot({"height=256", "cols=4", "rows=2", "interval=1", "hls=1", "dash=1", "bif=1",
                         tall, out_ / "p.jpg"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Only the height given: the width is the tiles, not rounded up.
    EXPECT_EQ(tiles(out_ / "p", ".jpg", 1, 4, 2, 72, 128),
              (std::vector<int>{0, 25, 50, 75, -1, -1, -1, -1}));
    EXPECT_NE(testkit::read_file(out_ / "p.jpg.m3u8")
                  .find("#EXT-X-TILES:RESOLUTION=72x128,LAYOUT=4x2,DURATION=1.000\np_0.jpg\n"),
              std::string::npos);
    const std::string mpd = testkit::read_file(out_ / "p.jpg.mpd");
    // A segment lasts 8 tiles x 1000 ms although the video has only 4 s: the duration belongs to
    // the full grid, from which a player works out each tile's share.
    EXPECT_NE(mpd.find("media=\"p_$Number$.jpg\" timescale=\"1000\" duration=\"8000\""),
              std::string::npos)
        << mpd;
    // The sheet's size: 4 x 72 = 288 wide and 2 x 128 = 256 high.
    EXPECT_NE(mpd.find("width=\"288\" height=\"256\""), std::string::npos) << mpd;
    EXPECT_EQ(read_bif(testkit::read_file(out_ / "p.jpg.bif")).count, 4u);
}

TEST_F(Intervals, TracksThatCannotBeMadeAreRefusedAndTheRestIsWritten) {
    // Spacing between the tiles: HLS and DASH cannot say where they are.
    auto r = shot({"width=400", "cols=3", "rows=1", "interval=20", "cell_spacing=4", "vtt=1",
                   "hls=1", "dash=1", "bif=1", video_, out_ / "g.jpg"});
    // The run counts as failed when one track is refused, even though everything else has been
    // written.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Can't write HLS playlist file: " + out_ / "g.jpg.m3u8" +
                         "\nCan't write DASH file: " + out_ / "g.jpg.mpd" + "\n");
    EXPECT_NE(r.err.find("cell_spacing=4"), std::string::npos) << r.err;
    for (const char* made : {"g_0.jpg", "g.jpg.vtt", "g.jpg.bif"})
        EXPECT_TRUE(fs::exists(out_ / made)) << made;
    EXPECT_FALSE(fs::exists(out_ / "g.jpg.m3u8"));
    EXPECT_FALSE(fs::exists(out_ / "g.jpg.mpd"));
    // DASH gives the tile size as the sheet's over the columns.
    r = shot({"width=400", "cols=3", "rows=1", "interval=20", "dash=1", video_, out_ / "w.jpg"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Can't write DASH file: " + out_ / "w.jpg.mpd" + "\n");
    // 400 / 3 leaves tiles of 133 pixels, and 3 x 133 = 399 is one short of the sheet, so dividing
    // the sheet by its columns would not give the tile's width.
    EXPECT_NE(r.err.find("400x74 is not 3x1 tiles of 133x74"), std::string::npos) << r.err;

    // A folder where the archive goes; the sheets and the other track stay.
    fs::create_directory(out_ / "f.jpg.bif");
    r = shot(
        {"width=400", "cols=3", "rows=1", "interval=20", "hls=1", "bif=1", video_, out_ / "f.jpg"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Can't write BIF file: " + out_ / "f.jpg.bif" + "\n");
    EXPECT_TRUE(fs::is_directory(out_ / "f.jpg.bif"));
    EXPECT_TRUE(fs::exists(out_ / "f_0.jpg"));
    EXPECT_TRUE(fs::exists(out_ / "f.jpg.m3u8"));

    // PNG sheets: DASH takes them, HLS does not.
    r = shot({"width=384", "cols=3", "rows=1", "interval=20", "hls=1", "dash=1", video_,
              out_ / "n.png"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Can't write HLS playlist file: " + out_ / "n.png.m3u8" + "\n");
    EXPECT_NE(testkit::read_file(out_ / "n.png.mpd").find("mimeType=\"image/png\""),
              std::string::npos);

    // An interval that is no time: nothing is made.
    testkit::TempDir none;
    for (const char* bad : {"interval=0", "interval=abc", "interval=-3"}) {
        r = shot({"width=400", "cols=3", "rows=1", bad, "bif=1", video_, none / "x.jpg"});
        EXPECT_EQ(r.exit_code, 1) << bad;
        // The limit is that of 32 bits of milliseconds: 2^32 ms is about 49.7 days.
        EXPECT_EQ(r.out, "Invalid " + std::string(bad) +
                             ": must be a number of seconds above 0 (up to 49 days)\n");
    }
    EXPECT_TRUE(fs::is_empty(none.path()));
}

TEST_F(Intervals, WithoutAnIntervalTheTrackKeysChangeNothing) {
    auto r = shot({"width=400", "cols=3", "rows=1", video_, out_ / "plain.jpg"});
    ASSERT_EQ(r.exit_code, 0);
    r = shot(
        {"width=400", "cols=3", "rows=1", "hls=1", "dash=1", "bif=1", video_, out_ / "keys.jpg"});
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err,
              "mosaicshot: hls=1 has no effect without interval=\nmosaicshot: dash=1 has no "
              "effect without interval=\nmosaicshot: bif=1 has no effect without interval=\n");
    // Compared with == inside EXPECT_TRUE, so a failure does not print two whole JPEG files.
    EXPECT_TRUE(testkit::read_file(out_ / "plain.jpg") == testkit::read_file(out_ / "keys.jpg"));
    // One sheet from each run and nothing else: no playlist, MPD or archive was written for the
    // keys without effect.
    EXPECT_EQ(std::distance(fs::directory_iterator(out_.path()), fs::directory_iterator()), 2);
}

}  // namespace
