// The record of one grid job and the one global instance that every grid tool
// drives: option scan, open, info, then set/read per output picture, close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "platform/result.h"
#include "video/frame_source.h"

struct ReadSpan;

constexpr int kMaxGrid = 20;
constexpr int kMaxCells = kMaxGrid * kMaxGrid;

// A colour setting (0xBBGGRR in an int) as a drawing colour for a BGR canvas.
cv::Scalar to_scalar(int colour);

class MosaData {
  public:
    MosaData();
    ~MosaData();
    MosaData(const MosaData&) = delete;
    MosaData& operator=(const MosaData&) = delete;

    // Sources, timing and seeking.
    // A Problem, with the reason in the user's terms, when the source cannot
    // be opened or not one of its pictures decodes.
    platform::Result<void> open(std::string filename);
    void set(int32_t l);
    // Places every cell on a frame of its own choosing instead of the block
    // timing (thumbnails at a fixed interval): cell i shows frames[i] and its
    // stretch, where keyframes only may look, is [starts[i], ends[i]). A
    // cell without an entry, or with a negative frame, is vacant: it shows
    // the background, without a label.
    void set_frames(const std::vector<int32_t>& frames, const std::vector<int32_t>& starts,
                    const std::vector<int32_t>& ends);
    void close();

    // Layout and background. info() leaves `canvas` empty when the layout is
    // unusable (see check_layout()), so nothing can be drawn outside it.
    void info();
    cv::Mat drawBackground() const;

    // Composition of one grid frame into `canvas`: read() takes every cell's
    // next frame and samples it into the cell (the engine's own reads do so as
    // each frame arrives; frames left in `cell_frames` are sampled by
    // compose(), an empty one showing black), then draws the labels.
    void read();
    void compose();
    static std::string GetNiceTime(int32_t pos);

    // Layout info file; false when the file could not be written completely.
    bool SaveInfo(std::string filename) const;

    int32_t cols = 0;
    int32_t rows = 0;
    int32_t blocks = 1;
    int32_t cell_width = 0;
    int32_t cell_height = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t background_color = 6579455;
    int32_t border_color = 16777215;
    int32_t shadow_color = 5263440;
    int32_t shadow_label_color = 16711680;
    int32_t label_color = 16776960;
    int32_t shadow_size = 5;
    int32_t border_size = 1;
    int32_t outer_border_size = 1;
    int32_t cell_spacing = 10;
    int32_t source_width = 0;
    int32_t source_height = 0;
    // The shape a player shows: the source size with its pixel aspect applied
    // (equal to it for square pixels; 0 when unknown). The layout uses it.
    int32_t display_width = 0;
    int32_t display_height = 0;
    int32_t frame_width = 0;
    int32_t frame_height = 0;
    int32_t label_place = 3;
    int32_t label_type = 1;
    int32_t label_value = 0;
    int32_t size_mode = 0;
    int32_t ending_frames = 0;
    bool is_open = false;
    bool info_file = false;
    cv::Mat canvas;
    cv::Mat cell_frames[kMaxCells];
    // Per cell, its decoder of the source (opened when the cell first needs a
    // frame; cells may share one, see sources.cpp).
    video::FrameSource captures[kMaxCells];
    int32_t copy_x[kMaxCells] = {};
    int32_t copy_y[kMaxCells] = {};
    int32_t canvas_x[kMaxCells] = {};
    int32_t source_x[kMaxCells] = {};
    int32_t canvas_y[kMaxCells] = {};
    int32_t source_y[kMaxCells] = {};
    int32_t canvas_offset[kMaxCells] = {};
    int32_t source_offset[kMaxCells] = {};
    int32_t cell_pos[kMaxCells] = {};
    int32_t cell_x[kMaxCells] = {};
    int32_t cell_y[kMaxCells] = {};
    std::string source_path;
    std::string fourcc;
    double source_fps = 0;
    double fps = 0;
    int32_t source_frame_count = 0;
    int32_t begin_frame = 0;
    int32_t end_frame = 0;
    int32_t frame_count = 0;
    int32_t frames_per_cell = 0;

