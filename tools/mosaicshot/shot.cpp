#include "tools/mosaicshot/shot.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/header_band.h"
#include "engine/job.h"
#include "engine/mosa_data.h"
#include "engine/options.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "tools/common/grid_job.h"
#include "tools/common/library_logs.h"
#include "tools/common/library_run.h"
#include "tools/common/library_work.h"
#include "tools/common/notes.h"
#include "tools/common/output_file.h"
#include "tools/common/picture_encode.h"
#include "tools/mosaicshot/scrub.h"
#include "tools/mosaicshot/track_file.h"
#include "tools/mosaicshot/trickplay.h"
#include "tools/mosaicshot/vtt.h"

namespace {

constexpr char kProgram[] = "mosaicshot";

const char* const kUsage =
    "Usage: mosaicshot.exe [width=] [height=] [cols=] [rows=] [blocks=] [fps=] [info_file=] "
    "[background_color=] [border_color=] [shadow_color=] [label_color=] [shadow_label_color=] "
    "[outer_border_size=] [border_size=] [cell_spacing=] [shadow_size=] [label_type=] "
    "[label_place=] [label_value=] [ending_frames=] [images=] infile outfile\n";

// The reason travels apart from the message: the tests expect only the message line on standard
// output, also when the extension is the cause.
platform::Error picture_error(const std::string& name, const std::string& reason) {
    return platform::Error("Can't write picture file: " + name, 1, reason);
}

// Encodes in memory and writes it to the temporary file, so that a full disk
// is noticed and a picture that fails leaves nothing behind.
size_t write_picture(tools::OutputFile& file, const cv::Mat& canvas) {
    const std::string name = file.path();
    const size_t slash = name.rfind('/');
    const size_t dot = name.rfind('.');
    const std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                                ? ""
                                : name.substr(dot);
    std::vector<uchar> bytes;
    try {
        if (ext.empty() || !tools::encode_picture(ext, canvas, bytes)) {
            const std::string module = ext.empty() ? std::string() : tools::missing_codec_module();
            if (!module.empty())
                throw picture_error(
                    name, "pictures other than JPEG and PNG need " + module + " installed");
            throw picture_error(name, "no picture format has the extension \"" + ext + "\"");
        }
    } catch (const cv::Exception&) {
        throw picture_error(name, "no picture format has the extension \"" + ext + "\"");
    }
    file.write(bytes.data(), bytes.size());
    return bytes.size();
}

// A sheet shows each cell's stretch at `images` points; more than the
// frames in a stretch would only repeat pictures.
int clamp_images(int images, const MosaData& m) {
    // At least 1, so that a stretch of 0 frames still allows one sheet. With 26 frames on 12 cells
    // a stretch has 2 frames, and images=5 becomes 2. Counts of 0 or below pass through unchanged
    // and lead to no sheets.
    const int most = std::max(m.frames_per_cell, 1);
    if (images <= most) return images;
    tools::note(kProgram, "images=" + std::to_string(images) +
                              " counts as images=" + std::to_string(most) +
                              ": a cell's stretch has " + std::to_string(m.frames_per_cell) +
                              (m.frames_per_cell == 1 ? " frame" : " frames"));
    return most;
}

struct ShotOptions {
    int images = 1;
    bool images_given = false;
    bool header = false;
    bool vtt = false;
    // Scrubbing previews: a thumbnail every interval, and the players' tracks.
    bool interval = false;
    std::string interval_text;
    bool hls = false;
    bool dash = false;
    bool bif = false;
    std::optional<std::string> header_format;
    // The tiles as a media server reads them beside the video.
    bool jellyfin = false;
};

// The common keys and mosaicshot's own.
std::vector<OptionKey> shot_keys(MosaData& m, ShotOptions& o) {
    auto keys = common_keys(m);
    keys.push_back({"images=", [&o](const char* v) {
                        o.images = parse_int(v);
                        o.images_given = true;
                    }});
    keys.push_back({"header=", [&o](const char* v) { o.header = parse_int(v) != 0; }});
    keys.push_back({"vtt=", [&o](const char* v) { o.vtt = parse_int(v) != 0; }});
    keys.push_back({"best_frame=", [&m](const char* v) { m.best_frame = parse_int(v); }});
    keys.push_back({"fast=", [&m](const char* v) { m.fast = parse_int(v) != 0; }});
    // Scrubbing previews.
    keys.push_back({"interval=", [&o](const char* v) {
                        o.interval = true;
                        o.interval_text = v;
                    }});
    keys.push_back({"hls=", [&o](const char* v) { o.hls = parse_int(v) != 0; }});
    keys.push_back({"dash=", [&o](const char* v) { o.dash = parse_int(v) != 0; }});
    keys.push_back({"bif=", [&o](const char* v) { o.bif = parse_int(v) != 0; }});
    for (auto& k : text_keys(m, o.header_format)) keys.push_back(std::move(k));
    keys.push_back({"jellyfin=", [&o](const char* v) { o.jellyfin = parse_int(v) != 0; }});
    return keys;
}

// Players cut the tiles from a uniform grid: under interval= the sheet is
// tiles edge to edge unless the keys say otherwise.
void interval_defaults(MosaData& m, int argc, const char* const* argv) {
    // Must run before the keys are read: these are defaults, and a border_size= on the command
    // line then overwrites the zero. The last two arguments are the input and output names, so the
    // loop stops before them and a file called "interval=5" does not switch the layout.
    for (int i = 1; i < argc - 2; ++i) {
        if (std::string(argv[i]).rfind("interval=", 0) == 0) {
            m.outer_border_size = m.border_size = m.cell_spacing = m.shadow_size = 0;
            m.label_type = 0;
            return;
        }
    }
}

// The picture files of a run, named for the count asked (which the stretches
// may lower). A failed picture is told and the others are still written.
// Pictures are held back while not one cell has shown a picture: a source
// whose pictures do not decode leaves no output.
class SheetFiles {
  public:
    // The first picture's file is created at once, before any decoding, so
    // that a folder that cannot take the output is found first.
    // `names`: picture i's name, when not numbered from `out`.
    SheetFiles(const std::string& out, int named, platform::Progress& progress,
               std::function<std::string(int)> names = nullptr)
        : out_(out), named_(named), progress_(progress), names_(std::move(names)) {
        if (named > 0) first_ = create_first(name(0));
    }

