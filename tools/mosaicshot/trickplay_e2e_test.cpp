// jellyfin=1: the tiles beside each video, read back the way the media server
// finds tiles saved with the media.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "tools/mosaicshot/trickplay.h"

namespace fs = std::filesystem;

namespace trickplay_e2e {

// One resolution the server found beside a video.
struct Found {
    int width = 0, cols = 0, rows = 0;  // from the folder's name
    int64_t interval_ms = 0;
    int thumb_height = 0, thumbnails = 0;
    std::vector<cv::Mat> tiles;  // in the order of their numbers
};

// .NET's Math.Round: halves to the even neighbour.
double round_even(double v) {
    return std::nearbyint(v);  // the default rounding mode rounds halves to even
}

// As the server does for a video whose library keeps tiles beside the media:
// <folder>/<name without extension>.trickplay, sub-folders matching
// ^(\d+) - (\d+)x(\d+)$, their .jpg tiles; the interval inferred from the
// tile count and the video's length, the configured one kept when it fits.
std::vector<Found> discover(const fs::path& video, int64_t runtime_ms, int64_t configured_ms) {
    std::vector<Found> found;
    const fs::path dir = video.parent_path() / (video.stem().string() + ".trickplay");
    if (!fs::is_directory(dir)) return found;
    const std::regex pattern(R"(^(\d+) - (\d+)x(\d+)$)");
    for (const auto& e : fs::directory_iterator(dir)) {
        std::smatch m;
        const std::string name = e.path().filename().string();
        if (!e.is_directory() || !std::regex_match(name, m, pattern)) continue;
        Found f;
        f.width = std::stoi(m[1]);
        f.cols = std::stoi(m[2]);
        f.rows = std::stoi(m[3]);
        std::vector<std::pair<int, fs::path>> numbered;
        for (const auto& t : fs::directory_iterator(e.path()))
            if (t.path().extension() == ".jpg")
                numbered.emplace_back(std::stoi(t.path().stem().string()), t.path());
        if (numbered.empty()) continue;
        std::sort(numbered.begin(), numbered.end());
        for (const auto& [n, p] : numbered) f.tiles.push_back(cv::imread(p.string()));
        const int64_t capacity = int64_t{f.cols} * f.rows,
                      n = static_cast<int64_t>(numbered.size());
        const int64_t most = n * capacity, least = n > 1 ? (n - 1) * capacity + 1 : 1;
        const int64_t lower = std::max<int64_t>(1000, (runtime_ms + most - 1) / most);
        const int64_t upper = std::max(lower, runtime_ms / least);
        f.interval_ms = configured_ms >= lower && configured_ms <= upper
                            ? configured_ms
                            : std::clamp<int64_t>(
                                  1000 * static_cast<int64_t>(round_even((lower + upper) / 2000.0)),
                                  lower, upper);
        f.thumb_height = f.tiles[0].rows / f.rows;
        f.thumbnails = static_cast<int>(std::max(
            least, std::min<int64_t>(most, static_cast<int64_t>(round_even(
                                               static_cast<double>(runtime_ms) / f.interval_ms)))));
        found.push_back(std::move(f));
    }
    return found;
}

class Jellyfin : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = testkit::shared_inputs("jellyfin", [](const fs::path& dir) {
            // 23 s at 25 a second: twelve 2-s thumbnails, three tiles of 2 x 2.
            testkit::write_index_video((dir / "film.mkv").string(), 575, 128, 72, 25);
        });
    }
    static testkit::Folder dir_;
    testkit::TempDir work_;
};

testkit::Folder Jellyfin::dir_;

const std::vector<std::string> kTiles = {
    testkit::program("mosaicshot"), "jellyfin=1", "interval=2", "width=256", "cols=2", "rows=2"};

std::vector<std::string> with(std::vector<std::string> argv, const std::vector<std::string>& more) {
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
}

// Each thumbnail the server finds shows the frame at its time.
void expect_times(const Found& f) {
    for (int k = 0; k < f.thumbnails; ++k) {
        const int per = f.cols * f.rows, c = k % per;
        const cv::Mat& tile = f.tiles[static_cast<size_t>(k / per)];
        const cv::Rect area(c % f.cols * f.width, c / f.cols * f.thumb_height, f.width,
                            f.thumb_height);
        EXPECT_EQ(testkit::read_index(tile, area),
                  static_cast<int>(std::lround(k * f.interval_ms / 1000.0 * 25)))
            << "thumbnail " << k;
    }
}

