#include "video/ffmpeg_log.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

namespace video {
namespace {

TEST(FfmpegLog, ReasonsKeepTheLibrarysWordsWithoutItsContext) {
    struct Case {
        const char *line, *plain;
    };
    const Case cases[] = {
        {"[mov,mp4,m4a,3gp,3g2,mj2 @ 0x558fd877c840] moov atom not found", "moov atom not found"},
        {"[mp4 @ 0x55] [h264 @ 0x56] no frame!", "no frame!"},
        {"moov atom not found", "moov atom not found"},
        // Brackets that name no context are the message's own.
        {"[ERROR] Could not open codec", "[ERROR] Could not open codec"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(plain_library_text(c.line), c.plain) << c.line;
}

// What a decoder logs under its context comes back as its words alone.
TEST(FfmpegLog, KeepsTheLastMessageWithoutItsContext) {
    quiet_library_logs();
    take_library_message();
    AVClass cls{};
    cls.class_name = "probe";
    cls.item_name = av_default_item_name;
    cls.version = LIBAVUTIL_VERSION_INT;
    const AVClass* object = &cls;
    av_log(&object, AV_LOG_ERROR, "first\n");
    av_log(&object, AV_LOG_ERROR, "stream %d is broken\n", 3);
    av_log(&object, AV_LOG_INFO, "chatter\n");
    EXPECT_EQ(take_library_message(), "stream 3 is broken");
    EXPECT_EQ(take_library_message(), "");
}

}  // namespace
}  // namespace video
