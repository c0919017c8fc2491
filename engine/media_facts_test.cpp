/*
 * Checks read_media_facts on real files that ffmpeg makes in a temporary folder, and the header
 * text built from such facts. The fixture makes one rich clip for the whole suite, and its facts
 * are compared with what ffprobe reports for the same file. Further tests make their own small
 * clips for HDR formats, for streams without a usable average rate and for files that must be
 * refused. The last two tests need no files: they fill in MediaFacts by hand or call the
 * formatting helpers directly. Both ffmpeg and ffprobe have to be found for the fixture's tests to
 * work.
 */
#include "video/media_facts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/dovi_meta.h>
}

#include "engine/header_text.h"
#include "engine/typeset.h"
#include "testkit/testkit.h"
#include "video/frame_source.h"

namespace {

// ffprobe's flat output as key -> value, quotes taken off.
std::map<std::string, std::string> probe(const std::string& path) {
    // In the flat format each line is one full key and its value, such as
    // streams.stream.0.width=160, so a stream's entry can be looked up by its index.
    const auto r = testkit::run({testkit::find_program("ffprobe"), "-v", "error", "-show_format",
                                 "-show_streams", "-of", "flat", path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::map<std::string, std::string> v;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first "=", so a value may hold more of them. Lines without one are
        // skipped.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        // Only the outer quotes go; escapes inside a quoted value stay as ffprobe wrote them.
        if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
        v[line.substr(0, eq)] = value;
    }
    return v;
}

// Reads both "25/1" and "4:3". The separator is matched but not stored, so sscanf counts two
// numbers on success. Text of another form, or a zero denominator as in "0/0", gives 0.
double ratio(const std::string& text) {
    int num = 0, den = 0;
    if (std::sscanf(text.c_str(), "%d%*[:/]%d", &num, &den) != 2 || den == 0) return 0;
    return static_cast<double>(num) / den;
}

// The common options are put in front, because the caller's list ends with the output file. ASSERT
// returns from this helper only: after a failed run the calling test carries on, and its later
// checks fail as well.
void ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(),
                {testkit::find_program("ffmpeg"), "-nostdin", "-loglevel", "error", "-y"});
    const auto r = testkit::run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

// The folder and the clip's name are static because making the clip takes two ffmpeg runs; the
// tests share them and add files under other names.
class MediaFactsTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new testkit::TempDir();
        // A name far longer than any header is wide, with a space, a quote
        // and a character outside ASCII.
        name_ = "Holiday \"2019\" at the lake, part one of three: the long walk round the " +
                std::string(120, 'x') + " caf\xc3\xa9.mp4";
        // The first of two steps: two seconds of 160x120 video with 4:3 pixels and two audio
        // tracks. The -map order fixes the stream numbers that the tests use, 0 for the video and
        // 1 and 2 for the audio. The tracks differ in language, so swapped tracks would show.
        const std::string plain = *dir_ / "plain.mp4";
        ffmpeg({"-f",
                "lavfi",
                "-i",
                "testsrc2=size=160x120:rate=25",
                "-f",
                "lavfi",
                "-i",
                "sine=frequency=440:sample_rate=48000",
                "-f",
                "lavfi",
                "-i",
                "sine=frequency=220:sample_rate=44100",
                "-t",
                "2",
                "-map",
                "0",
                "-map",
                "1",
                "-map",
                "2",
                "-vf",
                "setsar=4/3",
                "-c:v",
                "libx264",
                "-preset",
                "ultrafast",
                "-c:a",
                "aac",
                "-metadata:s:a:0",
                "language=eng",
                "-metadata:s:a:1",
                "language=fre",
                plain});
        // Turned a quarter for display, as phones tag portrait clips; a title
        // and two subtitle tracks.
        const std::string srt = *dir_ / "words.srt";
        // A single one-second cue is enough, since only the track's codec and language are looked
        // at.
        testkit::write_file(srt, "1\n00:00:00,000 --> 00:00:01,000\nhello\n");
        // The second step copies the video and audio unchanged and adds the same subtitles twice,
        // as streams 3 and 4. Only the first gets a language, so the second covers a track without
        // one.
        ffmpeg({"-i",
                plain,
                "-i",
                srt,
                "-i",
                srt,
                "-map",
                "0",
                "-map",
                "1",
                "-map",
                "2",
                "-c",
                "copy",
                "-c:s",
                "mov_text",
                "-metadata:s:v:0",
                "rotate=90",
                "-metadata",
                "title=Lake \xc3\xa9t\xc3\xa9",
                "-metadata:s:s:0",
                "language=jpn",
                *dir_ / name_});
    }
    static void TearDownTestSuite() { delete dir_; }

    static testkit::TempDir* dir_;
    static std::string name_;
};