    std::string name(int i) const { return names_ ? names_(i) : picture_name(out_, named_, i); }

    void write(int i, const cv::Mat& canvas) {
        try {
            // Picture 0 takes over the file made in the constructor. The move leaves first_ null,
            // so later pictures create their own. If picture 0 had a failure kept back, it is
            // thrown here and reported in its turn.
            std::unique_ptr<tools::OutputFile> file = std::move(first_);
            if (i == 0 && first_failure_) throw *first_failure_;
            if (!file) file = create(name(i));
            // Grown before the write, so that a picture that fails to encode keeps the size 0. A
            // picture whose file cannot be created gets its 0 when a later one grows the list;
            // after a failure at the end the list can be shorter than the number of pictures.
            sizes_.resize(std::max<size_t>(sizes_.size(), static_cast<size_t>(i) + 1));
            sizes_[static_cast<size_t>(i)] = write_picture(*file, canvas);
            // Reached only after a complete write. On an exception the file goes out of scope
            // uncommitted.
            held_.push_back(std::move(file));
        } catch (const platform::Error& e) {
            report(e);
        }
    }

    void commit_held() {
        // Each commit has its own try, so one that fails does not keep the others from being put
        // in place. The list is emptied afterwards, which lets callers commit after every sheet
        // and once more at the end.
        for (auto& file : held_) {
            try {
                file->commit();
            } catch (const platform::Error& e) {
                report(e);
            }
        }
        held_.clear();
    }

    void report(const platform::Error& e) {
        // The progress text is removed first, so that the message does not run into it. The status
        // stays 1 from then on, whatever succeeds later.
        progress_.clear();
        platform::report(e, kProgram);
        status_ = 1;
    }

    int status() const { return status_; }
    // The bytes of each picture written (0: not written).
    const std::vector<size_t>& sizes() const { return sizes_; }

  private:
    static std::unique_ptr<tools::OutputFile> create(const std::string& name) {
        return std::make_unique<tools::OutputFile>(name, "Can't write picture file: " + name);
    }

    // Where a folder stands in the place of that one picture of several, the
    // others are still written: then null, with the failure kept for when
    // its turn comes.
    std::unique_ptr<tools::OutputFile> create_first(const std::string& name) {
        try {
            return create(name);
        } catch (const platform::Error& e) {
            // The overload with an error code keeps the check itself from throwing in place of the
            // original failure.
            std::error_code ec;
            // Only a directory standing at the picture's own name is particular to that picture.
            // Other causes, such as a missing parent folder, would stop the next pictures too, so
            // the error is passed on and ends the run before decoding.
            if (named_ < 2 || !std::filesystem::is_directory(name, ec)) throw;
            first_failure_ = e;
            return nullptr;
        }
    }