    // Lines of text in a band above the grid (the header); none: no band. The
    // layout lays the grid out below the band, which a computed side grows by
    // and a given side makes room for.
    std::vector<std::string> header;
    // The header's face and, when given (font=), the time labels' too: a font
    // pattern or a font file's path. The header's text size in pixels
    // (font_size=; 0: the default).
    std::string font;
    int32_t font_size = 0;

    // How the cells will be read after a set(). With `streaming` (the video
    // wall) every cell plays on frame after frame from its start: its whole
    // stretch read up front when the wall's pictures fit in `stream_memory`,
    // else by a decoder of its own, a few frames at a time, with the end of
    // the stretch read by the next cell's decoder on its way (see read_plan.h).
    // Without it (still and animated sheets) one picture is taken per set(),
    // and cells whose frames lie close together share a decoder that reads
    // forward instead of seeking, which is what makes dense grids cheap.
    bool streaming = false;

    // Memory a video wall may spend on frames read before their turn, at cell
    // size. When all of the cells' stretches fit (or take less than a decoder
    // per cell would), they are read up front by a few decoders.
    size_t stream_memory = size_t{512} << 20;

    // Whether, between pictures, every cell keeps the decoder it read with, so
    // that the next picture reads on from there (several sheets, animated
    // sheets). A tool that takes one picture turns it off: then a few decoders,
    // one per worker, serve all cells, which saves opening one per cell.
    bool keep_decoders = true;

    // With 2 or more, each cell of a still or animated sheet looks at this
    // many pictures around its own frame, spread evenly over the middle third
    // of its share of the stretch, and shows the one with the most detail
    // that is not blank (its label then tells that picture's time). 0 or 1:
    // the cell shows its own frame. `pictures` is how many pictures the tool
    // takes of every stretch, which makes each one's share.
    int32_t best_frame = 0;
    int32_t pictures = 1;
    // Keyframes only (still and animated sheets): each cell shows the
    // keyframe nearest its own frame inside its own stretch, and nothing but
    // keyframes is decoded; a stretch that holds none shows the frame itself.
    // With best_frame the stretch's keyframes are the candidates. The label
    // tells the time of the picture shown.
    bool fast = false;
    // Whether every cell needs a frame of its own (the block timing): a source
    // with fewer frames than cells is then refused. Thumbnails at an interval
    // (set_frames()) leave cells vacant instead.
    bool cells_need_frames = true;
    // Called with a cell's index as each cell's read frame is placed, from the
    // engine's worker threads (progress shown by the tools).
    std::function<void(int)> on_cell_placed;

    // Since open(): how many cell pictures read() was asked for (cells within
    // the source's range), and how many of them got no picture and are black.
    int64_t cells_asked = 0;
    int64_t cells_blank = 0;

    // Whether the current layout can be drawn: else a kBadInput Problem whose
    // reason is the one line that refuses it.
    platform::Result<void> check_layout() const;

    // What the source's first decoder found out about it (valid after a
    // successful open()).
    const video::Facts& source_facts() const { return source_facts_; }

    // Whether cell i has a decoder open.
    bool decoder_open(int i) const { return captures[i].is_open(); }

    // The frame cell i showed at the last read of a still or animated sheet
    // (-1: none, the cell is black).
    int32_t shown_frame(int i) const { return shown_[i]; }

  private:
    int32_t cells() const { return rows * cols; }
    bool open_decoder(int i);
    void release_decoder(int i);
    void fetch_frames();
    void fetch_streaming(const std::vector<int>& wanted);
    void fetch_best(const std::vector<int>& wanted);
    void fetch_fast(const std::vector<int>& wanted);
    void prepare_streaming(const std::vector<int>& wanted);
    struct Store;
    void read_spans(int decoder, const std::vector<ReadSpan>& spans, Store* into);
    bool show_stored(int i, Store& store, int32_t f);
    void copy_cell(int i, const cv::Mat& frame);
    bool place_shown(int i, video::FrameSource& source);
    // Reads frame targets[i] into every cell i with a target (>= 0), as a
    // plan of decoders going forward gives them.
    void read_targets(const std::vector<int32_t>& targets);
    void put_picture(int i, const cv::Mat& picture, cv::Size source);
    void note_copy_state(int i, int64_t source_cols, int64_t source_rows);
    void draw_labels();
    void draw_face_labels();
    void compute_layout();

