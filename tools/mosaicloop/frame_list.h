// The frame list handed to loopforge: UTF-8 text that starts with the
// byte-order mark, one picture name a line, every line ended by CR LF.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "platform/result.h"

// False for a name that a line of the list cannot carry (one with CR or LF).
bool can_list(const std::string& name);

class FrameList {
  public:
    // Creates the file anew (see platform::create_new_file) and writes the
    // byte-order mark.
    platform::Result<void> create(const std::string& path);
    // Writes `name` byte for byte as one line.
    bool add(const std::string& name);
    // Closes the file; false when any write since create() failed.
    bool close();

  private:
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Closer> file_;
    bool ok_ = false;
};