    std::string out_;
    int named_;
    platform::Progress& progress_;
    std::function<std::string(int)> names_;
    std::unique_ptr<tools::OutputFile> first_;
    std::optional<platform::Error> first_failure_;
    std::vector<std::unique_ptr<tools::OutputFile>> held_;
    std::vector<size_t> sizes_;
    int status_ = 0;
};

// Where each picture's cells point into the source, for the thumbnail track.
struct SheetPoints {
    // The lists run in step: entry i of each belongs to picture i. A name is recorded even when
    // its picture fails, which does no harm because the track is then not written.
    std::vector<std::string> names;
    std::vector<int32_t> offsets;
    std::vector<std::vector<int32_t>> shown;  // keyframes only: the frames the cells show
};

// Composes and writes the `images` pictures, each one step further into
// every cell's stretch.
SheetPoints write_sheets(MosaData& m, SheetFiles& files, int images, platform::Progress& progress) {
    // Atomic, so that the count holds even if the engine calls back from more than one thread.
    std::atomic<int> placed{0};
    std::atomic<int> picture{0};
    const int cells = m.rows * m.cols;
    m.on_cell_placed = [&](int) {
        const int done = ++placed;
        progress.update([&] {
            return "picture " + std::to_string(picture + 1) + " of " + std::to_string(images) +
                   ": " + std::to_string(done) + " of " + std::to_string(cells) + " cells read";
        });
    };
    SheetPoints points;
    const int64_t cell_count = int64_t{m.rows} * m.cols;
    // Half a step, so that each sheet shows the middle of its share of a stretch. 1000 frames on
    // 12 cells with 3 images give 1000 / 72 = 13. The test for images keeps a count of 0 from
    // dividing by zero.
    const int64_t offset = images > 0 ? m.frame_count / (cell_count * images * 2) : 0;
    for (int i = 0; i < images; ++i) {
        picture = i;
        placed = 0;
        // Computed in 64 bits, since frame_count times i can pass the range of an int. Multiplying
        // before dividing spreads the rounding: with 1000 frames, 12 cells and 3 images the steps
        // are 0, 27 and 55, so the sheets start at frames 13, 40 and 68.
        const int64_t l = (int64_t{m.frame_count} * i) / (cell_count * images) + offset;
        m.set(static_cast<int32_t>(l));
        m.read();
        points.names.push_back(files.name(i));
        points.offsets.push_back(static_cast<int32_t>(l));
        if (m.fast) {
            // Asked for after read(), because with fast= the frame a cell shows need not be the
            // one requested. The track needs the frames really shown.
            points.shown.emplace_back();
            for (int k = 0; k < cells; ++k) points.shown.back().push_back(m.shown_frame(k));
        }
        files.write(i, m.canvas);
        // As soon as one cell has shown a picture, the sheets held so far are committed together
        // with this one.
        if (!tools::no_cell_pictures(m)) files.commit_held();
    }
    // The callback refers to local variables of this function while m lives on, so it must be
    // removed before returning.
    m.on_cell_placed = nullptr;
    progress.clear();
    return points;
}

// The extension of `name` in lower case, with its dot ("" when none).
std::string lower_extension(const std::string& name) {
    const size_t slash = name.rfind('/'), dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = name.substr(dot);
    // The cast matters for names with bytes above 127: a negative char passed to tolower is
    // undefined behaviour.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// Lays the cells out in a uniform grid from the top left corner (the
// engine's layout spreads spare pixels between the cells and rounds the side
// it computes up to a multiple of 8); the side computed is then exactly the
// grid, a side given keeps its size.
void pack_tiles(MosaData& m) {
    // Negative sizes count as 0 here, so they cannot pull cells over each other or off the sheet.
    const int64_t O = std::max(m.outer_border_size, 0), B = std::max(m.border_size, 0),
                  S = std::max(m.cell_spacing, 0), shadow = std::max(m.shadow_size, 0);
    // The distance from one cell to the next: the cell, its border on both sides and one spacing.
    // A cell 160 wide with border 1 and spacing 2 gives 164, so without an outer border the cells
    // start at x 3, 167, 331. Four columns then make a grid 2 + 4 * 164 = 658 wide.
    const int64_t px = int64_t{m.cell_width} + 2 * B + S, py = int64_t{m.cell_height} + 2 * B + S;
    for (int r = 0; r < m.rows; ++r)
        for (int c = 0; c < m.cols; ++c) {
            m.cell_x[r * m.cols + c] = static_cast<int32_t>(O + S + B + c * px);
            m.cell_y[r * m.cols + c] = static_cast<int32_t>(O + S + B + r * py);
        }
    const int64_t grid_w = 2 * O + S + m.cols * px + shadow,
                  grid_h = 2 * O + S + m.rows * py + shadow;
    // Mode 1 recomputes the height and mode 2 the width; the other side is left alone. The cap
    // keeps the cast from wrapping on a huge grid before check_layout() sees it.
    if (m.size_mode == 1) m.height = static_cast<int32_t>(std::min<int64_t>(grid_h, INT32_MAX));
    if (m.size_mode == 2) m.width = static_cast<int32_t>(std::min<int64_t>(grid_w, INT32_MAX));
    if (const platform::Result<void> laid = m.check_layout(); !laid)
        throw platform::Error(laid.problem().reason);
    // Redrawn last, because the positions and perhaps the size have just changed and the canvas
    // has to match them before cells are placed on it.
    m.canvas = m.drawBackground();
}

// Why the players' grid formats cannot describe these sheets (empty: they can).
std::string not_edge_to_edge(const MosaData& m) {
    // Collects each offending key with its value, so border_size=1 with cell_spacing=2 reads
    // "border_size=1, cell_spacing=2". The text is worded to follow "needs" in the callers'
    // messages.
    std::string keys;
    for (const auto& [key, value] :
         {std::pair<const char*, int>{"outer_border_size", m.outer_border_size},
          {"border_size", m.border_size},
          {"cell_spacing", m.cell_spacing}})
        if (value != 0)
            keys += std::string(keys.empty() ? "" : ", ") + key + "=" + std::to_string(value);
    return keys.empty() ? ""
                        : "tiles edge to edge from the top left corner, and " + keys +
                              " puts space between them";
}

// Where picture_name() puts the number of a picture of several.
size_t numbering_place(const std::string& out) {
    // Four characters before the end, unless that falls inside a longer
    // extension (".jpeg", ".tiff", ".webp"): then before its dot.
    const size_t slash = out.rfind('/');
    const size_t dot = out.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
        out.size() - dot > 4)
        return dot;
    // Needs a name of at least four characters, since the unsigned subtraction would wrap below
    // that; run() and run_interval() refuse shorter names before they create numbered files.
    // "sheet.png" gives 5, just before its dot, "sheet.jpeg" is caught above and also gives 5, and
    // plain "sheet" gives 1.
    return out.size() - 4;
}

// The sheets' names as a DASH SegmentTemplate, relative to the track: sheet
// 0's URL with its number as $Number$. Empty when the number is not in the
// file's own name.
std::string sheet_template(const std::string& track, const std::string& out) {
    // For "out/sheet.png" the tail is ".png". A slash in the tail means the number would land in a
    // folder's name, which a template for file names cannot express.
    const std::string tail = out.substr(numbering_place(out));
    if (tail.find('/') != std::string::npos) return "";
    const std::string first =
        std::filesystem::path(picture_name(out, 2, 0))
            .lexically_relative(std::filesystem::path(track).parent_path().empty()
                                    ? std::filesystem::path(".")
                                    : std::filesystem::path(track).parent_path())
            .lexically_normal()
            .string();
    const std::string numbered = "_0" + tail;
    // The relative, normalized path must still end in the number and tail, or cutting them off
    // would remove something else. For "out/sheet.png" and a track in the same folder,
    // "sheet_0.png" loses "_0.png" and the result is "sheet_$Number$.png".
    if (first.size() < numbered.size() ||
        first.compare(first.size() - numbered.size(), numbered.size(), numbered) != 0)
        return "";
    // The parts around the placeholder are encoded separately, so that $Number$ itself reaches the
    // player unchanged.
    return url_path(first.substr(0, first.size() - numbered.size())) + "_$Number$" + url_path(tail);
}

void check_thumb_width(const MosaData& m) {
    if (m.size_mode == 2 || m.width <= 0 || m.width / m.cols <= 0)
        throw platform::Error(
            "jellyfin=1 needs width=: the tiles' folder is named by the "
            "width of a thumbnail, width= over cols=");
}

// jellyfin=1: the sheets are the tiles of `folder`/<W> - <C>x<R>/, with our
// list of them beside that sub-folder. The list names every file before it
// is made, so that a run cut short leaves nothing that a later one would
// take for someone else's; the tiles of an earlier run that are not made
// again go last.
class Trickplay {
  public:
    Trickplay(const MosaData& m, const std::string& folder)
        : folder_(folder), old_(trickplay_listed(folder)) {
        if (const std::string other = trickplay_stranger(folder); !other.empty())
            throw platform::Error(
                "Can't write trickplay folder: " + folder, 1,
                other + " in it was not made by mosaicshot; the folder is left alone");
        check_thumb_width(m);
        sub_ = trickplay_subfolder(m.width / m.cols, m.cols, m.rows);
        for (const std::string& f : old_)
            if (const auto removed = platform::remove_leftover_temporaries(folder_ + "/" + f);
                removed)
                for (const std::string& name : removed.value())
                    tools::note(kProgram, "removed the leftover temporary file " + name);
        if (const auto made = tools::make_folders(folder_ + "/" + sub_); !made)
            throw platform::Error("Can't write trickplay folder: " + folder, 1,
                                  made.problem().reason);
        list({tile_rel(0)});
    }

