// PNG end to end: what palconv and palsheet write, read back by Pillow
// (Debian's python3-pil), and what Pillow writes, read by palconv.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

std::string palconv_binary() { return PALCONV_BINARY; }
std::string palsheet_binary() { return PALSHEET_BINARY; }
const std::string kPython = "/usr/bin/python3";

class PngThroughPillow : public ::testing::Test {
protected:
    void SetUp() override
    {
        const bool usable = access(kPython.c_str(), X_OK) == 0 &&
                            run_program(kPython, {"-c", "import PIL.Image"}, "/").status == 0;
        REQUIRE_HELPER(usable, "Pillow (Debian's python3-pil)");
    }

    // Pillow's view of an indexed PNG: "MODE W H", the palette's entries in
    // use as numbers, then the index of every pixel.
    std::vector<int> pillow_numbers(const std::string &script, const std::string &path, std::string &mode)
    {
        const RunResult run = run_program(kPython, {"-c", script, path}, dir.path());
        EXPECT_EQ(run.status, 0) << run.err;
        std::istringstream in(run.out);
        in >> mode;
        std::vector<int> numbers;
        for (int n; in >> n;)
            numbers.push_back(n);
        return numbers;
    }

    ScratchDir dir;
};

// Every colour word, once; the components are what a PNG keeps.
Bytes every_word()
{
    Bytes words;
    for (unsigned c = 0; c < 512; ++c) {
        const unsigned word = (c & 7U) << 1 | ((c >> 3) & 7U) << 5 | ((c >> 6) & 7U) << 9;
        words.push_back(static_cast<unsigned char>(word >> 8));
        words.push_back(static_cast<unsigned char>(word & 0xFF));
    }
    return words;
}

// All 512 colours in two PNG files of 256: Pillow sees an indexed picture
// of 8 x 8 swatches whose palette holds the console levels in order, and
// palconv reads both back to every word.
TEST_F(PngThroughPillow, EveryColourGoesThereAndBack)
{
    const Bytes words = every_word();
    write_bytes(dir.file("all.bin"), words);
    const RunResult too_many = run_program(palconv_binary(), {"all.bin", "all.png"}, dir.path());
    EXPECT_EQ(too_many.status, 1);
    EXPECT_EQ(too_many.err, "palconv: all.png: 512 colours asked, and png holds 256; take fewer with --palettes, or one "
                            "file a palette with --split\n");
    const unsigned char console[8] = {0, 52, 87, 116, 144, 172, 206, 255};
    Bytes back;
    for (const char *half : {"0-15", "16-31"}) {
        const std::string name = std::string("half") + half + ".png";
        ASSERT_EQ(run_program(palconv_binary(), {std::string("--palettes=") + half, "all.bin", name}, dir.path()).status, 0);
        std::string mode;
        const std::vector<int> numbers = pillow_numbers(
            "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
            "print(im.mode, im.size[0], im.size[1])\n"
            "print(*im.getpalette()[:768])\nprint(*im.getdata())",
            dir.file(name), mode);
        EXPECT_EQ(mode, "P");
        ASSERT_EQ(numbers.size(), 2 + 768 + 128 * 128U);
        EXPECT_EQ(numbers[0], 128);
        EXPECT_EQ(numbers[1], 128);
        const std::size_t first = half[0] == '0' ? 0 : 256;
        for (std::size_t i = 0; i < 256; ++i) {
            const unsigned c = static_cast<unsigned>(first + i);
            EXPECT_EQ(numbers[2 + 3 * i], console[c & 7]) << i;
            EXPECT_EQ(numbers[2 + 3 * i + 1], console[(c >> 3) & 7]) << i;
            EXPECT_EQ(numbers[2 + 3 * i + 2], console[(c >> 6) & 7]) << i;
        }
        for (std::size_t y = 0; y < 128; ++y) {
            for (std::size_t x = 0; x < 128; ++x)
                ASSERT_EQ(numbers[2 + 768 + y * 128 + x], static_cast<int>(y / 8 * 16 + x / 8)) << x << "," << y;
        }
        ASSERT_EQ(run_program(palconv_binary(), {name, "back.bin"}, dir.path()).status, 0);
        const Bytes part = read_bytes(dir.file("back.bin"));
        back.insert(back.end(), part.begin(), part.end());
    }
    EXPECT_EQ(back, words);
}

// A strip of swatches that Pillow draws and scales, RGB and RGBA, gives its
// colours in order; Pillow's indexed PNG its palette.
TEST_F(PngThroughPillow, PicturesPillowWritesAreRead)
{
    const RunResult made = run_program(
        kPython,
        {"-c",
         "from PIL import Image\n"
         "colours = [(0, 0, 0), (255, 255, 255), (144, 0, 52), (0, 206, 87)]\n"
         "strip = Image.new('RGB', (4, 1))\nstrip.putdata(colours)\n"
         "strip.resize((40, 7), Image.NEAREST).save('strip.png')\n"
         "strip.convert('RGBA').resize((12, 3), Image.NEAREST).save('rgba.png')\n"
         "strip.convert('P', palette=Image.ADAPTIVE, colors=4).save('indexed.png')\n"
         "Image.new('I;16', (2, 2), 65535).save('grey16.png')\n"},
        dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    const Bytes strip = {0x00, 0x00, 0x0E, 0xEE, 0x02, 0x08, 0x04, 0xC0};
    for (const char *name : {"strip.png", "rgba.png"}) {
        const RunResult run = run_program(palconv_binary(), {name, "out.bin"}, dir.path());
        ASSERT_EQ(run.status, 0) << name << ": " << run.err;
        EXPECT_EQ(read_bytes(dir.file("out.bin")), strip) << name;
    }
    ASSERT_EQ(run_program(palconv_binary(), {"indexed.png", "indexed.hex"}, dir.path()).status, 0);
    const Bytes hex = read_bytes(dir.file("indexed.hex"));
    const std::string text(hex.begin(), hex.end());
    for (const char *colour : {"000000\n", "ffffff\n", "900034\n", "00ce57\n"})
        EXPECT_NE(text.find(colour), std::string::npos) << colour << " in " << text;
    ASSERT_EQ(run_program(palconv_binary(), {"grey16.png", "grey.bin"}, dir.path()).status, 0);
    EXPECT_EQ(read_bytes(dir.file("grey.bin")), (Bytes{0x0E, 0xEE}));
}

// palsheet's PNG, as Pillow reads it, is the BMP of the same picture.
TEST_F(PngThroughPillow, SheetIsRgbAndTheBmpsPicture)
{
    write_bytes(dir.file("in.bin"), pattern_bytes(75));
    ASSERT_EQ(run_program(palsheet_binary(), {"--shadow-highlight", "in.bin", "s.png"}, dir.path()).status, 0);
    ASSERT_EQ(run_program(palsheet_binary(), {"--shadow-highlight", "in.bin", "s.bmp"}, dir.path()).status, 0);
    const RunResult same = run_program(
        kPython,
        {"-c",
         "import sys\nfrom PIL import Image\na = Image.open('s.png')\nb = Image.open('s.bmp').convert('RGB')\n"
         "print(a.mode, a.size == b.size, list(a.getdata()) == list(b.getdata()))"},
        dir.path());
    ASSERT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, "RGB True True\n");
}

} // namespace
