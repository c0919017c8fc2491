// Opening the source, the block timing, and getting every cell its picture.
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/frame_score.h"
#include "engine/mosa_data.h"
#include "engine/read_plan.h"
#include "engine/timing.h"

namespace {

template <typename F>
void for_each_cell(int n, F&& f) {
    tbb::parallel_for(tbb::blocked_range<int>(0, n, 1), [&](const tbb::blocked_range<int>& r) {
        for (int i = r.begin(); i != r.end(); ++i) f(i);
    });
}

// The run's threads: an arena reports the machine's, the global limit the
// run's budget.
int workers() {
    const auto limit =
        tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    return std::max(1, static_cast<int>(std::min<size_t>(
                           static_cast<size_t>(tbb::this_task_arena::max_concurrency()), limit)));
}

// Decoders passed from one job to the next once it is done with them, so that
// only as many exist as jobs run at once.
class DecoderPool {
  public:
    explicit DecoderPool(video::FrameSource* decoders) : decoders_(decoders) {}

    // Gives `owner` a spare decoder, unless it has one open.
    void lend(int owner) {
        if (decoders_[owner].is_open()) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (spare_.empty()) return;
        const int k = spare_.back();
        spare_.pop_back();
        std::swap(decoders_[owner], decoders_[k]);
    }

    void give_back(int owner) {
        std::lock_guard<std::mutex> lock(mutex_);
        spare_.push_back(owner);
    }

    void release_all() {
        for (int k : spare_) decoders_[k].release();
        spare_.clear();
    }

  private:
    video::FrameSource* decoders_;
    std::mutex mutex_;
    std::vector<int> spare_;
};

// Carries out the jobs of `plan`, as many at once as the run's threads and
// memory allow decoders (see split_decoding), each on its decoder (opened
// on `path` when it is not yet, with its share of the threads); `read(job,
// decoder)` does its reading, with no decoder when none could be opened.
template <typename F>
void run_jobs(const StreamPlan& plan, video::FrameSource* decoders, const std::string& path,
              const video::Facts& facts, F&& read) {
    const bool pooled =
        std::any_of(plan.jobs.begin(), plan.jobs.end(), [](const ReadJob& j) { return j.pooled; });
    const DecodeSplit split =
        split_decoding(plan.jobs.size(), workers(),
                       static_cast<size_t>(std::max(facts.turned.width, 1)) *
                           static_cast<size_t>(std::max(facts.turned.height, 1)),
                       pooled);
    DecoderPool pool(decoders);
    tbb::task_arena decoding(split.decoders);
    decoding.execute([&] {
        for_each_cell(static_cast<int>(plan.jobs.size()), [&](int k) {
            const ReadJob& job = plan.jobs[k];
            if (job.pooled) pool.lend(job.decoder);
            video::FrameSource& d = decoders[job.decoder];
            // A decoder opened for other work (the first, for the file's
            // facts) with more threads would decode past every target.
            if (d.is_open() && d.threads() != split.threads) d.release();
            const bool open = d.is_open() || d.open(path, &facts, split.threads);
            read(job, open ? &d : nullptr);
            if (job.pooled) pool.give_back(job.decoder);
        });
    });
    pool.release_all();
}

// The frame the same decoder reads after span s of `job`: frames before it
// that nothing refers to need not be decoded.
int64_t next_frame(const ReadJob& job, size_t s) {
    return s + 1 < job.spans.size() ? job.spans[s + 1].first : INT64_MAX;
}

}  // namespace