    std::string tile(int i) const { return folder_ + "/" + tile_rel(i); }

    // Once the layout is known: the tiles must be the named width.
    void will_write(const MosaData& m, int sheets) {
        if (m.cell_width != m.width / m.cols)
            throw platform::Error("Can't write trickplay folder: " + folder_, 1,
                                  "its thumbnails would be " + std::to_string(m.cell_width) +
                                      " pixels wide, not width= over cols= (" +
                                      std::to_string(m.width / m.cols) + ")");
        for (int i = 0; i < sheets; ++i) new_.push_back(tile_rel(i));
        list(new_);
    }

    // Every tile is in place: the list names them alone, the rest go.
    void done() {
        write_trickplay_list(folder_, new_);
        std::vector<std::string> stale;
        for (const std::string& f : old_)
            if (std::find(new_.begin(), new_.end(), f) == new_.end()) stale.push_back(f);
        remove_trickplay_files(folder_, stale);
    }

  private:
    std::string tile_rel(int i) const { return sub_ + "/" + std::to_string(i) + ".jpg"; }

    // The earlier run's files and `more`.
    void list(const std::vector<std::string>& more) {
        std::vector<std::string> all = old_;
        for (const std::string& f : more)
            if (std::find(all.begin(), all.end(), f) == all.end()) all.push_back(f);
        write_trickplay_list(folder_, all);
    }

