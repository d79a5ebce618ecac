// The size limits of the programs' inputs: each taken at its bound and
// refused one step past it, with its message, from a file and, where a
// program reads a stream without knowing its size, from a pipe.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>
#include <zlib.h>

#include "png_file.h"
#include "test_support.h"

namespace {

Bytes bytes_of(const std::string &text) { return Bytes(text.begin(), text.end()); }

// A GIMP palette of one colour, its comment lines filling `size` bytes.
Bytes gpl_of_size(std::size_t size)
{
    std::string text = "GIMP Palette\n1 2 3\n";
    text.resize(size, '#');
    return bytes_of(text);
}

// A GST state, its palettes at 0x112 and zeros to `size` bytes.
Bytes gst_of_size(std::size_t size)
{
    Bytes state(size, 0);
    const std::string magic = "GST\x40\xE0";
    std::copy(magic.begin(), magic.end(), state.begin());
    return state;
}

Bytes words_of_size(std::size_t size) { return Bytes(size, 0x0E); }

Bytes png_bytes(const PngImage &image)
{
    std::string bytes, problem;
    EXPECT_TRUE(png_encode(image, bytes, problem)) << problem;
    return bytes_of(bytes);
}

// An 8 x 8 picture, then zeros after its end to `size` bytes: a PNG's
// reader stops at IEND.
Bytes png_of_size(std::size_t size)
{
    PngImage image;
    image.width = 8;
    image.height = 8;
    image.pixels.assign(8 * 8 * 3, 0);
    Bytes bytes = png_bytes(image);
    bytes.resize(size, 0);
    return bytes;
}

void put_be32(Bytes &out, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(v >> shift));
}

void put_chunk(Bytes &out, const char *type, const Bytes &data)
{
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put_be32(out, static_cast<std::uint32_t>(crc32(0L, body.data(), static_cast<uInt>(body.size()))));
}

// A black picture of one bit of grey a pixel: small however many pixels it has.
Bytes black_png(std::uint32_t width, std::uint32_t height)
{
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    put_be32(header, width);
    put_be32(header, height);
    header.insert(header.end(), {1, 0, 0, 0, 0});
    put_chunk(out, "IHDR", header);
    const std::size_t raw_size = (1 + (std::size_t{width} + 7) / 8) * height;  // a filter byte, then the row
    const Bytes raw(raw_size, 0);
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes packed(size);
    compress(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
    packed.resize(size);
    put_chunk(out, "IDAT", packed);
    put_chunk(out, "IEND", {});
    return out;
}

// A picture of `count` different colours, one a pixel.
Bytes png_of_colours(std::size_t count)
{
    PngImage image;
    image.width = static_cast<int>(count);
    image.height = 1;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t c = i * 2039;  // spread over the cube
        image.pixels.push_back(static_cast<unsigned char>(c >> 16));
        image.pixels.push_back(static_cast<unsigned char>(c >> 8));
        image.pixels.push_back(static_cast<unsigned char>(c));
    }
    return png_bytes(image);
}

// A JASC palette that gives its colour count and holds that many colours.
Bytes jasc_of_colours(std::size_t count)
{
    std::string text = "JASC-PAL\n0100\n" + std::to_string(count) + "\n";
    text.reserve(text.size() + 6 * count);
    for (std::size_t i = 0; i < count; ++i)
        text += "0 0 0\n";
    return bytes_of(text);
}

// A ROM of zeros of `size` bytes.
Bytes rom_of_size(std::size_t size) { return Bytes(size, 0); }

bool exists(const std::string &path)
{
    std::FILE *fp = std::fopen(path.c_str(), "rb");
    if (fp != nullptr)
        std::fclose(fp);
    return fp != nullptr;
}

std::string hex(std::size_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%zX", value);
    return text;
}

const std::string PALCONV = PALCONV_BINARY;
const std::string PALFIT = PALFIT_BINARY;
const std::string PALPATCH = PALPATCH_BINARY;

const std::size_t MIB = std::size_t{1} << 20;

