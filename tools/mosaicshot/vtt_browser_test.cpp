// The thumbnail track as a browser reads it: headless Chromium parses the
// .vtt with its own WebVTT parser, resolves every cue's picture against the
// track's address and loads it; the regions are then checked pixel by pixel.
#include <gtest/gtest.h>

#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <set>
#include <sstream>

#include "testkit/testkit.h"

namespace {

// Dumps, once the track and every picture it names have loaded, one line per
// cue ("start end path #xywh=...") and one per picture ("picture path w h").
const char* const kPage = R"(<!doctype html>
<html><body>
<video muted><track id="t" kind="metadata" src="my%20sheet.png.vtt" default></video>
<pre id="out">pending</pre>
<script>
const track = document.getElementById('t');
const out = document.getElementById('out');
track.track.mode = 'hidden';
track.addEventListener('error', () => { out.textContent = 'track error'; });
track.addEventListener('load', async () => {
  const lines = [];
  const pictures = new Set();
  for (const cue of track.track.cues) {
    const url = new URL(cue.text, track.src);
    lines.push(cue.startTime.toFixed(3) + ' ' + cue.endTime.toFixed(3) + ' ' +
               decodeURIComponent(url.pathname) + ' ' + url.hash);
    pictures.add(url.origin + url.pathname);
  }
  for (const address of pictures) {
    const img = new Image();
    // The load event comes with the fetch, which holds the page's virtual time.
    await new Promise(done => { img.onload = img.onerror = done; img.src = address; });
    lines.push('picture ' + decodeURIComponent(new URL(address).pathname) + ' ' +
               img.naturalWidth + ' ' + img.naturalHeight);
  }
  out.textContent = 'cues ' + track.track.cues.length + '\n' + lines.join('\n');
});
</script>
</body></html>
)";

struct Cue {
    double start = 0, end = 0;
    std::string picture;
    cv::Rect area;
};