TEST_F(Jellyfin, TilesBesideEachVideoAsTheServerReadsThem) {
    const fs::path lib = work_.path() / "Films";
    fs::create_directories(lib / "2019");
    fs::copy_file(dir_ / "film.mkv", lib / "2019" / "film.mkv");
    // Someone else's tiles beside another video: never touched.
    fs::copy_file(dir_ / "film.mkv", lib / "theirs.mkv");
    fs::create_directories(lib / "theirs.trickplay" / "320 - 10x10");
    testkit::write_file((lib / "theirs.trickplay" / "320 - 10x10" / "0.jpg").string(), "theirs");

    testkit::RunResult r = testkit::run(with(kTiles, {lib.string(), lib.string()}));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("theirs.mkv: " + (lib / "theirs.trickplay").string() +
                         " holds 320 - 10x10, which mosaicshot did not make: left alone"),
              std::string::npos)
        << r.err;
    // The tiles are no videos of the library: not counted, not looked into.
    EXPECT_NE(r.err.find("1 made, 0 up to date, 0 not video, 0 failed, 1 left alone"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(testkit::read_file((lib / "theirs.trickplay" / "320 - 10x10" / "0.jpg").string()),
              "theirs");
    EXPECT_EQ(fs::directory_iterator(lib / "theirs.trickplay") == fs::directory_iterator(), false);
    EXPECT_FALSE(fs::exists(lib / "theirs.trickplay" / "mosaicshot-tiles.txt"));

    const std::vector<Found> found = discover(lib / "2019" / "film.mkv", 23000, 2000);
    ASSERT_EQ(found.size(), 1u);
    const Found& f = found[0];
    EXPECT_EQ(std::vector<int>({f.width, f.cols, f.rows}), std::vector<int>({128, 2, 2}));
    ASSERT_EQ(f.tiles.size(), 3u);
    EXPECT_EQ(f.interval_ms, 2000);
    EXPECT_EQ(f.thumb_height, 72);
    ASSERT_EQ(f.thumbnails, 12);
    for (const cv::Mat& tile : f.tiles)
        ASSERT_EQ(tile.size(), cv::Size(f.width * f.cols, f.thumb_height * f.rows));
    // Thumbnail k shows the picture at k x interval: frame 50 k at 25 a second.
    expect_times(f);

    // Up to date as any output; another layout replaces ours, and only ours.
    r = testkit::run(with(kTiles, {lib.string(), lib.string()}));
    EXPECT_NE(r.err.find("0 made, 1 up to date"), std::string::npos) << r.err;
    r = testkit::run({testkit::program("mosaicshot"), "jellyfin=1", "interval=2", "width=384",
                      "cols=3", "rows=2", lib.string(), lib.string()});
    EXPECT_NE(r.err.find("1 made, 0 up to date"), std::string::npos) << r.err;
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(lib / "2019" / "film.trickplay"))
        names.push_back(fs::relative(e.path(), lib / "2019" / "film.trickplay").string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"128 - 3x2", "128 - 3x2/0.jpg", "128 - 3x2/1.jpg",
                                               "mosaicshot-tiles.txt"}));
    EXPECT_EQ(testkit::read_file((lib / "theirs.trickplay" / "320 - 10x10" / "0.jpg").string()),
              "theirs");
}

TEST_F(Jellyfin, ThumbnailsFollowTheIntervalTheServerReadsFromTheTiles) {
    // 2.6 s into 23 s: 9 thumbnails, the third tile holding one. The server
    // cannot read 2.6 s from three tiles (9 x 2.6 > 23) and takes 2 s.
    const fs::path lib = work_.path() / "Films";
    fs::create_directories(lib);
    fs::copy_file(dir_ / "film.mkv", lib / "film.mkv");
    const testkit::RunResult r =
        testkit::run({testkit::program("mosaicshot"), "jellyfin=1", "interval=2.6", "width=256",
                      "cols=2", "rows=2", lib.string(), lib.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("Jellyfin reads 3 tiles of this video as a thumbnail every 2.000 s"),
              std::string::npos)
        << r.err;
    const std::vector<Found> found = discover(lib / "film.mkv", 23000, 2600);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].tiles.size(), 3u);
    EXPECT_EQ(found[0].interval_ms, 2000);
    EXPECT_EQ(found[0].thumbnails, 12);
    expect_times(found[0]);
}