testkit::TempDir* MediaFactsTest::dir_ = nullptr;
std::string MediaFactsTest::name_;

// Most expected values come from ffprobe, so they follow the installed encoder. A few are
// literals, so that an error in this test's own arithmetic would show as well.
TEST_F(MediaFactsTest, AgreeWithFfprobe) {
    const std::string path = *dir_ / name_;
    const platform::Result<MediaFacts> read = read_media_facts(path);
    // Has to stop the test here, as value() below needs a successful read.
    ASSERT_TRUE(read) << read.problem().reason;
    const MediaFacts& f = read.value();
    auto p = probe(path);

    EXPECT_EQ(f.name, name_);
    EXPECT_EQ(f.size, std::stoll(p["format.size"]));
    // ffprobe prints seconds with six decimals, so the two may differ by half of the last digit.
    EXPECT_NEAR(f.duration, std::stod(p["format.duration"]), 5e-7);
    EXPECT_EQ(f.bit_rate, std::stoll(p["format.bit_rate"]));

    const std::string v = "streams.stream.0.";
    // The checks below read stream 0 as the video, so a different stream order must end the test
    // here.
    ASSERT_EQ(p[v + "codec_type"], "video");
    EXPECT_EQ(f.video_codec, p[v + "codec_name"] + " (" + p[v + "profile"] + ")");
    EXPECT_EQ(f.stored_width, std::stoi(p[v + "width"]));
    EXPECT_EQ(f.stored_height, std::stoi(p[v + "height"]));
    EXPECT_DOUBLE_EQ(f.fps, ratio(p[v + "avg_frame_rate"]));
    // Displayed: the width stretched by the sample aspect, then turned.
    const double sar = ratio(p[v + "sample_aspect_ratio"]);
    // 160 pixels at 4:3 are 213.33, rounded to 213.
    const int wide = static_cast<int>(std::lround(std::stoi(p[v + "width"]) * sar));
    // Only the size of the turn matters for swapping the sides, so the sign, which gives its
    // direction, is dropped.
    const int rotation = std::abs(std::stoi(p[v + "side_data_list.side_data.0.rotation"]));
    ASSERT_EQ(rotation, 90);
    // After a quarter turn the coded height of 120 is the displayed width, and the stretched width
    // is the displayed height.
    EXPECT_EQ(f.display_width, std::stoi(p[v + "height"]));
    EXPECT_EQ(f.display_height, wide);
    EXPECT_EQ(f.display_height, 213);

    ASSERT_EQ(f.audio.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        // The audio streams follow the video, so track i of the facts is stream i + 1 of the file.
        const std::string a = "streams.stream." + std::to_string(i + 1) + ".";
        EXPECT_EQ(p[a + "codec_type"], "audio");
        EXPECT_EQ(f.audio[i].codec, p[a + "codec_name"] + " (" + p[a + "profile"] + ")");
        EXPECT_EQ(f.audio[i].language, p[a + "tags.language"]);
    }

    EXPECT_EQ(f.title, p["format.tags.title"]);
    EXPECT_EQ(f.title, "Lake \xc3\xa9t\xc3\xa9");
    ASSERT_EQ(f.subtitles.size(), 2u);
    EXPECT_EQ(f.subtitles[0].codec, p["streams.stream.3.codec_name"]);
    EXPECT_EQ(f.subtitles[0].codec, "mov_text");
    EXPECT_EQ(f.subtitles[0].language, "jpn");
    EXPECT_EQ(f.subtitles[1].language, "");
    EXPECT_EQ(f.hdr, "");

    const auto lines = header_lines(f);
    // Four lines rather than three, because the clip has audio.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "File: " + name_);
    EXPECT_EQ(lines[2],
              "Video: h264 (Constrained Baseline)   Stored: 160x120   Displayed: 120x213"
              "   Frame rate: 25 fps");
    EXPECT_EQ(lines[3], "Audio: aac (LC) eng; aac (LC) fre");
}

