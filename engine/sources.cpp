// Opening the source, the block timing, and getting every cell its frame.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <mutex>
#include <vector>

#include "handoff.h"
#include "keyframes.h"
#include "mosa_data.h"
#include "timing.h"

namespace {

// Reading forward up to this many frames is cheaper than a seek, which decodes
// from the keyframe before the target (up to a whole GOP, often 250 frames).
constexpr int32_t kForwardLimit = 128;

// Sheets whose cells all need their own decoder keep them only when there are
// few; a dense sheet would otherwise hold hundreds of decoders in memory.
constexpr int kKeepDecoders = 48;

template <typename F>
void for_each_cell(int n, F&& f) {
    tbb::parallel_for(tbb::blocked_range<int>(0, n, 1), [&](const tbb::blocked_range<int>& r) {
        for (int i = r.begin(); i != r.end(); ++i) f(i);
    });
}

bool open_capture(cv::VideoCapture& cap, const std::string& path) {
    try {
        return cap.open(path, cv::CAP_FFMPEG);
    } catch (const cv::Exception&) {
        return false;
    }
}

// Decoders passed from one job to the next once it is done with them, so that
// only as many exist as jobs run at once.
class DecoderPool {
  public:
    DecoderPool(cv::VideoCapture* captures, FrameReader* readers, int32_t* next)
        : captures_(captures), readers_(readers), next_(next) {}

    // Gives `owner` a spare decoder, unless it has one open.
    void lend(int owner) {
        if (captures_[owner].isOpened() || readers_[owner].is_open()) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (spare_.empty()) return;
        const int k = spare_.back();
        spare_.pop_back();
        std::swap(captures_[owner], captures_[k]);
        std::swap(readers_[owner], readers_[k]);
        std::swap(next_[owner], next_[k]);
    }

    void give_back(int owner) {
        std::lock_guard<std::mutex> lock(mutex_);
        spare_.push_back(owner);
    }

    void release_all() {
        for (int k : spare_) {
            captures_[k].release();
            readers_[k].release();
            next_[k] = -1;
        }
        spare_.clear();
    }

  private:
    cv::VideoCapture* captures_;
    FrameReader* readers_;
    int32_t* next_;
    std::mutex mutex_;
    std::vector<int> spare_;
};

}  // namespace

bool MosaData::open(std::string filename) {
    if (is_open) close();
    source_path = std::move(filename);
    keyframes_.clear();
    keyframes_scanned_ = false;
    readers_checked_ = false;
    const int n = std::clamp(cells(), 0, kMaxCells);
    for (int i = 0; i < n; ++i) cell_pos[i] = 0;
    // Only the first cell's decoder is opened here, for the properties; the
    // others open when their cell first needs a frame, so a sheet that reads
    // forward through a shared decoder never pays for hundreds of them.
    bool ok = open_capture(captures[0], source_path);
    capture_next_[0] = ok ? 0 : -1;
    is_open = true;
    try {
        source_width = static_cast<int32_t>(captures[0].get(cv::CAP_PROP_FRAME_WIDTH));
        source_height = static_cast<int32_t>(captures[0].get(cv::CAP_PROP_FRAME_HEIGHT));
        source_fps = captures[0].get(cv::CAP_PROP_FPS);
        double count = captures[0].get(cv::CAP_PROP_FRAME_COUNT);
        source_frame_count = count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
    } catch (const cv::Exception&) {
        source_width = source_height = source_frame_count = 0;
        source_fps = 0;
    }
    begin_frame = 0;
    end_frame = source_frame_count - 1;
    frame_count = source_frame_count;
    return true;
}

void MosaData::set(int32_t l) {
    if (!is_open) return;
    const BlockTiming t = block_timing(frames_per_cell, blocks, cols, rows, begin_frame, l);
    if (!t.valid) return;
    prepared_ = false;
    const int64_t limit = static_cast<int64_t>(source_frame_count) - ending_frames;
    for_each_cell(std::clamp(cells(), 0, kMaxCells), [&](int i) {
        int64_t p = t.pos + static_cast<int64_t>(i) * t.block_frames;
        if (p > limit) p = limit;
        cell_pos[i] = static_cast<int32_t>(std::clamp<int64_t>(p, INT32_MIN, INT32_MAX));
    });
}

