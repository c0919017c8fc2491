#include "tools/loopforge/build_gif.h"

#include <fcntl.h>
#include <tbb/info.h>
#include <tbb/parallel_pipeline.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "platform/terminal.h"
#include "tools/common/output_file.h"
#include "tools/common/top_failure.h"
#include "tools/loopforge/failure.h"
#include "tools/loopforge/gif_writer.h"
#include "tools/loopforge/picture.h"
#include "tools/loopforge/quantizer.h"

namespace loopforge {
namespace {

struct Item {
    std::size_t line = 0;
    bool first = false;
    bool repeat = false;  // unrecognised extension: show the previous picture again
    cv::Mat bitmap;
    IndexedFrame frame;
    // Raised in frame order, so that the first bad line is the one reported.
    std::exception_ptr error;
};
using ItemPtr = std::shared_ptr<Item>;

// A source pixel that moved no more than this per channel since the screen
// pixel was drawn is left as it is: about the noise between JPEG frames of a
// still scene.
constexpr int kStillTolerance = 4;

// The first picture, which sets the logical screen: it must be a picture,
// and GIF sizes are 16-bit.
cv::Mat first_picture(const std::string& path) {
    cv::Mat first;
    if (!read_bitmap(first, path)) throw Failure("Unknown picture type: " + path);
    if (first.cols > 65535 || first.rows > 65535)
        throw Failure("Picture too large for a GIF: " + path);
    return first;
}

// The writer closes its own descriptor; the file keeps one to commit with.
int own_descriptor(const tools::OutputFile& file) {
    const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) file.fail({});
    return fd;
}

// The GIF being written, frame by frame in list order, with what its screen
// shows so far.
class GifStream {
  public:
    GifStream(tools::OutputFile& file, cv::Size screen, std::uint16_t delay, std::size_t total)
        : screen_(screen),
          delay_(delay),
          total_(total),
          shown_source_(screen.height, screen.width, CV_8UC3, cv::Scalar(0, 0, 0)),
          writer_(own_descriptor(file), file.path()) {
        writer_.put_screen(screen.width, screen.height);
    }

    cv::Size screen() const { return screen_; }

    void put(Item& item, std::size_t number) {
        if (item.first) writer_.put_loop_forever();
        IndexedFrame& frame = item.frame;
        if (item.repeat) {
            // Everything transparent: the screen stays as it is.
            frame.width = last_.width;
            frame.height = last_.height;
            frame.palette = {Rgb{0, 0, 0}};
            frame.transparent = 0;
            frame.indices.assign(static_cast<std::size_t>(last_.width) * last_.height, 0);
        } else {
            hold_still_pixels(frame, item.bitmap, shown_source_, kStillTolerance);
            record_shown(frame, item.bitmap, shown_source_);
        }
        writer_.put_control(delay_, frame.transparent);
        writer_.put_image(frame.width, frame.height, frame.palette, frame.indices.data());
        progress_.update([&] {
            return "GIF frame " + std::to_string(number) + " of " + std::to_string(total_);
        });
        last_ = cv::Size(frame.width, frame.height);
    }

    void close() {
        progress_.clear();
        writer_.close();
    }

  private:
    cv::Size screen_;
    std::uint16_t delay_;
    std::size_t total_;
    cv::Mat shown_source_;
    cv::Size last_{0, 0};
    GifWriter writer_;
    platform::Progress progress_;
};

// Decodes a later line's picture (the first is already read), cut to the
// screen, and reduces it to a palette. Failures are kept in the item, to be
// raised in list order.
void decode_and_reduce(Item& item, const std::string& path, cv::Size screen,
                       const std::string& output) {
    try {
        if (!item.first && !read_bitmap(item.bitmap, path)) {
            item.repeat = true;
            return;
        }
        // A frame larger than the screen is cut to it: the part outside is
        // never shown, and viewers disagree on images that reach past the
        // screen.
        const cv::Rect visible(0, 0, std::min(item.bitmap.cols, screen.width),
                               std::min(item.bitmap.rows, screen.height));
        item.bitmap = item.bitmap(visible);
        auto reduced = quantize(item.bitmap, !item.first);
        if (!reduced.ok()) {
            const platform::Problem& p = reduced.problem();
            if (p.kind == platform::Problem::Kind::kNoMemory)
                throw Failure("Not enough memory to write: " + output);
            throw Failure("Can't write output file: " + output, p.reason);
        }
        item.frame = std::move(reduced.value());
    } catch (...) {
        item.error = std::current_exception();
    }
}

// Every line from `start` on into `gif`: pictures decoded and reduced side by
// side, written in list order. The first failure in list order is raised.
void encode_in_order(const std::vector<std::string>& list, std::size_t start, const cv::Mat& first,
                     const std::string& output, GifStream& gif) {
    // Errors end the pipeline by its own flow rather than by escaping from
    // it, which would lose the frames in flight.
    std::exception_ptr failure;
    std::atomic<bool> stopping{false};
    std::size_t next = start;

    auto next_line = [&](tbb::flow_control& fc) -> ItemPtr {
        if (stopping || next >= list.size()) {
            fc.stop();
            return nullptr;
        }
        auto item = std::make_shared<Item>();
        item->line = next;
        item->first = next == start;
        if (item->first) item->bitmap = first;
        ++next;
        return item;
    };
    auto reduce = [&](ItemPtr item) -> ItemPtr {
        if (!stopping) decode_and_reduce(*item, list[item->line], gif.screen(), output);
        return item;
    };
    auto write_in_order = [&](ItemPtr item) {
        if (failure) return;
        try {
            if (item->error) std::rethrow_exception(item->error);
            gif.put(*item, item->line - start + 1);
        } catch (...) {
            failure = std::current_exception();
            stopping = true;
        }
    };
    // Enough pictures in flight to keep every core busy while the writer
    // waits for the next one in order.
    const auto tokens = 2 * static_cast<std::size_t>(tbb::info::default_concurrency());
    tbb::parallel_pipeline(
        tokens,
        tbb::make_filter<void, ItemPtr>(tbb::filter_mode::serial_in_order, next_line) &
            tbb::make_filter<ItemPtr, ItemPtr>(tbb::filter_mode::parallel, reduce) &
            tbb::make_filter<ItemPtr, void>(tbb::filter_mode::serial_in_order, write_in_order));
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

void build_gif(const std::vector<std::string>& list, std::size_t start, const std::string& output,
               int interval_ms) {
    if (start >= list.size()) throw Failure("No picture in list for: " + output);
    try {
        const cv::Mat first = first_picture(list[start]);
        tools::OutputFile file(output, "Can't write output file: " + output, 3);
        GifStream gif(file, first.size(), gif_delay(interval_ms), list.size() - start);
        encode_in_order(list, start, first, output, gif);
        gif.close();
        file.commit();
    } catch (...) {
        // A library's own error while reducing or writing; a failed allocation
        // or a worker thread that could not be started is a lack of memory.
        throw tools::top_error(std::current_exception(), {"Not enough memory to write: " + output,
                                                          "Can't write output file: " + output, 3});
    }
}

}  // namespace loopforge
