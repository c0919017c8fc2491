// The image tracks of interval= as a streaming player reads them: Shaka
// Player, in headless Chromium, loads a site made by ffmpeg's HLS and DASH
// muxers with mosaicshot's image track added, from an HTTP server on
// 127.0.0.1, and its getThumbnails() must point at the tile that shows the
// picture of the time asked.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <thread>

#include "testkit/testkit.h"

namespace fs = std::filesystem;

namespace {

// Serves folder argv[2] on 127.0.0.1 at a free port, which it writes to argv[3].
const char* const kServer = R"(
const http = require('http'), fs = require('fs'), path = require('path');
const root = path.resolve(process.argv[2]);
const types = {'.html': 'text/html', '.js': 'text/javascript', '.jpg': 'image/jpeg',
  '.m3u8': 'application/vnd.apple.mpegurl', '.mpd': 'application/dash+xml',
  '.m4s': 'video/iso.segment', '.mp4': 'video/mp4'};
const server = http.createServer((req, res) => {
  const file = path.join(root, decodeURIComponent(new URL(req.url, 'http://x').pathname));
  fs.readFile(file, (err, data) => {
    if (err || !file.startsWith(root)) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, {'Content-Type': types[path.extname(file)] || 'application/octet-stream'});
    res.end(data);
  });
});
server.listen(0, '127.0.0.1', () => fs.writeFileSync(process.argv[3], String(server.address().port)));
)";

// Loads manifest ?m= and asks for the thumbnail at each time of ?t=; one line
// per time: "t uri startTime duration x y w h".
const char* const kShakaPage = R"(<!doctype html>
<html><body>
<video id="v" muted></video>
<pre id="out">pending</pre>
<script src="shaka-player.compiled.js"></script>
<script>
(async () => {
  const q = new URLSearchParams(location.search);
  const lines = [];
  try {
    shaka.polyfill.installAll();
    const player = new shaka.Player();
    await player.attach(document.getElementById('v'));
    await player.load(q.get('m'));
    const tracks = player.getImageTracks();
    lines.push('tracks ' + tracks.length);
    for (const t of q.get('t').split(',').map(Number)) {
      const th = await player.getThumbnails(tracks[0].id, t);
      lines.push(th ? [t, new URL(th.uris[0]).pathname, th.startTime, th.duration,
                       th.positionX, th.positionY, th.width, th.height].join(' ')
                    : t + ' none');
    }
    await player.destroy();
  } catch (e) {
    lines.push('error ' + (e.code || '') + ' ' + e.message);
  }
  document.getElementById('out').textContent = lines.join('\n');
})();
</script>
</body></html>
)";

// The HTTP server, stopped when the test ends.
class Server {
  public:
    // Node gets the site folder as argv[2] and the port file as argv[3]. The script writes that
    // file from its listen callback, so a port that can be read belongs to a server that already
    // takes connections. The wait ends after 200 x 50 ms = 10 s at the latest; port() is then
    // still empty, which the caller has to check before it builds a URL.
    Server(const std::string& node, const testkit::TempDir& dir, const std::string& root) {
        testkit::write_file(dir / "serve.js", kServer);
        pid_ = testkit::start({node, dir / "serve.js", root, dir / "port"});
        for (int i = 0; i < 200 && port_.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            port_ = testkit::read_file(dir / "port");
        }
    }
    // waitpid reaps the child, so no zombie is left and the server is gone once the destructor
    // returns. In the test the Server is declared after the TempDir and therefore destroyed first,
    // while the folder it serves still exists.
    ~Server() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    const std::string& port() const { return port_; }

  private:
    int pid_;
    std::string port_;
};

// npm prints the folder of the globally installed packages followed by a newline, which must not
// end up in the path. Without a newline find() gives npos and substr() keeps the whole output.
// Whether the script exists there is for the caller to check.
std::string shaka_script() {
    const auto root = testkit::run({testkit::find_program("npm"), "root", "-g"});
    std::string dir = root.out.substr(0, root.out.find('\n'));
    return dir + "/shaka-player/dist/shaka-player.compiled.js";
}