void MosaData::close() {
    if (!is_open) return;
    for_each_cell(kMaxCells, [&](int i) {
        release_decoder(i);
        stores_[i] = Store();
        batches_[i] = Store();
    });
    prepared_ = false;
    is_open = false;
}

namespace {

void seek(cv::VideoCapture& cap, int32_t target) {
    cap.set(cv::CAP_PROP_POS_FRAMES, target);
}
void seek(FrameReader& reader, int32_t target) {
    reader.seek(target);
}

// Brings `cap`, which delivers frame `next` next (-1: unknown), to deliver
// `target` next: by reading forward when that is short, else by seeking.
template <typename Decoder>
void position(Decoder& cap, int32_t& next, int32_t target) {
    if (next >= 0 && next <= target && target - next <= kForwardLimit) {
        while (next < target) {
            if (!cap.grab()) break;
            ++next;
        }
        if (next == target) return;
    }
    seek(cap, target);
    next = target;
}

// Reads the frame `target` into `frame` (left empty when none comes).
void take(cv::VideoCapture& cap, int32_t& next, int32_t target, cv::Mat& frame) {
    // Decoding into the frame's buffer again saves an allocation, and the page
    // faults of touching it, per frame; a buffer that something else still
    // holds must not be written.
    if (!frame.u || CV_XADD(&frame.u->refcount, 0) > 1) frame.release();
    try {
        position(cap, next, target);
        if (!cap.read(frame)) frame.release();
    } catch (const cv::Exception&) {
        frame.release();
    }
    next = target + 1;
}

}  // namespace

bool MosaData::open_decoder(int i) {
    if (readers_[i].is_open()) return true;
    if (streaming && readers_usable_ && readers_[i].open(source_path)) {
        captures[i].release();  // cell 0's, opened for the properties
        capture_next_[i] = 0;
        return true;
    }
    if (!captures[i].isOpened()) capture_next_[i] = open_capture(captures[i], source_path) ? 0 : -1;
    return captures[i].isOpened();
}

void MosaData::release_decoder(int i) {
    captures[i].release();
    readers_[i].release();
    capture_next_[i] = -1;
}

void MosaData::fetch_frames() {
    const int n = std::clamp(cells(), 0, kMaxCells);
    const int64_t limit = static_cast<int64_t>(source_frame_count) - ending_frames;
    std::vector<int> wanted;
    for (int i = 0; i < n; ++i) {
        if (cell_pos[i] < limit)
            wanted.push_back(i);
        else
            cell_frames[i].release();  // past its range: compose() shows it black
    }

    if (streaming) {
        fetch_streaming(wanted);
        return;
    }

    // Still pictures: one frame per cell. Cells in order of their frames; a run
    // of cells whose frames lie close together is read by one decoder going
    // forward, so a dense grid decodes each stretch of the source once.
    std::sort(wanted.begin(), wanted.end(), [&](int a, int b) {
        return cell_pos[a] < cell_pos[b] || (cell_pos[a] == cell_pos[b] && a < b);
    });
    std::vector<std::vector<int>> runs;
    for (int i : wanted) {
        bool own_ready = captures[i].isOpened() && capture_next_[i] >= 0 &&
                         capture_next_[i] <= cell_pos[i] &&
                         cell_pos[i] - capture_next_[i] <= kForwardLimit;
        if (!own_ready && !runs.empty()) {
            int last = runs.back().back();
            if (cell_pos[i] - cell_pos[last] <= kForwardLimit) {
                runs.back().push_back(i);
                continue;
            }
        }
        runs.push_back({i});
    }
    // Split long runs so that every worker has a share; each piece costs one seek.
    const size_t workers =
        static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    const size_t piece = std::max<size_t>(1, (wanted.size() + 2 * workers - 1) / (2 * workers));
    std::vector<std::vector<int>> pieces;
    for (auto& run : runs) {
        for (size_t s = 0; s < run.size(); s += piece)
            pieces.emplace_back(run.begin() + s, run.begin() + std::min(run.size(), s + piece));
    }

    // Each decoder holds tens of megabytes and threads of its own, and opening
    // one costs a few decoded frames. Unless decoders are kept with their cells
    // for later pictures (and there are few), a run that must seek anyway takes
    // a decoder that an earlier run has finished with, so only as many exist as
    // there are workers.
    const bool pooled = !keep_decoders || pieces.size() > static_cast<size_t>(kKeepDecoders);
    DecoderPool pool(captures, readers_, capture_next_);
    for_each_cell(static_cast<int>(pieces.size()), [&](int k) {
        const auto& run = pieces[k];
        const int owner = run.front();
        if (pooled) pool.lend(owner);
        if (!open_decoder(owner)) {
            for (int i : run) cell_frames[i].release();
            return;  // compose() shows them black
        }
        // One frame buffer per run: each frame goes into its cell's picture
        // area as soon as it is read, so a dense sheet never holds hundreds of
        // full-size frames.
        cv::Mat frame;
        int32_t prev_target = -1;
        for (int i : run) {
            if (cell_pos[i] != prev_target)
                take(captures[owner], capture_next_[owner], cell_pos[i], frame);
            prev_target = cell_pos[i];
            place(i, frame);
        }
        if (pooled) pool.give_back(owner);
    });
    pool.release_all();
    for (int i : wanted) ++cell_pos[i];
}

