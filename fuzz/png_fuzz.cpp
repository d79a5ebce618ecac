// The PNG reader on any bytes: it refuses with a message or gives a picture
// whose pixels match its size and whose indices stand in its palette, never
// past the pixel cap; a picture read is written and read back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "png_crcs.h"
#include "png_file.h"

namespace {

void check(bool ok, const char *what) { fuzz_check(ok, "the PNG reader", what); }

int read_one(const std::uint8_t *data, std::size_t size)
{
    PngImage image;
    std::string problem;
    if (!png_decode(data, size, image, problem)) {
        check(!problem.empty(), "a refusal without a message");
        return 0;
    }
    check(problem.empty(), "a message on success");
    check(image.width > 0 && image.height > 0, "a picture without a size");
    const std::size_t pixels = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
    check(pixels * 4 <= PNG_MAX_PIXEL_BYTES, "a picture past the cap");
    check(image.pixels.size() == pixels * (image.indexed ? 1 : 3), "pixels that do not match the size");
    if (image.indexed) {
        check(!image.palette.empty() && image.palette.size() <= 256, "a palette of no or too many entries");
        for (const unsigned char index : image.pixels)
            check(index < image.palette.size(), "an index past the palette");
    }
    if (pixels > 4096)
        return 0;
    std::string bytes;
    check(png_encode(image, bytes, problem), "a picture read cannot be written");
    PngImage again;
    check(png_decode(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), again, problem),
          "a picture written cannot be read");
    check(again.width == image.width && again.height == image.height && again.indexed == image.indexed &&
              again.pixels == image.pixels,
          "a picture written and read back is another");
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    read_one(data, size);
    const std::string fixed = with_right_crcs(data, size);
    return read_one(reinterpret_cast<const std::uint8_t *>(fixed.data()), fixed.size());
}