    // What the first decoder found out about the source, handed to the others.
    video::Facts source_facts_;

    // Cells whose picture a read already sampled into the canvas.
    bool placed_[kMaxCells] = {};
    // Cells the last fetch asked a picture for (within the source's range).
    bool asked_[kMaxCells] = {};

    // Streaming: frames that decoders read for the cells before they play
    // (see read_plan.h), at cell size, with each source frame's size (an empty
    // picture: no frame came). Prepared at the first read after set().
    bool prepared_ = false;
    struct Store {
        int32_t first = -1;
        std::vector<cv::Mat> pictures;
        std::vector<cv::Size> sizes;
        // Empty places for frames [from, to).
        void reset(int32_t from, int32_t to) {
            first = from;
            pictures.assign(static_cast<size_t>(to - from), cv::Mat());
            sizes.assign(static_cast<size_t>(to - from), cv::Size());
        }
    };
    Store stores_[kMaxCells];
    // Frames of a cell that its own decoder read in one go, up to
    // `batch_frames_` at a time, up to the end of its stretch.
    Store batches_[kMaxCells];
    int32_t stretch_end_[kMaxCells] = {};
    // Where each cell's stretch of the current block starts (set()).
    int32_t stretch_start_[kMaxCells] = {};
    int64_t stretch_stop_[kMaxCells] = {};
    // Cells that set_frames() left without a picture.
    bool vacant_[kMaxCells] = {};
    int64_t block_frames_ = 0;
    int32_t batch_frames_ = 1;
    std::vector<int32_t> keyframes_;  // frame numbers, for planning only
    bool keyframes_scanned_ = false;
    // Keyframes only: the file's keyframes as listed, taken at the first read.
    std::vector<int64_t> listed_keys_;
    bool listed_keys_taken_ = false;
    // The keyframes the file's index lists (none without one), where a
    // sheet's runs of cells may be cut at no cost.
    std::vector<int64_t> index_keys_;
    bool index_keys_taken_ = false;
    // Decoding threads of each cell's decoder while the cells play.
    int stream_threads_ = 1;
    const std::vector<int64_t>& plan_keyframes();
    int32_t shown_[kMaxCells] = {};
};

extern MosaData Mosa;

// Candidates looked at beyond this many per cell add nothing worth their time.
constexpr int32_t kMaxBestFrame = 25;

// Where best_frame looks around `frame`: the middle third of `share` frames
// centred on it, cut into `count` equal slots, kept within [first, end). Each
// candidate is a picture from its own slot, the one cheapest to decode; the
// middle slot of an odd count is the frame itself.
struct CandidateSlot {
    int32_t lo = 0, hi = 0;  // frames, both included
    bool operator==(const CandidateSlot&) const = default;
};
std::vector<CandidateSlot> best_frame_slots(int32_t frame, int32_t count, int64_t share,
                                            int64_t first, int64_t end);

// Keyframes only: the listed keyframes `keys` (sorted, each up to `lag`
// frames from where it is shown) that may be shown inside [first, end),
// nearest to `target` first, the earlier on a tie.
std::vector<int64_t> keyframe_candidates(const std::vector<int64_t>& keys, int64_t target,
                                         int64_t first, int64_t end, int64_t lag);

// Any picture in a slot without a keyframe costs a decode from the keyframe
// before it, often most of a GOP. Such a slot moves onto the keyframe of the
// cell's stretch [first, end) nearest its middle that no other slot holds
// (the earlier on a tie), and reads its own first frame only when none is
// left; slot `keep` (the frame itself, -1: none) never moves. `keys`: sorted
// keyframe numbers; a moved slot reaches `reach` frames past its keyframe,
// for keys that are a little early. The slots come back in time order.
std::vector<CandidateSlot> settle_on_keyframes(std::vector<CandidateSlot> slots, int keep,
                                               const std::vector<int64_t>& keys, int64_t first,
                                               int64_t end, int64_t reach);
