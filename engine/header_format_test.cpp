/*
 * Feeds header templates to parse_header_format and compares the finished lines with exact text.
 * The helper filled() runs both stages, parsing and then filling in, so the tests of readable
 * templates go through the same path as a real header. Templates that cannot be read are parsed
 * directly, and only the start of the reason is compared.
 */
#include <gtest/gtest.h>

#include "engine/header_text.h"

namespace {

MediaFacts all_facts() {
    MediaFacts f;
    f.name = "\xe6\x9d\xb1\xe4\xba\xac.mkv";  // Tokyo in kanji
    f.title = "Night walk";
    f.size = 1572864;
    f.duration = 61.5;
    f.bit_rate = 2000000;
    f.stored_width = 1440;
    f.stored_height = 1080;
    f.display_width = 1920;
    f.display_height = 1080;
    f.fps = 24000.0 / 1001;
    f.video_codec = "hevc (Main 10)";
    f.audio = {{"aac (LC)", "jpn"}, {"opus", ""}};
    f.subtitles = {{"subrip", "eng"}, {"ass", "fre"}};
    f.hdr = "HLG";
    return f;
}

// A template that fails to parse is reported through EXPECT and gives an empty vector, because a
// function that returns a value cannot use ASSERT. The comparison in the caller then still runs.
std::vector<std::string> filled(const std::string& format, const MediaFacts& f = all_facts()) {
    const auto parsed = parse_header_format(format);
    EXPECT_TRUE(parsed.ok()) << format << ": " << parsed.problem().reason;
    return parsed ? header_lines(parsed.value(), f) : std::vector<std::string>{};
}

TEST(HeaderFormat, EveryFieldFilledIn) {
    std::string every;
    // Joining with "|" puts each field on its own line, so the expected list follows the order of
    // header_fields(). A new field needs a new entry there, at the same place.
    for (const auto& name : header_fields()) every += (every.empty() ? "{" : "|{") + name + "}";
    EXPECT_EQ(filled(every),
              (std::vector<std::string>{"\xe6\x9d\xb1\xe4\xba\xac.mkv", "Night walk",
                                        "1.5 MiB (1,572,864 bytes)", "00:01:01.500", "2,000 kb/s",
                                        "hevc (Main 10)", "1920", "1080", "1440", "1080", "23.976",
                                        "aac (LC) jpn; opus", "subrip eng; ass fre", "HLG"}));
    // What the file does not say.
    MediaFacts bare;
    // The other facts keep their defaults, such as size -1 and duration 0, which the fields show
    // as "unknown" or as empty text.
    bare.name = "a.avi";
    EXPECT_EQ(filled("{title}|{size} {duration} {bit_rate} {fps}|{audio}{subtitles}{hdr}", bare),
              (std::vector<std::string>{"", "unknown unknown unknown unknown", ""}));
}

TEST(HeaderFormat, LinesTextAndEscapes) {
    struct Case {
        const char* format;
        std::vector<std::string> lines;
    } cases[] = {
        {"{name}  {duration}  {width}x{height}|{video_codec} {bit_rate}",
         {"\xe6\x9d\xb1\xe4\xba\xac.mkv  00:01:01.500  1920x1080", "hevc (Main 10) 2,000 kb/s"}},
        {"{{name}} is {name}", {"{name} is \xe6\x9d\xb1\xe4\xba\xac.mkv"}},
        {"a || b }}{{|", {"a | b }{", ""}},
        {"plain text", {"plain text"}},
        {"", {}},
        {"|", {"", ""}},
        // The template's own text draws on one line, as a name does.
        {"tab\there", {"tab\xef\xbf\xbdhere"}},
    };
    for (const auto& c : cases) EXPECT_EQ(filled(c.format), c.lines) << c.format;
}

TEST(HeaderFormat, UnreadableTemplatesNameTheFault) {
    struct Case {
        const char* format;
        const char* start;
    } cases[] = {
        {"{name} {colour}", "unknown field {colour}; the fields are {name}, {title}, {size}, "},
        {"{Name}", "unknown field {Name};"},
        {"{}", "unknown field {};"},
        {"{name", "a \"{\" without its \"}\""},
        {"size}", "a \"}\" without its \"{\""},
        {"{na{me}", "unknown field {na{me};"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_header_format(c.format);
        ASSERT_FALSE(parsed.ok()) << c.format;
        // rfind with position 0 can only match at the very start, so this is a prefix test.
        EXPECT_EQ(parsed.problem().reason.rfind(c.start, 0), 0u) << parsed.problem().reason;
        EXPECT_EQ(parsed.problem().reason.find('\n'), std::string::npos);
    }
}

}  // namespace