// The first two clips are encoded alike except for their transfer function, so that alone must
// tell HDR10 from HLG. The third is a copy of the first with a Dolby Vision record added, and its
// text must name both formats.
TEST_F(MediaFactsTest, HdrFormats) {
    const std::string pq = *dir_ / "pq.mp4", hlg = *dir_ / "hlg.mp4", dv = *dir_ / "dv.mp4";
    for (const auto& [name, trc] :
         {std::pair<std::string, const char*>{pq, "smpte2084"}, {hlg, "arib-std-b67"}})
        ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=25", "-t", "0.2", "-c:v", "libx264",
                "-preset", "ultrafast", "-pix_fmt", "yuv420p10le", "-color_primaries", "bt2020",
                "-colorspace", "bt2020nc", "-color_trc", trc, name});
    // Value-initialised, so the members not set below are zero.
    AVDOVIDecoderConfigurationRecord dovi{};
    dovi.dv_version_major = 1;
    dovi.dv_profile = 8;
    dovi.rpu_present_flag = 1;
    dovi.bl_present_flag = 1;
    dovi.dv_bl_signal_compatibility_id = 1;
    // Reads the pq clip, so it has to come after the loop that encodes it.
    ASSERT_TRUE(testkit::remux_with_side_data(pq, dv, AV_PKT_DATA_DOVI_CONF, &dovi, sizeof dovi));
    const std::pair<std::string, const char*> cases[] = {
        {pq, "HDR10"}, {hlg, "HLG"}, {dv, "Dolby Vision profile 8 + HDR10"}};
    for (const auto& [path, want] : cases) {
        const auto read = read_media_facts(path);
        ASSERT_TRUE(read) << read.problem().reason;
        EXPECT_EQ(read.value().hdr, want) << path;
    }
}

// The header prints the rate the cells are timed by, also where the stream
// gives no average rate (Matroska in milliseconds without a default duration)
// or one of a clock tick (1000 from one tick a packet, from other muxers).
TEST_F(MediaFactsTest, RateIsTheOneTheFrameSourceTimesBy) {
    // Two ordinary 25 fps clips of 20 frames. They are only the input for the remuxed files below,
    // which are the ones under test.
    const std::string mpeg4 = *dir_ / "mpeg4.avi", h264 = *dir_ / "ticks.mp4";
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=25", "-frames:v", "20", "-c:v", "mpeg4",
            mpeg4});
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=25", "-frames:v", "20", "-c:v",
            "libx264", "-bsf:v", "h264_metadata=tick_rate=1998/1", h264});
    const std::string norate = *dir_ / "norate.mkv", clock = *dir_ / "clock.flv";
    // Both remuxes are asserted, since the loop below needs the two files to exist.
    ASSERT_TRUE(testkit::remux_without_rate(mpeg4, norate));
    ASSERT_TRUE(testkit::remux_without_rate(h264, clock));
    for (const std::string& path : {norate, clock}) {
        const platform::Result<MediaFacts> read = read_media_facts(path);
        ASSERT_TRUE(read) << path;
        const MediaFacts& f = read.value();
        // Opens the same file the way the cells are read, so the header's rate and the rate used
        // for timing can be compared directly.
        video::FrameSource source;
        ASSERT_TRUE(source.open(path)) << path;
        // Checking against 25 as well as against each other matters: two equal but wrong rates
        // would pass the second comparison alone.
        EXPECT_DOUBLE_EQ(f.fps, 25) << path;
        EXPECT_DOUBLE_EQ(source.facts().fps, f.fps) << path;
        EXPECT_EQ(source.facts().frame_count, 20) << path;
    }
}

TEST_F(MediaFactsTest, FilesWithoutAVideoAreRefusedWithTheReason) {
    const std::string text = *dir_ / "notes.mp4";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the file is read.
    std::ofstream(text) << "not a video\n";
    // A valid media file with sound only, so it must be refused for its missing video and not as
    // unreadable.
    const std::string audio = *dir_ / "tone.m4a";
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440", "-t", "1", "-c:a", "aac", audio});
    // One case for each way a source can fail: the path does not exist, is a folder, holds no
    // media, or holds media without a picture.
    struct Case {
        std::string path, why;
    } cases[] = {
        {*dir_ / "missing.mp4", "no such file"},
        {dir_->path().string(), "not a regular file"},
        {text, "not a media file"},
        {audio, "no video stream"},
    };
    for (const auto& c : cases) {
        const platform::Result<MediaFacts> read = read_media_facts(c.path);
        ASSERT_FALSE(read) << c.path;
        EXPECT_EQ(read.problem().reason, c.why) << c.path;
    }
}

