// A file written whole or not at all: into a hidden temporary file beside it,
// renamed into place once complete.
#pragma once

#include <string>

// Writes `content` as the file `path`. A symbolic link at `path` keeps
// pointing where it did: the file it points to is replaced. False when the
// file could not be written; then nothing is left behind and an old file of
// that name is untouched.
bool write_whole_file(const std::string& path, const std::string& content);
