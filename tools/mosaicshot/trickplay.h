// Scrubbing tiles where a media server that keeps them beside the videos
// reads them: VIDEO.trickplay/<W> - <C>x<R>/0.jpg, 1.jpg, ..., W the width
// of one thumbnail and C x R the thumbnails per tile. A list of the files we
// wrote sits beside the sub-folder, so that a later run knows which files are
// its own: it replaces and removes only those, and leaves alone a folder that
// holds anything else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The extension of a video's tile folder, in place of the video's own.
inline constexpr char kTrickplayExt[] = ".trickplay";
// Our list of the files we made, in the tile folder. The server looks only
// into sub-folders named as above, so a file beside them is not in its way.
inline constexpr char kTrickplayList[] = "mosaicshot-tiles.txt";

bool is_trickplay_folder(const std::string& name);

// The interval the server infers for `tiles` tiles of `per_tile` thumbnails
// of a video of `duration_ms`, configured with `configured_ms`: the
// configured one when that many tiles fit it, else a whole number of seconds
// between the least and the most that would fill them. Under jellyfin=1 the
// thumbnails are made at that interval, so that each shows the time the
// server gives it.
int64_t inferred_interval(int64_t duration_ms, int tiles, int per_tile, int64_t configured_ms);

// "320 - 10x10".
std::string trickplay_subfolder(int thumb_width, int cols, int rows);

// The files (relative to `folder`) that our list in it names; empty when
// there is no list.
std::vector<std::string> trickplay_listed(const std::string& folder);

// The first thing in `folder` (relative name) that we did not make: not our
// list, not a file it names (nor a temporary file of one), not a folder on
// the way to one. Empty when all is ours, the folder is empty or missing.
std::string trickplay_stranger(const std::string& folder);

// Writes our list of `names` into `folder`, whole or not at all. Throws
// platform::Error.
void write_trickplay_list(const std::string& folder, const std::vector<std::string>& names);

// Removes the files of `names` (relative to `folder`) and then each of their
// folders below `folder` that is left empty.
void remove_trickplay_files(const std::string& folder, const std::vector<std::string>& names);