// What Chromium's page shows once Shaka has answered.
std::string ask_shaka(const testkit::TempDir& dir, const std::string& url) {
    const std::string chromium = testkit::find_program("chromium");
    // The same word as the page's placeholder: as long as it comes back, Shaka had not answered
    // when the DOM was dumped. That is the one result tried again, up to 5 times and with a new
    // profile folder each time; an error the page reports is returned at once.
    std::string result = "pending";
    for (int attempt = 0; attempt < 5 && result == "pending"; ++attempt) {
        const auto browser = testkit::run(
            {chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + dir / ("profile" + std::to_string(attempt)),
             "--virtual-time-budget=20000", "--dump-dom", url});
        EXPECT_EQ(browser.exit_code, 0) << browser.err;
        const size_t from = browser.out.find("<pre id=\"out\">");
        const size_t to = browser.out.find("</pre>", from);
        // Without the marker the page did not load as written, so the whole dump is returned and
        // shows up in the caller's failure message.
        if (from == std::string::npos) return browser.out;
        // 14 is the length of the opening pre tag with its id, so the result starts right behind
        // it.
        result = browser.out.substr(from + 14, to - from - 14);
    }
    return result;
}

TEST(ScrubbingPreviews, ShakaPlayerFindsTheTileOfEveryTimeInHlsAndDash) {
    const std::string chromium = testkit::find_program("chromium"),
                      node = testkit::find_program("node");
    // A missing tool fails the test rather than skipping it.
    ASSERT_FALSE(chromium.empty()) << "chromium is not installed: scripts/deps.sh installs it";
    ASSERT_FALSE(node.empty()) << "node is not installed: scripts/deps.sh installs it";
    const std::string shaka = shaka_script();
    ASSERT_TRUE(fs::exists(shaka)) << shaka << ": scripts/deps.sh installs shaka-player";

    testkit::TempDir dir;
    const std::string site = dir / "site";
    fs::create_directory(site);
    // 23.5 s at 10 fps: 12 thumbnails of 2 s, the last one cut short; 4 x 2
    // tiles a sheet, so the second sheet is half background.
    const int fps = 10;
    // 160 x 90 is also the tile size of a 640 wide sheet with 4 columns, so the tiles are not
    // scaled and their places are multiples of 160 and 90.
    testkit::write_index_video_h264(site + "/clip.mp4", 235, 160, 90, fps, 40);
    const auto shot =
        testkit::run({testkit::program("mosaicshot"), "width=640", "cols=4", "rows=2", "interval=2",
                      "hls=1", "dash=1", site + "/clip.mp4", site + "/thumbs.jpg"});
    ASSERT_EQ(shot.exit_code, 0) << shot.out << shot.err;
    EXPECT_EQ(shot.out, "");

    // The site a packager makes, with the image track added as the README says.
    testkit::ffmpeg("-i '" + site +
                    "/clip.mp4' -c copy -f hls -hls_time 4 -hls_playlist_type vod "
                    "-hls_segment_type fmp4 -master_pl_name master.m3u8 '" +
                    site + "/video.m3u8'");
    // mosaicshot prints the master playlist's line on stderr behind this prefix. The text is cut
    // from the end of the prefix to the end of that line, so other messages before or after it do
    // no harm.
    const std::string prefix = "mosaicshot: for the master playlist: ";
    const size_t line = shot.err.find(prefix);
    ASSERT_NE(line, std::string::npos) << shot.err;
    const std::string stream_inf =
        shot.err.substr(line + prefix.size(), shot.err.find('\n', line) - line - prefix.size());
    // The image tag names its playlist in its own URI attribute and needs no line after it, so it
    // can simply go at the end of the muxer's playlist.
    testkit::write_file(site + "/master.m3u8",
                        testkit::read_file(site + "/master.m3u8") + stream_inf + "\n");
    testkit::ffmpeg("-i '" + site + "/clip.mp4' -c copy -f dash -seg_duration 4 '" + site +
                    "/manifest.mpd'");
    const std::string ours = testkit::read_file(site + "/thumbs.jpg.mpd");
    // 17 is the length of the closing tag with its newline, so the piece ends behind it. An
    // opening tag that is not found gives npos, and the check below fails.
    const size_t from = ours.find("    <AdaptationSet"), to = ours.find("</AdaptationSet>\n") + 17;
    ASSERT_LT(from, to) << ours;
    std::string mpd = testkit::read_file(site + "/manifest.mpd");
    // The set goes in front of the period's closing tag, so it becomes a sibling of the video's
    // adaptation set and shares its timeline.
    mpd.insert(mpd.find("</Period>"), ours.substr(from, to - from));
    testkit::write_file(site + "/site.mpd", mpd);
    // The page loads the player by its bare file name, so the script has to lie beside page.html
    // in the served folder.
    fs::copy_file(shaka, site + "/shaka-player.compiled.js");
    testkit::write_file(site + "/page.html", kShakaPage);

    Server server(node, dir, site);
    ASSERT_FALSE(server.port().empty()) << "the HTTP server did not start";
    // 2 and 16 lie on the border of two intervals, 1.9 and 19.99 just before one. 16 is also the
    // first tile of the second sheet, and 23.4 falls in the last interval, which the video's end
    // at 23.5 s cuts short.
    const std::vector<double> times = {0, 1.9, 2, 5.5, 8.1, 13.3, 16, 19.99, 22.2, 23.4};
    std::string list;
    for (double t : times) list += (list.empty() ? "" : ",") + std::to_string(t);

    for (const char* manifest : {"master.m3u8", "site.mpd"}) {
        SCOPED_TRACE(manifest);
        const std::string result = ask_shaka(
            dir, "http://127.0.0.1:" + server.port() + "/page.html?m=" + manifest + "&t=" + list);
        std::istringstream text(result);
        std::string word;
        int tracks = 0;
        // When loading fails the page's text starts with "error" instead, so either the number or
        // the word check fails and shows the message.
        ASSERT_TRUE(text >> word >> tracks) << result;
        ASSERT_EQ(word, "tracks") << result;
        // The page asks tracks[0] for its thumbnails, which is surely the added track only when
        // there is no other.
        ASSERT_EQ(tracks, 1) << result;
        for (double t : times) {
            double asked = 0, start = 0, duration = 0;
            std::string path;
            cv::Rect tile;
            // A time without a thumbnail gives "t none", where a later number cannot be read, so
            // this fails as well.
            ASSERT_TRUE(text >> asked >> path >> start >> duration >> tile.x >> tile.y >>
                        tile.width >> tile.height)
                << result;
            SCOPED_TRACE(testing::Message() << "t=" << t << " " << path);
            EXPECT_NEAR(asked, t, 1e-9);
            // The thumbnail of the interval that holds t, which shows the picture
            // at the interval's start.
            EXPECT_DOUBLE_EQ(start, 2 * std::floor(t / 2));
            // The last thumbnail too: its tile stands for 22 to 24 s although the video ends at
            // 23.5 s.
            EXPECT_DOUBLE_EQ(duration, 2);
            // The tile's place follows from k with 8 tiles a sheet, filled row by row. For t =
            // 13.3 the start is 12 and k = 6: sheet 0, column 6 % 4 = 2, row 6 / 4 = 1, so x = 320
            // and y = 90. For t = 22.2, k = 11: sheet 1, column 3, row 0.
            const int k = static_cast<int>(start / 2);
            EXPECT_EQ(path, "/thumbs_" + std::to_string(k / 8) + ".jpg");
            EXPECT_EQ(tile, cv::Rect(k % 4 * 160, k % 8 / 4 * 90, 160, 90));
            const cv::Mat sheet = cv::imread(site + path);
            ASSERT_FALSE(sheet.empty());
            // The intersection equals the tile only when the tile lies wholly inside the sheet,
            // which has to hold before its pixels are read.
            ASSERT_EQ(tile & cv::Rect(0, 0, sheet.cols, sheet.rows), tile);
            // The video's frames carry their own number, so a start of 12 s at 10 fps must show
            // 120.
            EXPECT_EQ(testkit::read_index(sheet, tile), std::lround(start * fps));
        }
    }
}

}  // namespace
