// A GIF89a stream written record by record through giflib.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct GifFileType;

namespace loopforge {

// Interval in milliseconds to the Delay Time in hundredths: the quotient by 10
// truncated toward zero, then taken modulo 65536.
std::uint16_t gif_delay(int interval_ms);

struct Rgb {
    std::uint8_t r, g, b;
};

class GifWriter {
  public:
    // Takes over `fd`; `name` is the file that failures name.
    GifWriter(int fd, std::string name);
    ~GifWriter();
    GifWriter(const GifWriter&) = delete;
    GifWriter& operator=(const GifWriter&) = delete;

    // Logical screen, with no global colour table.
    void put_screen(int width, int height);
    // NETSCAPE2.0 application extension with loop count 0: repeat forever.
    void put_loop_forever();
    // Graphic Control Extension; `transparent` < 0 for none. Frames are left in
    // place, so that transparent pixels show the frame before.
    void put_control(std::uint16_t delay, int transparent);
    // An image at (0, 0) with its own colour table (1 to 256 entries) and one
    // palette index per pixel, rows back to back.
    void put_image(int width, int height, const std::vector<Rgb>& palette,
                   const std::uint8_t* indices);
    // Writes the trailer and closes the file; throws Failure on any error.
    void close();

  private:
    void check(int result);

    GifFileType* gif_ = nullptr;
    std::string name_;
};

}  // namespace loopforge