// Makes the track of `options` (4 x 3 cells, of a 10-s clip at 24 fps) and
// checks what the browser makes of it: `count` cues, one per cell of the
// sheets `sheets`.
void check_track(const std::vector<std::string>& options, size_t count,
                 const std::vector<std::string>& sheet_names) {
    const std::string chromium = testkit::find_program("chromium");
    ASSERT_FALSE(chromium.empty()) << "chromium is not installed: scripts/deps.sh installs it";

    testkit::TempDir dir;
    const int frames = 240, fps = 24;  // 20 frames a cell on 4 x 3
    testkit::write_index_video(dir / "clip.avi", frames, 128, 72, fps);
    // Without labels a region is exactly the sampled frame; the space in the
    // name must reach the browser encoded.
    std::vector<std::string> args = {testkit::program("mosaicshot"), "cols=4", "rows=3", "vtt=1",
                                     "label_type=0"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(dir / "clip.avi");
    args.push_back(dir / "my sheet.png");
    const auto shot = testkit::run(args);
    ASSERT_EQ(shot.exit_code, 0) << shot.out;
    EXPECT_EQ(shot.out, "");
    std::ofstream(dir / "page.html") << kPage;

    // Headless Chromium dumps the page once its virtual time runs out; a track
    // read from disk on a busy machine can come in later than that, which the
    // page shows as "pending". Then it is asked again.
    std::string result = "pending";
    for (int attempt = 0; attempt < 5 && result == "pending"; ++attempt) {
        const auto browser = testkit::run(
            {chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--user-data-dir=" + dir / ("profile" + std::to_string(attempt)),
             "--allow-file-access-from-files", "--virtual-time-budget=10000", "--dump-dom",
             "file://" + dir / "page.html"});
        ASSERT_EQ(browser.exit_code, 0) << browser.err;
        const size_t from = browser.out.find("<pre id=\"out\">");
        const size_t to = browser.out.find("</pre>", from);
        ASSERT_NE(from, std::string::npos) << browser.out;
        result = browser.out.substr(from + 14, to - from - 14);
    }
    std::istringstream text(result);

    std::string word;
    size_t count_read = 0;
    ASSERT_TRUE(text >> word >> count_read) << result;
    ASSERT_EQ(word, "cues") << result;
    std::vector<Cue> cues;
    std::set<std::string> loaded;
    for (std::string line; std::getline(text, line);) {
        if (line.empty()) continue;
        std::istringstream in(line);
        if (line.rfind("picture ", 0) == 0) {
            // The path may hold spaces: the two sizes are the last words.
            const size_t h = line.rfind(' '), w = line.rfind(' ', h - 1);
            const cv::Mat img = cv::imread(line.substr(8, w - 8));
            EXPECT_EQ(line.substr(w + 1), std::to_string(img.cols) + " " + std::to_string(img.rows))
                << line;
            loaded.insert(line.substr(8, w - 8));
            continue;
        }
        Cue c;
        const size_t hash = line.rfind(" #xywh=");
        ASSERT_NE(hash, std::string::npos) << line;
        in >> c.start >> c.end;
        const size_t path = line.find(' ', line.find(' ') + 1) + 1;
        c.picture = line.substr(path, hash - path);
        ASSERT_EQ(std::sscanf(line.c_str() + hash, " #xywh=%d,%d,%d,%d", &c.area.x, &c.area.y,
                              &c.area.width, &c.area.height),
                  4)
            << line;
        cues.push_back(c);
    }
    // Every cell of every sheet, once each, and every sheet loaded.
    ASSERT_EQ(cues.size(), count);
    EXPECT_EQ(count_read, cues.size());
    std::set<std::string> sheets;
    for (const auto& name : sheet_names) sheets.insert(dir / name);
    EXPECT_EQ(loaded, sheets);

    std::set<std::pair<std::string, int>> seen;
    for (size_t i = 0; i < cues.size(); ++i) {
        const Cue& c = cues[i];
        SCOPED_TRACE(testing::Message() << "cue " << i << " " << c.picture);
        // In time order, one after the other, from the start to the end.
        EXPECT_DOUBLE_EQ(c.start, i == 0 ? 0.0 : cues[i - 1].end);
        EXPECT_LT(c.start, c.end);
        ASSERT_TRUE(sheets.count(c.picture));
        seen.insert({c.picture, c.area.y * 10000 + c.area.x});

        const cv::Mat sheet = cv::imread(c.picture);
        ASSERT_TRUE((cv::Rect(0, 0, sheet.cols, sheet.rows) & c.area) == c.area);
        const cv::Mat region = sheet(c.area);
        const int f = testkit::read_index(region, cv::Rect(0, 0, c.area.width, c.area.height));
        // The region is the whole cell showing a frame of the cue's own time.
        const cv::Mat expected =
            testkit::sampled(testkit::index_frame(f, 128, 72), c.area.width, c.area.height);
        EXPECT_EQ(cv::norm(region, expected, cv::NORM_INF), 0) << "frame " << f;
        EXPECT_GE(f, std::lround(c.start * fps));
        EXPECT_LT(f, std::lround(c.end * fps));
    }
    EXPECT_DOUBLE_EQ(cues.back().end, static_cast<double>(frames) / fps);
    EXPECT_EQ(seen.size(), count);
}

TEST(ThumbnailTrack, ABrowserReadsEveryCueAndEachRegionHoldsItsCell) {
    check_track({"width=600", "images=2"}, 24, {"my sheet_0.png", "my sheet_1.png"});
}

// A thumbnail every 0.5 s: 20 tiles, the second sheet two thirds full.
TEST(ThumbnailTrack, ABrowserReadsTheTrackOfAnIntervalOverSeveralSheets) {
    check_track({"width=512", "interval=0.5"}, 20, {"my sheet_0.png", "my sheet_1.png"});
}

}  // namespace
