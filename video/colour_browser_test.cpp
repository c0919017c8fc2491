// Colours against a browser's: headless Chromium draws the first frame of
// each test card onto a canvas, and the frame source's picture must come
// close to it: tagged SDR nearly exactly, HDR far closer than a conversion
// that ignores the transfer. Chromium's software compositing is the
// reference; its GPU-style one (SwiftShader) gives the same HDR pictures but
// filters SDR chroma on its own way at colour edges.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "video/frame_source.h"

namespace video {
namespace {

// Draws the first frame of the video named in the address's fragment onto a
// canvas and shows it as a PNG data address.
const char* const kPage = R"(<!doctype html>
<html><body><pre id="out">pending</pre>
<script>
const out = document.getElementById('out');
const v = document.createElement('video');
v.muted = true;
v.preload = 'auto';
v.onerror = () => { out.textContent = 'error'; };
v.onloadeddata = () => { v.currentTime = 0.0001; };
// On a busy machine the frame may not be there yet when "seeked" comes, and
// the canvas stays empty: it is drawn again a little later (a card is never
// all black).
const draw = (tries) => {
  const c = document.createElement('canvas');
  c.width = v.videoWidth;
  c.height = v.videoHeight;
  const g = c.getContext('2d');
  g.drawImage(v, 0, 0);
  const px = g.getImageData(0, 0, c.width, c.height).data;
  let drawn = false;
  for (let i = 0; i < px.length && !drawn; i += 4) drawn = px[i] || px[i + 1] || px[i + 2];
  if (!drawn && tries > 0) { setTimeout(() => draw(tries - 1), 50); return; }
  out.textContent = drawn ? c.toDataURL('image/png') : 'empty';
};
v.onseeked = () => draw(20);
v.src = decodeURIComponent(location.hash.slice(1));
</script></body></html>
)";

std::string base64_decode(const std::string& text) {
    std::string bytes;
    int bits = 0, value = 0;
    for (char ch : text) {
        int v = -1;
        if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
        if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
        if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
        if (ch == '+') v = 62;
        if (ch == '/') v = 63;
        if (v < 0) continue;
        value = (value << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((value >> bits) & 0xff);
        }
    }
    return bytes;
}

// Chromium's picture of `video`; empty when it showed none.
cv::Mat browser_picture(const std::string& chromium, const testkit::TempDir& dir,
                        const std::string& video) {
    testkit::write_file(dir / "page.html", kPage);
    const std::string prefix = "data:image/png;base64,";
    std::string result = "pending";
    // The page is dumped when its virtual time runs out; on a busy machine the
    // video may not have loaded by then, so it is asked again.
    for (int attempt = 0; attempt < 5 && result == "pending"; ++attempt) {
        const auto browser = testkit::run(
            {chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + dir / ("profile" + std::to_string(attempt)),
             "--allow-file-access-from-files", "--virtual-time-budget=3000", "--dump-dom",
             "file://" + dir / "page.html" + "#file://" + video});
        const size_t from = browser.out.find("<pre id=\"out\">");
        const size_t to = browser.out.find("</pre>", from);
        if (from != std::string::npos && to != std::string::npos)
            result = browser.out.substr(from + 14, to - from - 14);
    }
    if (result.rfind(prefix, 0) != 0) return {};
    const std::string png = base64_decode(result.substr(prefix.size()));
    return cv::imdecode(std::vector<uchar>(png.begin(), png.end()), cv::IMREAD_COLOR);
}

// ffmpeg's picture with the tagged matrix and range but no tone mapping:
// what a conversion that ignores the transfer shows.
cv::Mat untoned(const testkit::TempDir& dir, const std::string& path, cv::Size size) {
    const std::string raw = dir / "untoned.raw";
    testkit::ffmpeg("-i '" + path + "' -frames:v 1 -f rawvideo -pix_fmt bgr24 '" + raw + "'");
    const std::string bytes = testkit::read_file(raw);
    cv::Mat m(size, CV_8UC3);
    if (bytes.size() != m.total() * 3) return {};
    std::copy(bytes.begin(), bytes.end(), m.data);
    return m;
}

TEST(ColoursInABrowser, TestCardsComeCloseToChromiumsCanvas) {
    const std::string chromium = testkit::find_program("chromium");
    ASSERT_FALSE(chromium.empty()) << "chromium is not installed: scripts/deps.sh installs it";

    testkit::TempDir dir;
    const std::string card = "-f lavfi -i smptehdbars=size=320x180:rate=25 -frames:v 2 -vf ";
    const std::string vp9 = " -c:v libvpx-vp9 -crf 4 -b:v 0";
    const std::string bt709 = " -color_primaries bt709 -color_trc bt709 -colorspace bt709";
    // The HDR cards: the SDR card's light with white at 600 cd/m² (PQ), and
    // as an HLG camera sees it.
    const std::string to_hdr =
        "zscale=tin=bt709:min=bt709:pin=bt709:rin=limited:p=bt2020:m=bt2020nc:r=limited:";
    struct Case {
        std::string name, args;
        bool hdr;
    };
    const std::vector<Case> cases = {
        {"bt709.mp4", "scale=out_color_matrix=bt709,format=yuv420p -c:v libx264 -crf 4" + bt709,
         false},
        {"full.webm",
         "scale=out_color_matrix=bt709:out_range=pc,format=yuv420p" + vp9 + bt709 +
             " -color_range pc",
         false},
        {"pq.webm",
         to_hdr + "t=smpte2084:npl=600,format=yuv420p10le" + vp9 +
             " -profile:v 2 -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc",
         true},
        {"hlg.webm",
         to_hdr + "t=arib-std-b67:npl=100,format=yuv420p10le" + vp9 +
             " -profile:v 2 -color_primaries bt2020 -color_trc arib-std-b67 -colorspace bt2020nc",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        testkit::ffmpeg(card + c.args + " '" + path + "'");
        const cv::Mat browser = browser_picture(chromium, dir, path);
        ASSERT_FALSE(browser.empty()) << "Chromium showed no picture";
        FrameSource source;
        ASSERT_TRUE(source.open(path));
        ASSERT_TRUE(source.show(0));
        cv::Mat ours;
        ASSERT_TRUE(source.picture(ours));
        ASSERT_EQ(ours.size(), browser.size());
        const double psnr = cv::PSNR(ours, browser);
        const double delta_e = testkit::mean_delta_e(ours, browser);
        if (!c.hdr) {
            // Measured 38.7 dB, ΔE 1.1 (BT.709) and 55 dB, ΔE 0.2 (full range).
            EXPECT_GE(psnr, 35);
            EXPECT_LE(delta_e, 2);
            continue;
        }
        // Measured 27.7 dB, ΔE 3.9 (PQ) and 42.6 dB, ΔE 0.9 (HLG); without
        // tone mapping 13 and 20 dB. Curves differ in the highlights, so the
        // bar is looser than for SDR but far above no tone mapping.
        const cv::Mat plain = untoned(dir, path, ours.size());
        ASSERT_FALSE(plain.empty());
        EXPECT_GE(psnr, 25);
        EXPECT_LE(delta_e, 5);
        EXPECT_GE(psnr, cv::PSNR(plain, browser) + 8);
        EXPECT_LE(delta_e, testkit::mean_delta_e(plain, browser) / 2);
    }
}

}  // namespace
}  // namespace video