void MosaData::prepare_streaming(const std::vector<int>& wanted) {
    prepared_ = true;
    for (int i = 0; i < kMaxCells; ++i) {
        stores_[i] = Store();
        batches_[i] = Store();
        stretch_end_[i] = -1;
    }
    const int n = std::clamp(cells(), 0, kMaxCells);
    const int64_t limit = static_cast<int64_t>(source_frame_count) - ending_frames;
    std::vector<int32_t> starts(static_cast<size_t>(n), -1);
    for (int i : wanted) {
        starts[i] = cell_pos[i];
        stretch_end_[i] = static_cast<int32_t>(
            std::min<int64_t>(limit, static_cast<int64_t>(cell_pos[i]) + frames_per_cell));
    }
    if (!readers_checked_) {
        FrameReader probe;
        readers_usable_ = probe.open(source_path);
        readers_checked_ = true;
    }
    if (!keyframes_scanned_ && any_stretches_meet(starts, frames_per_cell)) {
        keyframes_ = scan_keyframes(source_path);
        keyframes_scanned_ = true;
    }
    const size_t picture_bytes = static_cast<size_t>(std::max(cell_width, 0)) *
                                 static_cast<size_t>(std::max(cell_height, 0)) * 3;
    // A quarter of the memory for the frames that cells read a few at a time.
    batch_frames_ = static_cast<int32_t>(std::clamp<size_t>(
        stream_memory / 4 /
            (static_cast<size_t>(std::max(n, 1)) * std::max<size_t>(picture_bytes, 1)),
        1, 32));
    // Reading every stretch up front pays when the pictures take less memory
    // than a decoder per cell would (some 16 bytes per source pixel at least).
    const size_t decoders_bytes = static_cast<size_t>(n) * 16 *
                                  static_cast<size_t>(std::max(source_width, 0)) *
                                  static_cast<size_t>(std::max(source_height, 0));
    const int workers = std::max(1, tbb::this_task_arena::max_concurrency());
    const StreamPlan plan =
        plan_streams(starts, frames_per_cell, limit, keyframes_, picture_bytes, stream_memory,
                     std::max(stream_memory, decoders_bytes), 2 * workers);
    for (const ReadSpan& r : plan.stores) stores_[r.cell].reset(r.first, r.end);
    DecoderPool pool(captures, readers_, capture_next_);
    for_each_cell(static_cast<int>(plan.jobs.size()), [&](int k) {
        const ReadJob& job = plan.jobs[k];
        if (job.pooled) pool.lend(job.decoder);
        if (open_decoder(job.decoder)) read_spans(job.decoder, job.spans, nullptr);
        if (job.pooled) pool.give_back(job.decoder);
    });
    pool.release_all();
}

