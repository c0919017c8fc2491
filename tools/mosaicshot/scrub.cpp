/*
 * Chooses the frames for a video's preview thumbnails and describes the tiled sheets made from
 * them as an HLS playlist, a DASH manifest or a BIF archive. parse_interval gives the spacing,
 * plan_thumbnails turns it into frame ranges, and sheet_duration_ms derives from the plan how long
 * a sheet lasts, which the bandwidth and the playlist build on. The functions share no state, and
 * times pass between them as whole milliseconds.
 */
#include "tools/mosaicshot/scrub.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

// Returns the interval in milliseconds, "2.5" giving 2500, or nothing when it is unusable.
// std::from_chars accepts neither leading blanks nor a '+', so both are skipped by hand.
std::optional<int64_t> parse_interval(const std::string& text) {
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    if (at < text.size() && text[at] == '+') ++at;
    double v = 0;
    const auto r = std::from_chars(text.data() + at, text.data() + text.size(), v);
    // Written as !(v > 0) so that a parsed NaN is refused along with zero and negative numbers.
    // Infinity gets past this and fails the upper limit below.
    if (r.ec != std::errc() || !(v > 0)) return std::nullopt;
    const double ms = std::round(v * 1000.0);
    // BIF keeps the interval in a 32-bit field of milliseconds.
    if (!(ms >= 1) || ms > 4294967294.0) return std::nullopt;
    return static_cast<int64_t>(ms);
}

ThumbPlan plan_thumbnails(int64_t frames, double fps, int64_t interval_ms) {
    ThumbPlan p;
    p.interval_ms = interval_ms;
    // Returns a plan without frames, which also keeps the division by fps below from meeting zero.
    if (frames < 1 || !(fps > 0) || interval_ms < 1) return p;
    p.duration_ms = static_cast<int64_t>(std::llround(static_cast<double>(frames) * 1000.0 / fps));
    // The frame on screen at `ms`: the last one that starts by then (a hair
    // of slack, so that 29.97 fps does not lose a frame to rounding).
    auto shown_at = [&](int64_t ms) {
        return static_cast<int64_t>(std::floor(static_cast<double>(ms) * fps / 1000.0 + 1e-6));
    };
    // 60 frames at 25 fps and 1000 ms give the frames 0, 25 and 50 with the ends 25, 50 and 60; k
    // = 3 would be frame 75 and stops the loop.
    for (int64_t k = 0;; ++k) {
        const int64_t f = shown_at(k * interval_ms);
        if (f >= frames || f > INT32_MAX) break;
        // The end is exclusive and at least f + 1, so no range is empty even when the interval is
        // shorter than a frame: at 25 fps and 10 ms, frame 0 is repeated with end 1. Since f <
        // frames here, the bounds of the clamp stay in order.
        const int64_t e = std::clamp(shown_at((k + 1) * interval_ms), f + 1, frames);
        p.frame.push_back(static_cast<int32_t>(f));
        p.end.push_back(static_cast<int32_t>(std::min<int64_t>(e, INT32_MAX)));
    }
    return p;
}

// Integer arithmetic keeps the text exact: 61005 gives "61.005". Expects ms to be 0 or more.
std::string seconds_text(int64_t ms) {
    char text[48];
    std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000));
    return text;
}

// A sheet lasts tiles times interval, except that the last one stops with the video: 4 tiles of
// 1000 ms in a 10000 ms video leave 2000 ms for sheet 2. The result is at least 1 because
// peak_bandwidth divides by it.
int64_t sheet_duration_ms(const ThumbPlan& plan, const TileGrid& grid, int sheet) {
    const int64_t per = int64_t{grid.tiles()} * plan.interval_ms;
    const int64_t from = sheet * per;
    return std::max<int64_t>(std::min(from + per, plan.duration_ms) - from, 1);
}

int64_t peak_bandwidth(const ThumbPlan& plan, const TileGrid& grid,
                       const std::vector<size_t>& bytes) {
    int64_t peak = 1;
    for (size_t j = 0; j < bytes.size(); ++j) {
        const int64_t ms = sheet_duration_ms(plan, grid, static_cast<int>(j));
        // Bits per second, rounded up so that the figure is not understated: 1000 bytes over 3000
        // ms give 2667.
        peak = std::max<int64_t>(peak, (static_cast<int64_t>(bytes[j]) * 8000 + ms - 1) / ms);
    }
    return peak;
}

std::string hls_playlist(const ThumbPlan& plan, const TileGrid& grid,
                         const std::vector<std::string>& urls) {
    // The target duration is in whole seconds and must cover the longest sheet, so it is rounded
    // up below: 2001 ms become 3.
    int64_t longest = 1;
    for (size_t j = 0; j < urls.size(); ++j)
        longest = std::max(longest, sheet_duration_ms(plan, grid, static_cast<int>(j)));
    char head[160];
    std::snprintf(head, sizeof head,
                  "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:%lld\n"
                  "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-IMAGES-ONLY\n",
                  static_cast<long long>((longest + 999) / 1000));
    std::string text = head;
    // EXTINF carries the time of the whole sheet, which shrinks for the last one, while DURATION
    // is the time of a single tile and stays the same.
    for (size_t j = 0; j < urls.size(); ++j) {
        char tiles[160];
        std::snprintf(tiles, sizeof tiles,
                      "#EXT-X-TILES:RESOLUTION=%dx%d,LAYOUT=%dx%d,DURATION=%s\n", grid.tile_w,
                      grid.tile_h, grid.cols, grid.rows, seconds_text(plan.interval_ms).c_str());
        text += "#EXTINF:" + seconds_text(sheet_duration_ms(plan, grid, static_cast<int>(j))) +
                ",\n" + tiles + urls[j] + "\n";
    }
    return text + "#EXT-X-ENDLIST\n";
}

