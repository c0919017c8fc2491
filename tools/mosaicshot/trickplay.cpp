/*
 * Tells the program's own files in a video's tile folder from others, and works out the thumbnail
 * interval a server reads from the tile count. write_trickplay_list() records the names; later
 * trickplay_listed() reads them back, trickplay_stranger() holds them against what is on disk, and
 * remove_trickplay_files() deletes the names it is given. Ownership rests on that list alone, so a
 * tile left off it counts as a stranger. Listed names are relative to the tile folder, with '/'
 * between their parts.
 */
#include "tools/mosaicshot/trickplay.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <set>

#include "platform/files.h"
#include "tools/mosaicshot/track_file.h"

namespace {

// Starts with '#' so that trickplay_listed() skips it.
constexpr char kListHead[] =
    "# Scrubbing tiles made by mosaicshot. It replaces and removes only the files below.\n";

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

// Sorted because readdir() promises no order; the first stranger reported is then the same on each
// run. A folder that cannot be opened gives no names, hence "" for a missing one.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, DirCloser> d(opendir(folder.c_str()));
    if (!d) return names;
    while (const dirent* e = readdir(d.get())) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// "a/b/c" gives "a/b" and "a" gives "", which ends the loops that climb towards the root.
std::string parent_of(const std::string& rel) {
    const size_t slash = rel.rfind('/');
    return slash == std::string::npos ? "" : rel.substr(0, slash);
}

std::string leaf_of(const std::string& rel) {
    const size_t slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// Whether `rel` is ours: listed, the list, or a temporary file of either.
bool ours(const std::string& rel, const std::set<std::string>& files,
          const std::set<std::string>& folders) {
    if (rel == kTrickplayList || files.count(rel) || folders.count(rel)) return true;
    const std::string dir = parent_of(rel), name = leaf_of(rel);
    if (dir.empty() && platform::is_temporary_name(kTrickplayList, name)) return true;
    // The set is sorted, so names in `dir` start at the prefix "dir/". The root has no prefix:
    // there the scan starts at the first entry and passes over those in sub-folders.
    for (auto it = files.lower_bound(dir.empty() ? "" : dir + "/"); it != files.end(); ++it) {
        if (parent_of(*it) != dir) {
            if (!dir.empty()) break;
            continue;
        }
        // With "1.jpg" listed, ".1.jpg-a1B2c3.jpg" is such a name, left by a run that was cut
        // short.
        if (platform::is_temporary_name(leaf_of(*it), name)) return true;
    }
    return false;
}

// Goes depth first, and only into folders that lead to a listed file; the result is relative to
// `root`.
std::string stranger_below(const std::string& root, const std::string& rel,
                           const std::set<std::string>& files,
                           const std::set<std::string>& folders) {
    for (const std::string& name : names_in(rel.empty() ? root : root + "/" + rel)) {
        const std::string r = rel.empty() ? name : rel + "/" + name;
        if (!ours(r, files, folders)) return r;
        struct stat st {};
        // lstat() does not follow links, so a link in place of our folder is reported as a
        // stranger and not entered.
        if (folders.count(r) && ::lstat((root + "/" + r).c_str(), &st) == 0 &&
            S_ISDIR(st.st_mode)) {
            if (std::string s = stranger_below(root, r, files, folders); !s.empty()) return s;
        } else if (folders.count(r)) {
            return r;  // a file or link where our folder goes
        }
    }
    return "";
}

}  // namespace

bool is_trickplay_folder(const std::string& name) {
    const size_t n = sizeof kTrickplayExt - 1;
    // The > refuses a name that is nothing but the extension.
    return name.size() > n && name.compare(name.size() - n, n, kTrickplayExt) == 0;
}

int64_t inferred_interval(int64_t duration_ms, int tiles, int per_tile, int64_t configured_ms) {
    if (tiles <= 0 || per_tile <= 0) return configured_ms;
    // The last tile may hold a single thumbnail or be full. For 1005 s in 2 tiles of 100 that
    // makes 101 to 200 thumbnails, so 5025 to 9950 ms each; a configured 10000 does not fit, and
    // the middle, 7.4875 s, becomes 7000.
    const int64_t most = int64_t{tiles} * per_tile;
    const int64_t least = tiles > 1 ? int64_t{tiles - 1} * per_tile + 1 : 1;
    const int64_t lower = std::max<int64_t>(1000, (duration_ms + most - 1) / most);
    const int64_t upper = std::max(lower, duration_ms / least);
    if (configured_ms >= lower && configured_ms <= upper) return configured_ms;
    // The middle in whole seconds, halves to the even one.
    const double middle = std::nearbyint(static_cast<double>(lower + upper) / 2000.0);
    // Whole seconds can miss a narrow range: with both ends at 2600 the rounding gives 3000,
    // brought back to 2600.
    return std::clamp(static_cast<int64_t>(middle) * 1000, lower, upper);
}

std::string trickplay_subfolder(int thumb_width, int cols, int rows) {
    return std::to_string(thumb_width) + " - " + std::to_string(cols) + "x" + std::to_string(rows);
}

std::vector<std::string> trickplay_listed(const std::string& folder) {
    std::vector<std::string> names;
    std::ifstream in(folder + "/" + kTrickplayList, std::ios::binary);
    if (!in) return names;
    std::string text(1 << 20, '\0');  // a list of a few thousand tiles at most
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer makes read() set the fail bit, but gcount() still tells how
    // much arrived.
    text.resize(static_cast<size_t>(in.gcount()));
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        // Only plain names below the folder: a list that was edited cannot
        // lead a removal elsewhere.
        if (line.empty() || line[0] == '#' || line[0] == '/' ||
            line.find("..") != std::string::npos)
            continue;
        names.push_back(line);
    }
    return names;
}

std::string trickplay_stranger(const std::string& folder) {
    std::set<std::string> files, folders;
    for (const std::string& f : trickplay_listed(folder)) {
        files.insert(f);
        // "320 - 10x10/0.jpg" adds "320 - 10x10"; deeper names add each folder on the way.
        for (std::string d = parent_of(f); !d.empty(); d = parent_of(d)) folders.insert(d);
    }
    return stranger_below(folder, "", files, folders);
}

void write_trickplay_list(const std::string& folder, const std::vector<std::string>& names) {
    std::string text = kListHead;
    // Names that start with '#' or '/' or contain ".." would be dropped when trickplay_listed()
    // reads them back.
    for (const std::string& n : names) text += n + "\n";
    const std::string path = folder + "/" + kTrickplayList;
    write_track_text(path, "Can't write tile list: " + path, text);
}

void remove_trickplay_files(const std::string& folder, const std::vector<std::string>& names) {
    std::set<std::string> dirs;
    // The names are used as given, since the filter sits in trickplay_listed(). Failures are
    // ignored: a listed file may never have been written.
    for (const std::string& n : names) {
        ::unlink((folder + "/" + n).c_str());
        // A parent sorts before the folders inside it, so walking the set backwards reaches the
        // inner ones first.
        for (std::string d = parent_of(n); !d.empty(); d = parent_of(d)) dirs.insert(d);
    }
    // The deepest first; rmdir leaves alone a folder that still holds anything.
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) ::rmdir((folder + "/" + *it).c_str());
}
