// The layout info file: KEY=value lines, CR LF between them, none after the last.
#include <cstdio>
#include <memory>
#include <string>

#include "engine/mosa_data.h"

// The text is built in full before the file is opened. Opening empties an existing file, so a
// failed write does not leave the old contents behind.
bool MosaData::SaveInfo(std::string filename) const {
    std::string text;
    char buf[128];
    auto add = [&](const char* fmt, auto value) {
        std::snprintf(buf, sizeof buf, fmt, value);
        text += buf;
    };
    add("COLS=%d\r\n", cols);
    add("ROWS=%d\r\n", rows);
    add("BLOCKS=%d\r\n", blocks);
    add("WIDTH=%d\r\n", width);
    add("HEIGHT=%d\r\n", height);
    add("DX=%d\r\n", cell_width);
    add("DY=%d\r\n", cell_height);
    add("BEGIN=%d\r\n", begin_frame);
    add("END=%d\r\n", end_frame);
    add("FPS=%f\r\n", fps);
    add("LEFT=%d", cell_x[0]);
    for (int c = 1; c < cols && c < kMaxCells; ++c) add(",%d", cell_x[c]);
    add("\r\nTOP=%d", cell_y[0]);
    // A row's top is taken from its first cell: with 4 columns and 3 rows, k is 4, then 8.
    for (int k = cols; k < cols * rows && k < kMaxCells && cols > 0; k += cols)
        add(",%d", cell_y[k]);

    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(filename.c_str(), "wb"), &std::fclose);
    if (!f) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f.get()) == text.size();
    // Closing flushes buffered bytes and can fail too, so its result counts. release() keeps the
    // pointer from closing the file twice.
    return std::fclose(f.release()) == 0 && ok;
}