platform::Result<void> MosaData::open(std::string filename) {
    if (is_open) close();
    source_path = std::move(filename);
    keyframes_.clear();
    keyframes_scanned_ = false;
    listed_keys_.clear();
    listed_keys_taken_ = false;
    index_keys_.clear();
    index_keys_taken_ = false;
    const int n = std::clamp(cells(), 0, kMaxCells);
    for (int i = 0; i < n; ++i) cell_pos[i] = 0;
    // Only the first cell's decoder is opened here, for the properties; the
    // others open when their cell first needs a frame, so a sheet that reads
    // forward through a shared decoder never pays for hundreds of them.
    source_facts_ = video::Facts();
    cells_asked = cells_blank = 0;
    is_open = true;
    // One thread: the work to come decides how many each decoder gets, and
    // reopens this one when it wants another count.
    platform::Result<void> opened = captures[0].open(source_path, nullptr, 1);
    if (opened) {
        // A source without one picture to show is as good as unreadable.
        if (auto why = captures[0].no_picture()) {
            opened = platform::Problem{platform::Problem::Kind::kBadInput, std::move(*why)};
            captures[0].release();
        }
    }
    if (opened) {
        const video::Facts& f = captures[0].facts();
        source_facts_ = f;
        source_width = f.turned.width;
        source_height = f.turned.height;
        display_width = f.display.width;
        display_height = f.display.height;
        source_fps = f.fps;
        source_frame_count =
            static_cast<int32_t>(std::clamp<int64_t>(f.frame_count, INT32_MIN, INT32_MAX));
    } else {
        source_width = source_height = display_width = display_height = 0;
        source_fps = 0;
        source_frame_count = 0;
    }
    begin_frame = 0;
    end_frame = source_frame_count - 1;
    frame_count = source_frame_count;
    // Failed when the first cell's decoder, which gives the properties, could not open.
    return opened;
}

void MosaData::set(int32_t l) {
    if (!is_open) return;
    const BlockTiming t = block_timing(frames_per_cell, blocks, cols, rows, begin_frame, l);
    if (!t.valid) return;
    prepared_ = false;
    block_frames_ = t.block_frames;
    const int64_t limit = static_cast<int64_t>(source_frame_count) - ending_frames;
    for_each_cell(std::clamp(cells(), 0, kMaxCells), [&](int i) {
        int64_t p = t.pos + static_cast<int64_t>(i) * t.block_frames;
        stretch_start_[i] = static_cast<int32_t>(std::clamp<int64_t>(p - t.offset, 0, INT32_MAX));
        stretch_stop_[i] = stretch_start_[i] + block_frames_;
        vacant_[i] = false;
        if (p > limit) p = limit;
        cell_pos[i] = static_cast<int32_t>(std::clamp<int64_t>(p, INT32_MIN, INT32_MAX));
    });
}