    std::string folder_, sub_;
    std::vector<std::string> old_, new_;
};

// Thumbnails every interval, tiled into as many numbered sheets as the video
// needs, with the tracks asked for.
int run_interval(MosaData& m, const ShotOptions& o, const std::string& source,
                 const std::string& out) {
    const std::optional<int64_t> interval = parse_interval(o.interval_text);
    if (!interval)
        throw platform::Error("Invalid interval=" + o.interval_text +
                              ": must be a number of seconds above 0 (up to 49 days)");
    if (out.size() < 4)
        throw platform::Error(
            "Output name " + out +
            " is too short to number the sheets (it needs at least 4 characters)");
    const std::string every = "interval=" + o.interval_text;
    if (o.header)
        tools::note(kProgram, "header=1 has no effect with " + every +
                                  ": players cut the tiles from the top left corner of the sheet");
    if (m.best_frame > 1)
        tools::note(kProgram, "best_frame=" + std::to_string(m.best_frame) +
                                  " has no effect with " + every +
                                  ": each thumbnail shows the start of its interval");
    m.best_frame = 0;
    if (m.blocks != 1)
        tools::note(kProgram, "blocks=" + std::to_string(m.blocks) + " has no effect with " +
                                  every + ": the thumbnails follow each other through the video");
    m.blocks = 1;
    tools::check_grid_job(m, source);

    platform::Progress progress;
    std::optional<Trickplay> tiles;
    if (o.jellyfin) tiles.emplace(m, out);
    // Numbered, however many the video needs.
    SheetFiles files(
        out, 2, progress,
        tiles ? [&](int i) { return tiles->tile(i); } : std::function<std::string(int)>());
    m.keep_decoders = true;
    m.cells_need_frames = false;
    tools::open_grid_job(m, kProgram, source, false);
    pack_tiles(m);
    const int64_t shown_frames = std::max<int64_t>(int64_t{m.frame_count} - m.ending_frames, 0);
    ThumbPlan plan = plan_thumbnails(shown_frames, m.source_fps, *interval);
    const int per = m.rows * m.cols;
    if (tiles) {
        // Where the server would read this many tiles at another interval,
        // the thumbnails follow it (the count of tiles stays the same).
        const int tile_count = static_cast<int>((plan.frame.size() + per - 1) / per);
        const int64_t read_as = inferred_interval(plan.duration_ms, tile_count, per, *interval);
        if (read_as != *interval) {
            tools::note(kProgram, source + ": Jellyfin reads " + std::to_string(tile_count) +
                                      " tiles of this video as a thumbnail every " +
                                      seconds_text(read_as) + " s, so they are made so");
            plan = plan_thumbnails(shown_frames, m.source_fps, read_as);
        }
    }
    const int count = static_cast<int>(plan.frame.size());
    const int sheets = (count + per - 1) / per;
    if (tiles) tiles->will_write(m, sheets);
    if (o.images_given)
        tools::note(kProgram, "images=" + std::to_string(o.images) + " has no effect with " +
                                  every + ": the interval makes " + std::to_string(sheets) +
                                  (sheets == 1 ? " sheet" : " sheets"));
    m.pictures = 1;

    std::atomic<int> placed{0};
    int sheet = 0;
    m.on_cell_placed = [&](int) {
        const int done = ++placed;
        progress.update([&] {
            return "sheet " + std::to_string(sheet + 1) + " of " + std::to_string(sheets) + ": " +
                   std::to_string(done) + " of " +
                   std::to_string(std::min(per, count - sheet * per)) + " thumbnails read";
        });
    };
    std::vector<std::string> names;
    std::vector<std::vector<unsigned char>> jpegs;
    bool tiles_whole = true;  // every thumbnail cut for the BIF archive
    for (; sheet < sheets; ++sheet) {
        placed = 0;
        std::vector<int32_t> frames(static_cast<size_t>(per), -1), starts(frames), ends(frames);
        for (int c = 0; c < per && sheet * per + c < count; ++c) {
            const size_t k = static_cast<size_t>(sheet * per + c);
            frames[c] = starts[c] = plan.frame[k];
            ends[c] = plan.end[k];
        }
        m.set_frames(frames, starts, ends);
        m.read();
        names.push_back(files.name(sheet));
        files.write(sheet, m.canvas);
        if (o.bif) {
            for (int c = 0; c < per && sheet * per + c < count; ++c) {
                jpegs.emplace_back();
                const cv::Mat tile =
                    m.canvas(cv::Rect(m.cell_x[c], m.cell_y[c], m.cell_width, m.cell_height));
                try {
                    tiles_whole = tools::encode_picture(".jpg", tile, jpegs.back()) && tiles_whole;
                } catch (const cv::Exception&) {
                    tiles_whole = false;
                }
            }
        }
        if (!tools::no_cell_pictures(m)) files.commit_held();
    }
    m.on_cell_placed = nullptr;
    progress.clear();
    tools::check_cell_pictures(m, kProgram, source, "thumbnails");
    files.commit_held();
    if (tiles) {
        if (files.status() == 0) tiles->done();
        m.close();
        m.canvas.release();
        return files.status();
    }

    const TileGrid grid{m.cols, m.rows, m.cell_width, m.cell_height, m.width, m.height};
    const std::string spaced = not_edge_to_edge(m);
    const std::string ext = lower_extension(out);
    const bool jpeg = ext == ".jpg" || ext == ".jpeg";
    const bool sheets_whole = files.status() == 0;
    // Each track is written whole, or reported and left out; the others go on.
    auto track = [&](bool asked, const std::string& name, const std::string& what,
                     bool needs_sheets, const std::function<std::string()>& why_not,
                     const std::function<std::string()>& text) {
        if (!asked) return;
        const std::string failure = "Can't write " + what + " file: " + name;
        try {
            if (needs_sheets && !sheets_whole)
                throw platform::Error(failure, 1, "not every sheet it points into was written");
            if (const std::string why = why_not(); !why.empty())
                throw platform::Error(failure, 1, why);
            write_track_text(name, failure, text());
        } catch (const platform::Error& e) {
            files.report(e);
        }
    };
    std::vector<std::string> urls;
    auto urls_for = [&](const std::string& name) {
        urls.clear();
        for (const auto& n : names) urls.push_back(track_url(name, n));
    };
    const std::string vtt = out + ".vtt";
    track(
        o.vtt, vtt, "WebVTT", true, [] { return std::string(); },
        [&] {
            urls_for(vtt);
            std::vector<ThumbCue> cues;
            for (int k = 0; k < count; ++k)
                cues.push_back({k * plan.interval_ms,
                                std::min((k + 1) * plan.interval_ms, plan.duration_ms), k / per,
                                k % per});
            std::vector<CellArea> areas;
            for (int c = 0; c < per; ++c)
                areas.push_back({m.cell_x[c], m.cell_y[c], m.cell_width, m.cell_height});
            return vtt_text(cues, 1000.0, urls, areas);  // times in milliseconds
        });
    const std::string m3u8 = out + ".m3u8";
    track(
        o.hls, m3u8, "HLS playlist", true,
        [&] {
            if (!spaced.empty()) return "an HLS image playlist needs " + spaced;
            return jpeg ? std::string()
                        : "an HLS image playlist takes JPEG sheets only (name them .jpg)";
        },
        [&] {
            urls_for(m3u8);
            return hls_playlist(plan, grid, urls);
        });
    std::error_code ec;
    if (o.hls && std::filesystem::is_regular_file(m3u8, ec))
        tools::note(kProgram,
                    "for the master playlist: " +
                        hls_master_line(grid, peak_bandwidth(plan, grid, files.sizes()),
                                        url_path(std::filesystem::path(m3u8).filename().string())));
    const std::string mpd = out + ".mpd";
    std::string media;
    track(
        o.dash, mpd, "DASH", true,
        [&] {
            if (!spaced.empty()) return "a DASH thumbnail set needs " + spaced;
            if (m.width != m.cols * m.cell_width || m.height != m.rows * m.cell_height)
                return "a DASH thumbnail set needs sheets of whole tiles, and " +
                       std::to_string(m.width) + "x" + std::to_string(m.height) + " is not " +
                       std::to_string(m.cols) + "x" + std::to_string(m.rows) + " tiles of " +
                       std::to_string(m.cell_width) + "x" + std::to_string(m.cell_height) +
                       " (give a width that is a multiple of cols=)";
            if (!jpeg && ext != ".png")
                return std::string("a DASH thumbnail set takes JPEG or PNG sheets only");
            media = sheet_template(mpd, out);
            if (media.empty())
                return std::string("the sheets' numbers do not sit in their file names");
            return std::string();
        },
        [&] {
            return dash_mpd(plan, grid, media, jpeg ? "image/jpeg" : "image/png",
                            peak_bandwidth(plan, grid, files.sizes()));
        });
    const std::string bif = out + ".bif";
    track(
        o.bif, bif, "BIF", false,
        [&] {
            if (!tiles_whole) return std::string("a thumbnail could not be encoded as JPEG");
            uint64_t total = 64 + 8 * (jpegs.size() + 1);
            for (const auto& j : jpegs) total += j.size();
            return total > 0xffffffffull ? std::string("it would pass the format's 4 GB")
                                         : std::string();
        },
        [&] { return bif_archive(plan.interval_ms, jpegs); });
    m.close();
    m.canvas.release();
    return files.status();
}

// jellyfin=1 with interval=: a folder run writes each video's tiles into its
// own VIDEO.trickplay folder, beside it; the players' tracks are not wanted there.
void jellyfin_layout(const MosaData& m, ShotOptions& o, tools::GridCommand& command) {
    if (tools::is_library_input(command.source())) check_thumb_width(m);
    for (const auto& [asked, key] : {std::pair<bool*, const char*>{&o.vtt, "vtt="},
                                     {&o.hls, "hls="},
                                     {&o.dash, "dash="},
                                     {&o.bif, "bif="}})
        if (*asked) {
            tools::note(kProgram, std::string(key) + "1 has no effect with jellyfin=1");
            *asked = false;
        }
    command.outputs_beside_sources(
        kTrickplayExt, is_trickplay_folder,
        [](const std::string& out) {
            const std::string other = trickplay_stranger(out);
            return other.empty()
                       ? other
                       : out + " holds " + other + ", which mosaicshot did not make: left alone";
        },
        [](const std::string& out) {
            std::vector<std::string> files;
            for (const std::string& f : trickplay_listed(out)) files.push_back(out + "/" + f);
            files.push_back(out + "/" + kTrickplayList);
            return files;
        });
}

int run(int argc, const char* const* argv) {
    MosaData& m = Mosa;
    ShotOptions o;
    interval_defaults(m, argc, argv);
    tools::GridCommand command(
        kProgram, {"fps=", "info_file="}, ".jpg", [&o, &m](const std::string& name) {
            std::vector<std::string> names;
            if (o.interval && o.jellyfin) {
                // The first tile and the list, written last, stand for them all.
                const int w = m.cols > 0 ? m.width / m.cols : 0;
                names.push_back(name + "/" + trickplay_subfolder(w, m.cols, m.rows) + "/0.jpg");
                names.push_back(name + "/" + kTrickplayList);
                return names;
            }
            if (o.interval) {
                // The first sheet stands for them all.
                names.push_back(picture_name(name, 2, 0));
                for (const auto& [asked, ext] : {std::pair<bool, const char*>{o.vtt, ".vtt"},
                                                 {o.hls, ".m3u8"},
                                                 {o.dash, ".mpd"},
                                                 {o.bif, ".bif"}})
                    if (asked) names.push_back(name + ext);
                return names;
            }
            for (int i = 0; i < o.images; ++i) names.push_back(picture_name(name, o.images, i));
            if (o.vtt && o.images > 0) names.push_back(name + ".vtt");
            return names;
        });
    if (!command.read(m, shot_keys(m, o), argc, argv)) return -1;
    const std::optional<HeaderFormat> format = tools::read_header_format(o.header_format);
    if (o.jellyfin && o.interval) jellyfin_layout(m, o, command);
    if (const auto code = command.run_folder(m)) return *code;
    tools::note_text_keys(kProgram, m, o.header && !o.interval, format);
    const std::string& source = command.source();
    const std::string& out = command.output();
    if (o.interval) return run_interval(m, o, source, out);
    for (const auto& [asked, key] : {std::pair<bool, const char*>{o.hls, "hls="},
                                     {o.dash, "dash="},
                                     {o.bif, "bif="},
                                     {o.jellyfin, "jellyfin="}})
        if (asked) tools::note(kProgram, std::string(key) + "1 has no effect without interval=");

    if (o.images > 1 && out.size() < 4) {
        throw platform::Error("Output name " + out + " is too short to number " +
                              std::to_string(o.images) +
                              " pictures (it needs at least 4 characters)");
    }
    tools::check_grid_job(m, source);

    platform::Progress progress;
    SheetFiles files(out, o.images, progress);
    m.keep_decoders = o.images > 1;
    tools::open_grid_job(m, kProgram, source, o.header, format ? &*format : nullptr);
    const int images = clamp_images(o.images, m);
    m.pictures = images;

    const SheetPoints points = write_sheets(m, files, images, progress);
    tools::check_cell_pictures(m, kProgram, source, images == 1 ? "cells" : "cell pictures");
    files.commit_held();
    // The track points into the pictures, so it is written only beside all of them.
    if (o.vtt && images > 0) {
        const std::string track = out + ".vtt";
        try {
            if (files.status() != 0)
                throw platform::Error("Can't write WebVTT file: " + track, 1,
                                      "not every picture it points into was written");
            write_thumbnail_track(m, track, points.names, points.offsets,
                                  m.fast ? &points.shown : nullptr);
        } catch (const platform::Error& e) {
            files.report(e);
        }
    }
    m.close();
    m.canvas.release();
    return files.status();
}

}  // namespace

std::string picture_name(const std::string& out, int count, int i) {
    // Only a count of exactly 1 keeps the plain name. Otherwise "sheet.png" with i = 1 becomes
    // "sheet_1.png".
    if (count == 1) return out;
    std::string suffix(1, '_');  // built piecewise: GCC 12 warns falsely on "_" + ...
    suffix += std::to_string(i);
    const size_t at = numbering_place(out);
    return out.substr(0, at) + suffix + out.substr(at);
}

int run_mosaicshot(int argc, const char* const* argv) {
    return tools::run_grid_tool(argc, argv, kUsage, kProgram, [&] { return run(argc, argv); });
}