// Reads each span's frames with cell `decoder`'s decoder into its cell's store
// (or into `into`). A frame that does not come stays black, as in the cell's
// own read; the next span is sought afresh then, as that cell would seek to
// its start.
void MosaData::read_spans(int decoder, const std::vector<ReadSpan>& spans, Store* into) {
    cv::VideoCapture& cap = captures[decoder];
    FrameReader& reader = readers_[decoder];
    int32_t& next = capture_next_[decoder];
    cv::Mat frame;
    for (const ReadSpan& span : spans) {
        Store& st = into ? *into : stores_[span.cell];
        try {
            if (next != span.first) {
                if (reader.is_open())
                    seek(reader, span.first);
                else
                    seek(cap, span.first);
                next = span.first;
            }
            for (int32_t f = span.first; f < span.end; ++f) {
                const size_t j = static_cast<size_t>(f - st.first);
                if (reader.is_open()) {
                    if (!reader.read(cell_width, cell_height, st.pictures[j], st.sizes[j])) {
                        next = -1;  // position unknown: the next read seeks
                        break;
                    }
                } else {
                    if (!cap.read(frame)) {
                        next = -1;
                        break;
                    }
                    st.pictures[j] = cell_picture(frame);
                    st.sizes[j] = frame.size();
                }
                next = f + 1;
            }
        } catch (const cv::Exception&) {
            next = -1;
        }
    }
}

bool MosaData::show_stored(int i, Store& store, int32_t f) {
    if (store.first < 0 || f < store.first ||
        f - store.first >= static_cast<int64_t>(store.pictures.size()))
        return false;
    const size_t j = static_cast<size_t>(f - store.first);
    const cv::Mat picture = std::move(store.pictures[j]);
    if (picture.empty())
        cell_frames[i].release();  // no frame came: black
    else
        put_picture(i, picture, store.sizes[j]);
    return true;
}

void MosaData::fetch_streaming(const std::vector<int>& wanted) {
    if (!prepared_) prepare_streaming(wanted);
    for_each_cell(static_cast<int>(wanted.size()), [&](int k) {
        const int i = wanted[k];
        const int32_t f = cell_pos[i];
        Store& stored = stores_[i];
        if (show_stored(i, stored, f)) {
            // The cell's decoder, if it has one, has nothing more to do
            // within the stretch.
            if (decoder_open(i)) release_decoder(i);
            return;
        }
        if (!open_decoder(i)) {
            cell_frames[i].release();
            return;
        }
        // Within its stretch, a cell's decoder reads a few frames at a time:
        // decoding on while its state is at hand costs a good deal less than
        // a hundred decoders taking turns frame by frame.
        Store& batch = batches_[i];
        if (batch_frames_ > 1 && f < stretch_end_[i]) {
            if (!show_stored(i, batch, f)) {
                int64_t end = std::min<int64_t>(stretch_end_[i], int64_t{f} + batch_frames_);
                if (stored.first > f) end = std::min<int64_t>(end, stored.first);
                batch.reset(f, static_cast<int32_t>(end));
                read_spans(i, {ReadSpan{i, f, static_cast<int32_t>(end)}}, &batch);
                show_stored(i, batch, f);
            }
            return;
        }
        // Sampled into the canvas straight away, from a frame buffer of the
        // worker's own: a hundred cells do not each hold a full-size frame.
        if (readers_[i].is_open()) {
            cv::Mat picture;
            cv::Size size;
            try {
                position(readers_[i], capture_next_[i], f);
                readers_[i].read(cell_width, cell_height, picture, size);
            } catch (const cv::Exception&) {
                picture.release();
            }
            if (picture.empty())
                cell_frames[i].release();
            else
                put_picture(i, picture, size);
            capture_next_[i] = f + 1;
            return;
        }
        thread_local cv::Mat frame;
        take(captures[i], capture_next_[i], f, frame);
        place(i, frame);
    });
    for (int i : wanted) ++cell_pos[i];
}
