/*
 * Turns a folder tree into a sorted list of files and answers questions about entries from their
 * relative paths or file times. list_library fills the list through the recursive walk, which
 * records a sub-folder or file it can't look at as an entry with a problem and carries on.
 * library_output_name and shard_of depend on their arguments alone, so machines that see the same
 * tree reach the same plan without talking to each other.
 */
#include "tools/common/library_plan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>

#include "platform/error.h"

namespace tools {
namespace {

// Lets unique_ptr close the folder on every way out of walk, a throw included. unique_ptr does not
// call it for a null pointer, so a failed opendir closes nothing.
struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

// Device and inode together identify a file system object, so two spellings of one path compare
// equal.
bool same_node(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

using SkipName = std::function<bool(const std::string&)>;

void walk(const std::string& root, const std::string& rel, const struct stat* skip,
          const SkipName& skip_name, std::vector<LibraryFile>& files) {
    const std::string dir = rel.empty() ? root : root + "/" + rel;
    std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
    if (!d) {
        if (rel.empty())
            throw platform::Error("Can't read folder: " + root, 1,
                                  platform::describe_errno(errno, root));
        // Only the top folder is fatal; an unreadable sub-folder becomes an entry, and its
        // siblings are still listed.
        files.push_back({rel, false, 0, platform::describe_errno(errno, dir)});
        return;
    }
    std::vector<std::string> names;
    while (const dirent* e = readdir(d.get())) {
        if (e->d_name[0] == '.') continue;  // hidden, and "." and ".."
        names.emplace_back(e->d_name);
    }
    // Closed before the recursion below, so a deep tree does not hold one open descriptor for each
    // level.
    d.reset();
    for (const std::string& name : names) {
        const std::string r = rel.empty() ? name : rel + "/" + name;
        const std::string path = root + "/" + r;
        struct stat st {};
        // stat follows links, so a link to a regular file is listed like the file itself.
        if (::stat(path.c_str(), &st) != 0) {
            // A dangling link, or a file gone meanwhile: nothing to make.
            if (errno != ENOENT)
                files.push_back({r, false, 0, platform::describe_errno(errno, path)});
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (skip != nullptr && same_node(st, *skip)) continue;
            if (skip_name && skip_name(name)) continue;
            struct stat lst {};
            // Linked folders are not followed: a link may lead back up.
            if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) continue;
            walk(root, r, skip, skip_name, files);
        } else {
            // FIFOs, devices and sockets are no video, and reading one could block.
            files.push_back({r,
                             S_ISREG(st.st_mode) && looks_like_video(name),
                             static_cast<int64_t>(st.st_size),
                             {}});
        }
    }
}

uint64_t mix(uint64_t x) {
    // splitmix64's finaliser: every input bit reaches every output bit.
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

std::vector<LibraryFile> list_library(const std::string& folder, const std::string& skip,
                                      const SkipName& skip_name) {
    struct stat skip_st {};
    // A `skip` folder that does not exist yet can't hold anything in the tree, so the walk then
    // gets no node to compare.
    const bool have_skip = !skip.empty() && ::stat(skip.c_str(), &skip_st) == 0;
    std::vector<LibraryFile> files;
    walk(folder, "", have_skip ? &skip_st : nullptr, skip_name, files);
    // readdir promises no order, and clashes between outputs are settled by who comes first, so
    // the order must be the same everywhere. Bytes decide: "a.mp4" comes before "a/x.mp4", since
    // "." sorts before "/".
    std::sort(files.begin(), files.end(),
              [](const LibraryFile& a, const LibraryFile& b) { return a.rel < b.rel; });
    return files;
}

bool looks_like_video(const std::string& name) {
    static const std::set<std::string> kExtensions = {
        "3g2", "3gp",  "asf", "avi", "divx", "dv",    "f4v",  "flv", "h264", "h265", "hevc", "ivf",
        "m2t", "m2ts", "m2v", "m4v", "mj2",  "mjpeg", "mkv",  "mov", "mp4",  "mpe",  "mpeg", "mpg",
        "mts", "mxf",  "nut", "ogv", "qt",   "rm",    "rmvb", "ts",  "vob",  "webm", "wmv",  "y4m"};
    const size_t dot = name.rfind('.');
    // A leading dot marks a hidden name, not an extension, and a dot followed by "/" belongs to a
    // folder.
    if (dot == std::string::npos || dot == 0 || name.find('/', dot) != std::string::npos)
        return false;
    std::string ext = name.substr(dot + 1);
    // tolower is undefined for negative values other than EOF, which a plain char can hold for
    // non-ASCII bytes; hence the cast to unsigned char.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return kExtensions.count(ext) != 0;
}

std::string library_output_name(const std::string& rel, const std::string& ext) {
    const size_t slash = rel.rfind('/');
    const size_t dot = rel.rfind('.');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    // The dot must lie after the first character of the last name. With ".png", "a.b/clip" has its
    // dot at 1 and its base at 4, so it becomes "a.b/clip.png", while "x/clip.mov" becomes
    // "x/clip.png".
    if (dot == std::string::npos || dot <= base) return rel + ext;
    return rel.substr(0, dot) + ext;
}

int shard_of(const std::string& rel, int count) {
    uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a over the bytes of the path
    for (unsigned char c : rel) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    int best = 0;
    uint64_t best_score = 0;
    for (int k = 0; k < count; ++k) {
        // Each part scores the path on its own, so adding a part leaves the other scores as they
        // were. Without the + 1, part 0 would have the key 0, which mix leaves at 0.
        const uint64_t score = mix(h ^ mix(static_cast<uint64_t>(k) + 1));
        // Part 0 is taken whatever its score; after that a tie keeps the lower part.
        if (k == 0 || score > best_score) {
            best = k;
            best_score = score;
        }
    }
    return best;
}

bool parse_shard(const std::string& text, int& index, int& count) {
    const size_t slash = text.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == text.size()) return false;
    auto digits = [](const std::string& s) {
        // At most six digits, so atoi below can't overflow; signs and spaces are refused, and so
        // is "1/2/3", whose second half is "2/3".
        return !s.empty() && s.size() <= 6 &&
               std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const std::string i = text.substr(0, slash), n = text.substr(slash + 1);
    if (!digits(i) || !digits(n)) return false;
    // Both results are written before the range check: "4/4" returns false but leaves 4 in each.
    index = std::atoi(i.c_str());
    count = std::atoi(n.c_str());
    return count >= 1 && index < count;
}

bool outputs_newer(const std::string& source, const std::vector<std::string>& outputs) {
    struct stat src {};
    // No outputs, or a source that can't be looked at, counts as not up to date.
    if (outputs.empty() || ::stat(source.c_str(), &src) != 0) return false;
    for (const std::string& out : outputs) {
        struct stat st {};
        if (::stat(out.c_str(), &st) != 0) return false;
        // The same instant counts as made from it: on a file system with whole
        // seconds, a short clip's output is often stamped with its source's second.
        if (st.st_mtim.tv_sec < src.st_mtim.tv_sec ||
            (st.st_mtim.tv_sec == src.st_mtim.tv_sec && st.st_mtim.tv_nsec < src.st_mtim.tv_nsec))
            return false;
    }
    return true;
}

}  // namespace tools