// The URL is appended outside the fixed buffer, so its length is not limited. The line has no line
// end.
std::string hls_master_line(const TileGrid& grid, int64_t bandwidth, const std::string& url) {
    char line[96];
    std::snprintf(line, sizeof line, "#EXT-X-IMAGE-STREAM-INF:BANDWIDTH=%lld,RESOLUTION=%dx%d,",
                  static_cast<long long>(bandwidth), grid.tile_w, grid.tile_h);
    return std::string(line) + "CODECS=\"jpeg\",URI=\"" + url + "\"";
}

namespace {

// xs:duration with milliseconds ("PT41M0.000S" reads as "PT2460.000S").
std::string iso_duration(int64_t ms) {
    return "PT" + seconds_text(ms) + "S";
}

// The characters that XML attributes cannot hold as they are.
std::string xml_attribute(const std::string& s) {
    std::string out;
    // One pass over the input, so the '&' of an inserted entity is not escaped again.
    for (char c : s) {
        if (c == '&')
            out += "&amp;";
        else if (c == '"')
            out += "&quot;";
        else if (c == '<')
            out += "&lt;";
        else
            out += c;
    }
    return out;
}

// Lowest byte first, whatever the machine's own order: 0x12345678 is stored as 78 56 34 12.
void put32(std::string& out, uint32_t v) {
    for (int b = 0; b < 4; ++b) out += static_cast<char>((v >> (8 * b)) & 0xff);
}

}  // namespace

std::string dash_mpd(const ThumbPlan& plan, const TileGrid& grid, const std::string& media,
                     const std::string& mime, int64_t bandwidth) {
    char set[640];
    std::snprintf(
        set, sizeof set,
        // The id is a number; 1000 keeps clear of a packager's own sets.
        "    <AdaptationSet id=\"1000\" contentType=\"image\" mimeType=\"%s\">\n"
        "      <SegmentTemplate media=\"%%s\" timescale=\"1000\" duration=\"%lld\" "
        "startNumber=\"0\"/>\n"
        "      <Representation id=\"tiles-%dx%d\" bandwidth=\"%lld\" width=\"%d\" height=\"%d\">\n"
        "        <EssentialProperty schemeIdUri=\"http://dashif.org/thumbnail_tile\" "
        "value=\"%dx%d\"/>\n"
        "      </Representation>\n"
        "    </AdaptationSet>\n",
        mime.c_str(), static_cast<long long>(int64_t{grid.tiles()} * plan.interval_ms), grid.cols,
        grid.rows, static_cast<long long>(bandwidth), grid.sheet_w, grid.sheet_h, grid.cols,
        grid.rows);
    std::string adaptation = set;
    // The doubled percent sign in the format left a literal "%s", filled in only now so that a
    // long media URL cannot be cut off by the buffer.
    adaptation.replace(adaptation.find("%s"), 2, xml_attribute(media));
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
           "profiles=\"urn:mpeg:dash:profile:isoff-live:2011\" type=\"static\" "
           "mediaPresentationDuration=\"" +
           iso_duration(plan.duration_ms) +
           "\" minBufferTime=\"PT2S\">\n"
           "  <Period id=\"0\" start=\"PT0S\">\n" +
           adaptation + "  </Period>\n</MPD>\n";
}

std::string bif_archive(int64_t interval_ms, const std::vector<std::vector<unsigned char>>& jpegs) {
    std::string out = "\x89\x42\x49\x46\x0d\x0a\x1a\x0a";
    put32(out, 0);  // version
    put32(out, static_cast<uint32_t>(jpegs.size()));
    put32(out, static_cast<uint32_t>(interval_ms));  // each timestamp counts this many ms
    out.append(64 - out.size(), '\0');
    // The images follow the 64-byte header and an index of 8 bytes per entry, with one entry more
    // than there are images. Two images of 100 and 50 bytes start at 88 and 188.
    uint64_t offset = 64 + 8 * (jpegs.size() + 1);
    for (size_t k = 0; k < jpegs.size(); ++k) {
        put32(out, static_cast<uint32_t>(k));
        put32(out, static_cast<uint32_t>(offset));
        offset += jpegs[k].size();
    }
    // The closing entry holds the end of the last image, 238 in that example, so each image's
    // length is the difference between neighbouring offsets.
    put32(out, 0xffffffffu);
    put32(out, static_cast<uint32_t>(offset));
    for (const auto& j : jpegs) out.append(reinterpret_cast<const char*>(j.data()), j.size());
    return out;
}