// A palette of 16 colours that each become 0EEE: every byte of their words differs from a ROM of zeros.
const char *const WHITE_16 = "GIMP Palette\n"
                             "255 255 255\n255 255 255\n255 255 255\n255 255 255\n255 255 255\n255 255 255\n"
                             "255 255 255\n255 255 255\n255 255 255\n255 255 255\n255 255 255\n255 255 255\n"
                             "255 255 255\n255 255 255\n255 255 255\n255 255 255\n";

struct LimitCase {
    const char *name;
    std::string program;
    const char *file;  // the input's name, when it is a file
    // The arguments for an input of `size` (IN stands for its name).
    std::function<std::vector<std::string>(std::size_t size)> args;
    std::function<Bytes(std::size_t size)> input;
    std::size_t bound;
    std::size_t step;          // one step past the bound: bound + step
    bool piped;                // the input comes through a pipe, named "-"
    int status;                // past the bound
    std::string refused;       // the message past the bound, IN for the input's name
};

// What each case writes: the last argument that is no patch.
std::string output_of(const std::vector<std::string> &args)
{
    for (auto arg = args.rbegin(); arg != args.rend(); ++arg) {
        if (arg->find('=') == std::string::npos)
            return *arg;
    }
    return "";
}

void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }

std::function<std::vector<std::string>(std::size_t)> fixed(std::vector<std::string> args)
{
    return [args](std::size_t) { return args; };
}

std::string replaced(std::string text, const std::string &name)
{
    for (std::size_t at = text.find("IN"); at != std::string::npos; at = text.find("IN", at + name.size()))
        text.replace(at, 2, name);
    return text;
}

class SizeLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(SizeLimits, TakeTheBoundAndRefuseOnePast)
{
    const LimitCase c = GetParam();
    for (const std::size_t size : {c.bound, c.bound + c.step}) {
        ScratchDir dir;
        const bool past = size > c.bound;
        const Bytes input = c.input(size);
        const std::string name = c.piped ? "-" : c.file;
        std::vector<std::string> args = c.args(size);
        for (std::string &arg : args)
            arg = replaced(arg, name);
        RunResult run;
        write_bytes(dir.file("white.gpl"), bytes_of(WHITE_16));
        if (c.piped) {
            run = run_program_piped(c.program, args, dir.path(), input);
        } else {
            write_bytes(dir.file(name), input);
            run = run_program(c.program, args, dir.path());
        }
        if (past) {
            EXPECT_EQ(run.status, c.status) << size << " bytes";
            EXPECT_EQ(run.err, replaced(c.refused, name)) << size;
            EXPECT_FALSE(exists(dir.file(output_of(args)))) << "an output was written past the bound";
        } else {
            EXPECT_EQ(run.status, 0) << size << ": " << run.err.substr(0, 400);
            EXPECT_TRUE(exists(dir.file(output_of(args)))) << "nothing written at the bound";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, SizeLimits,
    ::testing::Values(
        LimitCase{"palette_file", PALCONV, "in.gpl", fixed({"IN", "out.hex"}), gpl_of_size, 16 * MIB, 1, false, 1,
                  "palconv: IN: larger than 16777216 bytes; not a palette\n"},
        LimitCase{"palette_file_piped", PALCONV, "-", fixed({"IN", "out.hex"}), gpl_of_size, 16 * MIB, 1, true, 1,
                  "palconv: IN: larger than 16777216 bytes; not a palette\n"},
        LimitCase{"save_state", PALCONV, "in.gs0", fixed({"IN", "out.hex"}), gst_of_size, 64 * MIB, 1, false, 1,
                  "palconv: IN: larger than the 67108864 bytes a save state may have\n"},
        LimitCase{"save_state_piped", PALCONV, "-", fixed({"--state", "IN", "out.hex"}), gst_of_size, 64 * MIB, 1, true, 1,
                  "palconv: IN: larger than the 67108864 bytes a save state may have\n"},
        // A word's two bytes are the step: a last odd byte is no word.
        LimitCase{"colour_words", PALCONV, "in.bin", fixed({"--from=md", "IN", "out.md"}), words_of_size, 16 * MIB, 2, false, 1,
                  "palconv: IN: more than 16777216 bytes of colour words from offset 0; take fewer palettes with "
                  "--count\n"},
        LimitCase{"colour_words_piped", PALCONV, "-", fixed({"--from=md", "IN", "out.md"}), words_of_size, 16 * MIB, 2, true,
                  1,
                  "palconv: IN: more than 16777216 bytes of colour words from offset 0; take fewer palettes with "
                  "--count\n"},
        LimitCase{"picture_file", PALFIT, "in.png", fixed({"IN", "out.png"}), png_of_size, 64 * MIB, 1, false, 1,
                  "palfit: IN: larger than 67108864 bytes; not a picture\n"},
        LimitCase{"picture_file_piped", PALFIT, "-", fixed({"IN", "out.png"}), png_of_size, 64 * MIB, 1, true, 1,
                  "palfit: IN: larger than 67108864 bytes; not a picture\n"},
        // Four bytes a pixel decoded, at most 64 MiB: 4096 x 4096, or a row of 16777216.
        LimitCase{"pixels_of_a_picture", PALCONV, "in.png", fixed({"IN", "out.hex"}),
                  [](std::size_t n) { return black_png(static_cast<std::uint32_t>(n), 1); }, 16 * MIB, 1, false, 1,
                  "palconv: IN: a picture of 16777217 x 1 pixels is past the 64 MiB that are read\n"},
        LimitCase{"rows_of_a_picture", PALCONV, "in.png", fixed({"IN", "out.hex"}),
                  [](std::size_t n) { return black_png(4096, static_cast<std::uint32_t>(n)); }, 4096, 1, false, 1,
                  "palconv: IN: a picture of 4096 x 4097 pixels is past the 64 MiB that are read\n"},
        LimitCase{"colours_of_a_picture", PALCONV, "in.png", fixed({"IN", "out.hex"}), png_of_colours, 2048, 1, false, 1,
                  "palconv: IN: more than 2048 different colours; not a palette (an indexed PNG gives its palette)\n"},
        LimitCase{"colours_of_a_jasc_palette", PALCONV, "in.pal", fixed({"IN", "out.hex"}), jasc_of_colours, MIB, 1, false, 1,
                  "palconv: IN:3: a colour count of 1048577, over the limit of 1048576\n"},
        LimitCase{"count_of_palettes", PALCONV, "in.bin",
                  [](std::size_t n) { return std::vector<std::string>{"--count=" + std::to_string(n), "IN", "out.md"}; },
                  [](std::size_t) { return words_of_size(64); }, 524288, 1, false, 2,
                  "palconv: invalid --count '524289': from 1 to 524288\nTry 'palconv --help'.\n"},
        // The palette patched into a ROM's last 32 bytes: the IPS record ends with the ROM.
        LimitCase{"reach_of_an_ips_patch", PALPATCH, "rom.bin",
                  [](std::size_t n) {
                      return std::vector<std::string>{"IN", "out.ips", hex(n - 32) + "=white.gpl"};
                  },
                  rom_of_size, 16 * MIB, 2, false, 1,
                  "palpatch: out.ips: an IPS patch reaches 16 MiB at most, and a change stands at 0xFFFFE2\n"}),
    [](const ::testing::TestParamInfo<LimitCase> &info) { return std::string(info.param.name); });

// A ROM past 512 MiB is refused by its size before it is read; a sparse
// file takes no disk. The bound itself is not run: reading 512 MiB takes
// gigabytes and seconds.
TEST(RomLimits, PalpatchRefusesARomPast512MiBUnread)
{
    ScratchDir dir;
    write_bytes(dir.file("white.gpl"), bytes_of(WHITE_16));
    write_bytes(dir.file("big.bin"), {});
    ASSERT_EQ(truncate(dir.file("big.bin").c_str(), (512LL << 20) + 1), 0);
    const RunResult run = run_program(PALPATCH, {"big.bin", "out.ips", "0x1000=white.gpl"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "palpatch: big.bin: larger than the 536870912 bytes a ROM may have here\n");
    EXPECT_FALSE(exists(dir.file("out.ips")));
}

} // namespace
