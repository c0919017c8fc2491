// Keeps the progress line at one place of a terminal: the position is saved
// once and every progress line is printed from there. On a file or pipe the
// lines simply follow the output.
#pragma once

#include <cstdio>

namespace tweenix {

class ConsoleCursor {
  public:
    explicit ConsoleCursor(std::FILE* out);  // a terminal when `out` is one
    ConsoleCursor(std::FILE* out, bool terminal);

    void Save();
    // Back to the saved position, with everything below it cleared.
    void Restore();

  private:
    std::FILE* out_;
    bool terminal_;
};

}  // namespace tweenix
