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

#include "platform/files.h"
#include "platform/terminal.h"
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

}  // namespace

void build_gif(const std::vector<std::string>& list, std::size_t start, const std::string& output,
               int interval_ms) {
    if (start >= list.size()) throw Failure("No picture in list for: " + output);
    try {
        // The first picture sets the logical screen; it must be a picture.
        cv::Mat first;
        if (!read_bitmap(first, list[start])) {
            throw Failure("Unknown picture type: " + list[start]);
        }
        // GIF sizes are 16-bit; later pictures are cut to the screen.
        if (first.cols > 65535 || first.rows > 65535) {
            throw Failure("Picture too large for a GIF: " + list[start]);
        }
        const int screen_w = first.cols, screen_h = first.rows;
        const std::uint16_t delay = gif_delay(interval_ms);

        platform::AtomicFile file(output, "Can't write output file: " + output, 3);
        // The writer closes its own descriptor; the file keeps one to commit with.
        const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) throw Failure("Can't write output file: " + output);
        GifWriter writer(fd, output);
        platform::Progress progress;
        const std::size_t total = list.size() - start;
        writer.put_screen(screen_w, screen_h);

        cv::Mat shown_source(screen_h, screen_w, CV_8UC3, cv::Scalar(0, 0, 0));

        int last_w = 0, last_h = 0;
        std::size_t next = start;
        auto write_frame = [&](Item& item) {
            if (item.first) writer.put_loop_forever();
            IndexedFrame& frame = item.frame;
            if (item.repeat) {
                // Everything transparent: the screen stays as it is.
                frame.width = last_w;
                frame.height = last_h;
                frame.palette = {Rgb{0, 0, 0}};
                frame.transparent = 0;
                frame.indices.assign(static_cast<std::size_t>(last_w) * last_h, 0);
            } else {
                hold_still_pixels(frame, item.bitmap, shown_source, kStillTolerance);
                record_shown(frame, item.bitmap, shown_source);
            }
            writer.put_control(delay, frame.transparent);
            writer.put_image(frame.width, frame.height, frame.palette, frame.indices.data());
            progress.update([&] {
                return "GIF frame " + std::to_string(item.line - start + 1) + " of " +
                       std::to_string(total);
            });
            last_w = frame.width;
            last_h = frame.height;
        };

        // Errors end the pipeline by its own flow rather than by escaping from
        // it, which would lose the frames in flight. The first in frame order wins.
        std::exception_ptr failure;
        std::atomic<bool> stopping{false};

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
        auto decode_and_reduce = [&](ItemPtr item) -> ItemPtr {
            if (stopping) return item;
            try {
                if (!item->first && !read_bitmap(item->bitmap, list[item->line])) {
                    item->repeat = true;
                    return item;
                }
                // A frame larger than the screen is cut to it: the part outside
                // is never shown, and viewers disagree on images that reach
                // past the screen.
                const cv::Rect visible(0, 0, std::min(item->bitmap.cols, screen_w),
                                       std::min(item->bitmap.rows, screen_h));
                item->bitmap = item->bitmap(visible);
                auto reduced = quantize(item->bitmap, !item->first);
                if (!reduced.ok()) {
                    const platform::Problem& p = reduced.problem();
                    if (p.kind == platform::Problem::Kind::kNoMemory)
                        throw Failure("Not enough memory to write: " + output);
                    throw Failure("Can't write output file: " + output, p.reason);
                }
                item->frame = std::move(reduced.value());
            } catch (...) {
                item->error = std::current_exception();
            }
            return item;
        };
        auto write_in_order = [&](ItemPtr item) {
            if (failure) return;
            try {
                if (item->error) std::rethrow_exception(item->error);
                write_frame(*item);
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
                tbb::make_filter<ItemPtr, ItemPtr>(tbb::filter_mode::parallel, decode_and_reduce) &
                tbb::make_filter<ItemPtr, void>(tbb::filter_mode::serial_in_order, write_in_order));
        if (failure) std::rethrow_exception(failure);

        progress.clear();
        writer.close();
        file.commit();
    } catch (const platform::Error&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw Failure("Not enough memory to write: " + output);
    } catch (const std::exception&) {
        // A library's own error while reducing or writing.
        throw Failure("Can't write output file: " + output);
    }
}

}  // namespace loopforge