void MosaData::set_frames(const std::vector<int32_t>& frames, const std::vector<int32_t>& starts,
                          const std::vector<int32_t>& ends) {
    if (!is_open) return;
    prepared_ = false;
    const int64_t limit = static_cast<int64_t>(source_frame_count) - ending_frames;
    for (int i = 0; i < std::clamp(cells(), 0, kMaxCells); ++i) {
        const size_t k = static_cast<size_t>(i);
        vacant_[i] = k >= frames.size() || frames[k] < 0;
        const int32_t f = vacant_[i] ? 0 : frames[k];
        stretch_start_[i] = k < starts.size() ? starts[k] : f;
        stretch_stop_[i] = k < ends.size() ? ends[k] : int64_t{f} + 1;
        cell_pos[i] = static_cast<int32_t>(std::min<int64_t>(f, limit));
    }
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

const std::vector<int64_t>& MosaData::plan_keyframes() {
    if (!index_keys_taken_) {
        index_keys_taken_ = true;
        if (open_decoder(0) && captures[0].keyframes_indexed())
            index_keys_ = captures[0].indexed_keyframes();
    }
    return index_keys_;
}

bool MosaData::open_decoder(int i) {
    return captures[i].is_open() ||
           captures[i].open(source_path, &source_facts_, stream_threads_).ok();
}

void MosaData::release_decoder(int i) {
    captures[i].release();
}

// Samples what `source` shows into cell i's picture area; false (the cell
// stays for black) when it shows nothing or its picture cannot be converted.
bool MosaData::place_shown(int i, video::FrameSource& source) {
    if (on_cell_placed) on_cell_placed(i);
    cell_frames[i].release();
    if (canvas.empty()) return false;
    uint8_t* area = canvas.ptr<uint8_t>(cell_y[i]) + static_cast<ptrdiff_t>(cell_x[i]) * 3;
    if (!source.sample(cell_width, cell_height, area, canvas.step)) return false;
    note_copy_state(i, source_width, source_height);
    placed_[i] = true;
    return true;
}

void MosaData::read_targets(const std::vector<int32_t>& targets) {
    const std::vector<int64_t>& keys = plan_keyframes();
    std::vector<int64_t> at(targets.size(), -1);
    for (size_t i = 0; i < at.size(); ++i) at[i] = captures[i].position();
    const StreamPlan plan = plan_sheet(targets, at, workers(), keep_decoders, keys);
    run_jobs(plan, captures, source_path, source_facts_,
             [&](const ReadJob& job, video::FrameSource* source) {
                 for (size_t s = 0; s < job.spans.size(); ++s) {
                     const ReadSpan& span = job.spans[s];
                     // Each picture goes into its cell as soon as it is read, so a
                     // dense sheet never holds hundreds of full-size frames.
                     if (!source || !source->show(span.first, next_frame(job, s)) ||
                         !place_shown(span.cell, *source))
                         cell_frames[span.cell].release();  // compose() shows it black
                 }
             });
}

void MosaData::fetch_frames() {
    const int n = std::clamp(cells(), 0, kMaxCells);
    const int64_t limit = static_cast<int64_t>(source_frame_count) - ending_frames;
    std::vector<int> wanted;
    for (int i = 0; i < n; ++i) {
        shown_[i] = -1;
        asked_[i] = cell_pos[i] < limit && !vacant_[i];
        if (asked_[i])
            wanted.push_back(i);
        else
            cell_frames[i].release();  // past its range: compose() shows it black
    }
    // Each way of reading moves cell_pos past the frame shown.
    auto note_shown = [&] {
        for (int i : wanted) shown_[i] = cell_pos[i] - 1;
    };

    if (streaming) {
        fetch_streaming(wanted);
        return;
    }

    if (fast) {
        fetch_fast(wanted);
        note_shown();
        return;
    }

    if (best_frame > 1) {
        fetch_best(wanted);
        note_shown();
        return;
    }

    // Still pictures: one frame per cell, read as the plan says.
    std::vector<int32_t> targets(static_cast<size_t>(n), -1);
    for (int i : wanted) targets[i] = std::max(cell_pos[i], 0);
    read_targets(targets);
    for (int i : wanted) ++cell_pos[i];
    note_shown();
}

void MosaData::prepare_streaming(const std::vector<int>& wanted) {
    prepared_ = true;
    stream_threads_ = split_decoding(wanted.size(), workers(), 1, false).threads;
    if (captures[0].is_open() && captures[0].threads() != stream_threads_) release_decoder(0);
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
    if (!keyframes_scanned_ && any_stretches_meet(starts, frames_per_cell)) {
        for (int64_t k : video::keyframe_numbers(source_path))
            if (k >= 0 && k <= INT32_MAX) keyframes_.push_back(static_cast<int32_t>(k));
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
    const StreamPlan plan =
        plan_streams(starts, frames_per_cell, limit, keyframes_, picture_bytes, stream_memory,
                     std::max(stream_memory, decoders_bytes), 2 * workers());
    for (const ReadSpan& r : plan.stores) stores_[r.cell].reset(r.first, r.end);
    run_jobs(plan, captures, source_path, source_facts_,
             [&](const ReadJob& job, video::FrameSource* source) {
                 if (source) read_spans(job.decoder, job.spans, nullptr);
             });
}

// Reads each span's frames with cell `decoder`'s decoder into its cell's store
// (or into `into`), at cell size. A frame that shows nothing stays black, and
// so does the rest of its span: the stream has ended there.
void MosaData::read_spans(int decoder, const std::vector<ReadSpan>& spans, Store* into) {
    video::FrameSource& source = captures[decoder];
    for (const ReadSpan& span : spans) {
        Store& st = into ? *into : stores_[span.cell];
        for (int32_t f = span.first; f < span.end; ++f) {
            if (!source.show(f)) break;
            const size_t j = static_cast<size_t>(f - st.first);
            cv::Mat& picture = st.pictures[j];
            picture.create(std::max(cell_height, 1), std::max(cell_width, 1), CV_8UC3);
            if (!source.sample(cell_width, cell_height, picture.data, picture.step)) {
                picture.release();
                continue;
            }
            st.sizes[j] = cv::Size(source_width, source_height);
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
        // Sampled straight into the canvas.
        if (!captures[i].show(f) || !place_shown(i, captures[i])) cell_frames[i].release();
    });
    for (int i : wanted) ++cell_pos[i];
}

std::vector<CandidateSlot> best_frame_slots(int32_t frame, int32_t count, int64_t share,
                                            int64_t first, int64_t end) {
    std::vector<CandidateSlot> out;
    if (count < 1) return out;
    const int64_t last = std::max(first, end - 1);
    const double width = static_cast<double>(std::max<int64_t>(share, 1)) / 3.0;
    const double from = frame - width / 2.0, slot = width / count;
    for (int32_t k = 0; k < count; ++k) {
        int64_t lo = static_cast<int64_t>(std::ceil(from + k * slot));
        int64_t hi = static_cast<int64_t>(std::ceil(from + (k + 1) * slot)) - 1;
        if (count % 2 == 1 && k == count / 2) lo = hi = frame;
        hi = std::max(hi, lo);
        lo = std::clamp<int64_t>(lo, first, last);
        hi = std::clamp<int64_t>(hi, lo, last);
        out.push_back({static_cast<int32_t>(lo), static_cast<int32_t>(hi)});
    }
    return out;
}

std::vector<CandidateSlot> settle_on_keyframes(std::vector<CandidateSlot> slots, int keep,
                                               const std::vector<int64_t>& keys, int64_t first,
                                               int64_t end, int64_t reach) {
    const int64_t last = end - 1;
    std::vector<bool> taken(keys.size(), false), moving(slots.size(), false);
    for (size_t j = 0; j < slots.size(); ++j) {
        const auto k = std::lower_bound(keys.begin(), keys.end(), int64_t{slots[j].lo});
        const bool has_key = k != keys.end() && *k <= slots[j].hi;
        moving[j] = static_cast<int>(j) != keep && !has_key;
        for (auto h = k; !moving[j] && h != keys.end() && *h <= slots[j].hi; ++h)
            taken[static_cast<size_t>(h - keys.begin())] = true;
    }
    for (size_t j = 0; j < slots.size(); ++j) {
        if (!moving[j]) continue;
        const double middle = (slots[j].lo + slots[j].hi) / 2.0;
        // Only the keys within the stretch, not every one of the file.
        const auto from = std::lower_bound(keys.begin(), keys.end(), first);
        const auto to = std::upper_bound(from, keys.end(), last);
        size_t best = keys.size();
        for (auto k = static_cast<size_t>(from - keys.begin());
             k < static_cast<size_t>(to - keys.begin()); ++k) {
            if (taken[k]) continue;
            if (best == keys.size() || std::abs(keys[k] - middle) < std::abs(keys[best] - middle))
                best = k;
        }
        if (best == keys.size()) continue;
        taken[best] = true;
        slots[j] = {static_cast<int32_t>(keys[best]),
                    static_cast<int32_t>(std::min(keys[best] + reach, last))};
    }
    std::stable_sort(slots.begin(), slots.end(),
                     [](const CandidateSlot& a, const CandidateSlot& b) { return a.lo < b.lo; });
    return slots;
}

// Each cell's candidates are read like the cells of a sheet (close frames by
// one decoder going forward), sampled at cell size and scored; the cell shows
// the best. Decoders are a few, passed from job to job.
void MosaData::fetch_best(const std::vector<int>& wanted) {
    const int64_t limit = static_cast<int64_t>(source_frame_count) - ending_frames;
    const int32_t n = std::min(best_frame, kMaxBestFrame);
    const int64_t share = block_frames_ / std::max(pictures, 1);
    const size_t items = wanted.size() * static_cast<size_t>(n);
    std::vector<CandidateSlot> slots(items);
    std::vector<int32_t> targets(items);
    const std::vector<int64_t> positions(items, -1);
    const std::vector<int64_t>& keys = captures[0].indexed_keyframes();
    for (size_t w = 0; w < wanted.size(); ++w) {
        const int i = wanted[w];
        const int64_t end = std::min<int64_t>(limit, int64_t{stretch_start_[i]} + block_frames_);
        const auto c =
            settle_on_keyframes(best_frame_slots(cell_pos[i], n, share, stretch_start_[i], end),
                                n % 2 ? n / 2 : -1, keys, stretch_start_[i], end, video::kIndexLag);
        std::copy(c.begin(), c.end(), slots.begin() + static_cast<ptrdiff_t>(w * n));
        for (int32_t k = 0; k < n; ++k) targets[w * n + k] = c[k].lo;
    }
    // Pooled: the items are not cells, and no decoder is kept for them.
    const StreamPlan plan = plan_sheet(targets, positions, workers(), false, plan_keyframes());
    std::vector<video::FrameSource> decoders(items);
    std::vector<cv::Mat> pictures_read(items);
    run_jobs(plan, decoders.data(), source_path, source_facts_,
             [&](const ReadJob& job, video::FrameSource* source) {
                 for (size_t s = 0; s < job.spans.size() && source; ++s) {
                     const int item = job.spans[s].cell;
                     if (!source->show_in(slots[item].lo, slots[item].hi, next_frame(job, s)))
                         continue;
                     targets[item] = static_cast<int32_t>(source->current());
                     cv::Mat& picture = pictures_read[item];
                     picture.create(std::max(cell_height, 1), std::max(cell_width, 1), CV_8UC3);
                     if (!source->sample(cell_width, cell_height, picture.data, picture.step))
                         picture.release();
                 }
             });
    for_each_cell(static_cast<int>(wanted.size()), [&](int w) {
        const int i = wanted[w];
        std::vector<FrameScore> scores;
        for (int32_t k = 0; k < n; ++k) scores.push_back(score_picture(pictures_read[w * n + k]));
        const int chosen = choose_candidate(scores);
        const cv::Mat& picture = chosen >= 0 ? pictures_read[w * n + chosen] : cv::Mat();
        if (picture.empty()) {
            cell_frames[i].release();  // nothing to show: black
            return;
        }
        put_picture(i, picture, cv::Size(source_width, source_height));
        cell_pos[i] = targets[w * n + chosen];  // the label tells this picture's time
    });
    for (int i : wanted) ++cell_pos[i];
}

std::vector<int64_t> keyframe_candidates(const std::vector<int64_t>& keys, int64_t target,
                                         int64_t first, int64_t end, int64_t lag) {
    const auto from = std::lower_bound(keys.begin(), keys.end(), first - lag);
    const auto to = std::lower_bound(from, keys.end(), end + lag);
    std::vector<int64_t> out(from, to);
    std::stable_sort(out.begin(), out.end(), [&](int64_t a, int64_t b) {
        return std::abs(a - target) < std::abs(b - target);
    });
    return out;
}

namespace {

struct KeyframePick {
    int64_t frame;
    cv::Mat picture;
};

// Up to `want` pictures of the listed keyframes nearest to `target` (the
// nearest first, the earlier on a tie) that are shown in [first, end),
// sampled to `cell`. Keyframes are decoded nearest first until none left
// could be nearer than the ones kept.
std::vector<KeyframePick> nearest_keyframes(video::FrameSource& source,
                                            const std::vector<int64_t>& listed, int64_t target,
                                            int64_t first, int64_t end, size_t want,
                                            cv::Size cell) {
    auto distance = [&](int64_t f) { return std::abs(f - target); };
    auto nearer = [&](const KeyframePick& a, const KeyframePick& b) {
        return distance(a.frame) < distance(b.frame) ||
               (distance(a.frame) == distance(b.frame) && a.frame < b.frame);
    };
    std::vector<KeyframePick> picks;
    for (int64_t k : keyframe_candidates(listed, target, first, end, video::kIndexLag)) {
        if (picks.size() == want && distance(k) - video::kIndexLag > distance(picks.back().frame))
            break;
        if (!source.show_keyframe(k)) continue;
        const int64_t f = source.current();
        if (f < first || f >= end) continue;
        if (std::any_of(picks.begin(), picks.end(),
                        [&](const KeyframePick& p) { return p.frame == f; }))
            continue;
        KeyframePick p{f, cv::Mat(std::max(cell.height, 1), std::max(cell.width, 1), CV_8UC3)};
        if (!source.sample(cell.width, cell.height, p.picture.data, p.picture.step)) continue;
        picks.insert(std::upper_bound(picks.begin(), picks.end(), p, nearer), std::move(p));
        if (picks.size() > want) picks.pop_back();
    }
    return picks;
}

// The pick a cell shows: the nearest, or where more were wanted the best by
// its score (the picks then put in time order).
const KeyframePick& chosen_pick(std::vector<KeyframePick>& picks, size_t want) {
    if (want <= 1) return picks.front();
    std::sort(picks.begin(), picks.end(),
              [](const KeyframePick& a, const KeyframePick& b) { return a.frame < b.frame; });
    std::vector<FrameScore> scores;
    for (const KeyframePick& p : picks) scores.push_back(score_picture(p.picture));
    return picks[static_cast<size_t>(std::max(choose_candidate(scores), 0))];
}

}  // namespace

// Each cell decodes the listed keyframes near its frame, one at a time and
// nothing else, until none left could be nearer than the ones it has: the
// time of the picture decoded decides, since a keyframe may be shown a few
// frames from where it is listed, and one shown outside the cell's stretch
// is not taken. Cells are read at once, by a few decoders passed on.
void MosaData::fetch_fast(const std::vector<int>& wanted) {
    if (!listed_keys_taken_) {
        listed_keys_taken_ = true;
        if (open_decoder(0) && captures[0].keyframes_indexed())
            listed_keys_ = captures[0].indexed_keyframes();
        else  // without an index of its own the file's packets are read once
            listed_keys_ = video::keyframe_numbers(source_path);
    }
    const int64_t limit = static_cast<int64_t>(source_frame_count) - ending_frames;
    const size_t want =
        best_frame > 1 ? static_cast<size_t>(std::min(best_frame, kMaxBestFrame)) : 1;
    // Cells that show their own frame (their stretch lists no keyframe, or
    // none of its keyframes is shown inside it) are read last, as a plain
    // sheet's cells are: close frames by one decoder going forward, rather
    // than each decoding on from the keyframe before it.
    std::vector<int> keyed;
    std::vector<int32_t> targets(static_cast<size_t>(std::clamp(cells(), 0, kMaxCells)), -1);
    for (int i : wanted) {
        const int64_t end = std::min<int64_t>(limit, stretch_stop_[i]);
        if (keyframe_candidates(listed_keys_, cell_pos[i], stretch_start_[i], end, video::kIndexLag)
                .empty())
            targets[static_cast<size_t>(i)] = std::max(cell_pos[i], 0);
        else
            keyed.push_back(i);
    }
    StreamPlan plan;
    for (int i : keyed) plan.jobs.push_back({i, {{i, cell_pos[i], cell_pos[i] + 1}}, true});
    run_jobs(plan, captures, source_path, source_facts_,
             [&](const ReadJob& job, video::FrameSource* source) {
                 const int i = job.decoder;
                 if (!source) {
                     cell_frames[i].release();
                     return;
                 }
                 const int64_t target = cell_pos[i];
                 const int64_t end = std::min<int64_t>(limit, stretch_stop_[i]);
                 std::vector<KeyframePick> picks =
                     nearest_keyframes(*source, listed_keys_, target, stretch_start_[i], end, want,
                                       cv::Size(cell_width, cell_height));
                 if (picks.empty()) {
                     // No keyframe of its own: the frame itself, in the pass below.
                     targets[static_cast<size_t>(i)] =
                         static_cast<int32_t>(std::max<int64_t>(target, 0));
                     return;
                 }
                 const KeyframePick& chosen = chosen_pick(picks, want);
                 put_picture(i, chosen.picture, cv::Size(source_width, source_height));
                 cell_pos[i] = static_cast<int32_t>(chosen.frame);
             });
    if (std::any_of(targets.begin(), targets.end(), [](int32_t t) { return t >= 0; }))
        read_targets(targets);
    for (int i : wanted) ++cell_pos[i];
}

void MosaData::read() {
    if (!is_open || canvas.empty() || !check_layout()) return;
    fetch_frames();
    compose();
}