// Starts with the duration, bit rate, frame rate and audio at their defaults, then sets them on
// the same object, so both forms of the header are seen for one file.
TEST(HeaderLines, WhatIsUnknownOrAbsentIsSaidOrLeftOut) {
    MediaFacts f;
    f.name = "clip.avi";
    f.size = 1536;
    f.video_codec = "mpeg4 (Simple Profile)";
    f.stored_width = f.display_width = 640;
    f.stored_height = f.display_height = 480;
    EXPECT_EQ(header_lines(f),
              (std::vector<std::string>{
                  "File: clip.avi", "Size: 1.5 KiB (1,536 bytes)   Duration: unknown",
                  "Video: mpeg4 (Simple Profile)   Stored: 640x480   Displayed: 640x480"}));

    // This is 3,725,012.5 ms. llround takes the half away from zero, to 3,725,013, which is 1
    // hour, 2 minutes and 5.013 seconds.
    f.duration = 3725.0125;
    f.bit_rate = 1234567;
    // About 29.97003, printed as 29.970 and cut to 29.97 once the trailing zero is gone.
    f.fps = 30000.0 / 1001;
    f.audio = {{"mp3", ""}};
    const auto lines = header_lines(f);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1],
              "Size: 1.5 KiB (1,536 bytes)   Duration: 01:02:05.013   Bit rate: 1,235 kb/s");
    EXPECT_EQ(lines[2],
              "Video: mpeg4 (Simple Profile)   Stored: 640x480   Displayed: 640x480"
              "   Frame rate: 29.97 fps");
    EXPECT_EQ(lines[3], "Audio: mp3");
}

TEST(HeaderLines, Formats) {
    EXPECT_EQ(format_duration(0), "00:00:00.000");
    // This pair straddles a rounding step: 59,999.4 ms goes down to 59,999 and 59,999.6 goes up to
    // 60,000. Rounding happens before the split into fields, so the second carries into the
    // minutes and never reads 00:00:60.000.
    EXPECT_EQ(format_duration(59.9994), "00:00:59.999");
    EXPECT_EQ(format_duration(59.9996), "00:01:00.000");
    EXPECT_EQ(format_duration(360000.5), "100:00:00.500");
    EXPECT_EQ(format_size(0), "0 bytes");
    EXPECT_EQ(format_size(1), "1 byte");
    // The last size before the KiB form begins at 1024.
    EXPECT_EQ(format_size(1023), "1,023 bytes");
    EXPECT_EQ(format_size(5 * 1024 * 1024 + 300000), "5.3 MiB (5,542,880 bytes)");
    // The shift is done in int64_t because the result does not fit in a 32-bit int.
    EXPECT_EQ(format_size(int64_t{3} << 40), "3.0 TiB (3,298,534,883,328 bytes)");
    EXPECT_EQ(format_fps(25), "25");
    EXPECT_EQ(format_fps(24000.0 / 1001), "23.976");
    EXPECT_EQ(format_fps(12.5), "12.5");
    // The file's own words as drawable text: control characters and bytes of
    // no valid sequence each become U+FFFD, every character stays.
    const std::string r = "\xef\xbf\xbd";
    // The literal is split before the "c" because a hex escape takes in as many hex digits as
    // follow, and "c" is one.
    EXPECT_EQ(text::drawable_utf8("a\tb\xe2\x82\xac"
                                  "c\xff"),
              "a" + r + "b\xe2\x82\xac" + "c" + r);
    // The length is given because the text holds a zero byte, which would otherwise end it after
    // "x". The last two bytes are the start of a three-byte character that is cut short, and each
    // is replaced on its own.
    EXPECT_EQ(text::drawable_utf8(std::string("x\0y\xe2\x82", 5)), "x" + r + "y" + r + r);
    // Six bytes give six replacements: two of an overlong form, three of an encoded surrogate, and
    // the newline as a control character.
    EXPECT_EQ(text::drawable_utf8("\xc0\xaf\xed\xa0\x80\n"), r + r + r + r + r + r);
}

}  // namespace