TEST(InferredInterval, TheConfiguredOneWhenTheTilesFitIt) {
    struct Case {
        int64_t duration_ms;
        int tiles, per_tile;
        int64_t configured_ms, want_ms;
    } cases[] = {
        {23000, 3, 4, 2000, 2000},        // 12 thumbnails in 3 full tiles
        {23000, 1, 100, 10000, 10000},    // one tile: anything from 1 s up fits
        {23000, 3, 4, 2600, 2000},        // 9 in 3 tiles: 2.6 s would need 23.4 s
        {1005000, 2, 100, 10000, 7000},   // 101 thumbnails: 5.025 s to 9.95 s, the middle
        {1010000, 2, 100, 10000, 10000},  // 101 x 10 s fits exactly
        {5000, 1, 100, 10000, 3000},      // half an interval: 1 s to 5 s, the middle
    };
    for (const Case& c : cases)
        EXPECT_EQ(inferred_interval(c.duration_ms, c.tiles, c.per_tile, c.configured_ms), c.want_ms)
            << c.duration_ms << " ms, " << c.tiles << " tiles of " << c.per_tile;
}

TEST(TrickplayStranger, OnlyWhatOurListNamesIsOurs) {
    testkit::TempDir dir;
    const std::string folder = dir / "film.trickplay";
    EXPECT_EQ(trickplay_stranger(folder), "");  // missing
    fs::create_directories(folder + "/320 - 10x10");
    EXPECT_EQ(trickplay_stranger(folder), "320 - 10x10");  // no list: not ours
    testkit::write_file(folder + "/320 - 10x10/0.jpg", "tile");
    write_trickplay_list(folder, {"320 - 10x10/0.jpg", "320 - 10x10/1.jpg"});
    EXPECT_EQ(trickplay_listed(folder),
              (std::vector<std::string>{"320 - 10x10/0.jpg", "320 - 10x10/1.jpg"}));
    EXPECT_EQ(trickplay_stranger(folder), "");
    // What a run killed while writing leaves: temporary files of listed names.
    testkit::write_file(folder + "/320 - 10x10/.1.jpg-a1B2c3.jpg", "half");
    testkit::write_file(folder + "/.mosaicshot-tiles.txt-Zz9yX8.txt", "half");
    EXPECT_EQ(trickplay_stranger(folder), "");
    // Anything else, beside or below our files.
    for (const std::string other :
         {"/320 - 10x10/2.jpg", "/160 - 10x10", "/notes.txt", "/320 - 10x10/.2.jpg-a1B2c3.jpg"}) {
        if (other == "/160 - 10x10")
            fs::create_directories(folder + other);
        else
            testkit::write_file(folder + other, "theirs");
        EXPECT_EQ(trickplay_stranger(folder), other.substr(1)) << other;
        fs::remove(folder + other);
    }
    // Removing ours takes the folders it empties, and no other file.
    testkit::write_file(folder + "/keep.txt", "theirs");
    remove_trickplay_files(folder, trickplay_listed(folder));
    EXPECT_FALSE(fs::exists(folder + "/320 - 10x10/0.jpg"));
    EXPECT_TRUE(fs::exists(folder + "/320 - 10x10"));  // the temporary file is still in it
    EXPECT_TRUE(fs::exists(folder + "/keep.txt"));
}

TEST_F(Jellyfin, KeysThatCannotGiveTheLayoutAreRefused) {
    const fs::path lib = work_.path() / "Films";
    fs::create_directories(lib);
    fs::copy_file(dir_ / "film.mkv", lib / "film.mkv");
    // Beside the videos, or nowhere the server looks.
    testkit::RunResult r =
        testkit::run(with(kTiles, {lib.string(), (work_.path() / "x").string()}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out,
              "Output folder " + (work_.path() / "x").string() + " is not the input folder\n");
    // The folder's name needs the thumbnail width.
    r = testkit::run({testkit::program("mosaicshot"), "jellyfin=1", "interval=2", "height=144",
                      "cols=2", "rows=2", (lib / "film.mkv").string(),
                      (lib / "film.trickplay").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("jellyfin=1 needs width="), std::string::npos) << r.out << r.err;
    EXPECT_FALSE(fs::exists(lib / "film.trickplay"));
    // A folder run says it once, before any work.
    r = testkit::run({testkit::program("mosaicshot"), "jellyfin=1", "interval=2", "height=144",
                      "cols=2", "rows=2", lib.string(), lib.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.find("jellyfin=1 needs width="), 0u) << r.out << r.err;
    EXPECT_FALSE(fs::exists(lib / "film.trickplay"));
}

}  // namespace trickplay_e2e
