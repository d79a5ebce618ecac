#include "palsheet.h"

#include <cerrno>
#include <iterator>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli.h"
#include "native_path.h"
#include "output_file.h"
#include "palette_input.h"
#include "states.h"
#include "tavcommn.h"

namespace {

struct Rgb {
    unsigned char red, green, blue;
};

// None of these is a level of any table, so a swatch never looks like them.
constexpr Rgb BACKGROUND{48, 48, 48};
constexpr Rgb GRID{96, 96, 96};
constexpr Rgb TEXT{224, 224, 224};
constexpr Rgb INK_DARK{0, 0, 0};
constexpr Rgb INK_LIGHT{255, 255, 255};

// A 3 x 5 font of the hexadecimal digits: five rows of three dots, the
// leftmost dot in the highest bit.
constexpr unsigned char FONT[16][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7},
    {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}, {2, 5, 7, 5, 5}, {6, 5, 6, 5, 6},
    {3, 4, 4, 4, 3}, {6, 5, 5, 5, 6}, {7, 4, 7, 4, 7}, {7, 4, 7, 4, 4},
};
constexpr int GLYPH_WIDTH = 3;
constexpr int GLYPH_HEIGHT = 5;

int text_width(std::size_t chars, int scale)
{
    return static_cast<int>(chars) * (GLYPH_WIDTH + 1) * scale - scale;
}

class Canvas {
public:
    Canvas(int width, int height)
        : width_(width), height_(height),
          pixels_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3)
    {
    }

    void fill(int x, int y, int w, int h, Rgb colour)
    {
        for (int row = y; row < y + h; ++row) {
            for (int col = x; col < x + w; ++col)
                put(col, row, colour);
        }
    }

    // Hexadecimal digits only, one glyph per character.
    void text(int x, int y, const char *digits, int scale, Rgb colour)
    {
        for (; *digits != '\0'; ++digits, x += (GLYPH_WIDTH + 1) * scale) {
            const char d = *digits;
            const int glyph = d >= '0' && d <= '9' ? d - '0' : d - 'A' + 10;
            for (int row = 0; row < GLYPH_HEIGHT; ++row) {
                for (int col = 0; col < GLYPH_WIDTH; ++col) {
                    if ((FONT[glyph][row] >> (GLYPH_WIDTH - 1 - col)) & 1)
                        fill(x + col * scale, y + row * scale, scale, scale, colour);
                }
            }
        }
    }

    std::vector<unsigned char> take() { return std::move(pixels_); }

private:
    void put(int x, int y, Rgb colour)
    {
        if (x < 0 || y < 0 || x >= width_ || y >= height_)
            return;
        unsigned char *p = &pixels_[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                                     static_cast<std::size_t>(x)) * 3];
        p[0] = colour.blue;
        p[1] = colour.green;
        p[2] = colour.red;
    }

    int width_, height_;
    std::vector<unsigned char> pixels_;
};

Rgb screen_colour(MdColour c, MdLevels levels, MdMode mode)
{
    return Rgb{md_level(levels, mode, c.red), md_level(levels, mode, c.green), md_level(levels, mode, c.blue)};
}

// Black on light colours, white on dark ones.
Rgb ink_on(Rgb swatch)
{
    const unsigned luma = 299U * swatch.red + 587U * swatch.green + 114U * swatch.blue;
    return luma >= 128U * 1000U ? INK_DARK : INK_LIGHT;
}

} // namespace

SheetLayout sheet_layout(const SheetOptions &options, std::size_t palettes)
{
    SheetLayout l{};
    l.swatch = options.swatch;
    l.text_scale = options.swatch / 8 > 1 ? options.swatch / 8 : 1;
    l.value_scale = options.swatch / 12 > 1 ? options.swatch / 12 : 1;
    // Room for three digits ("127") and a dot of margin on each side.
    l.label_width = text_width(3, l.text_scale) + 2 * l.text_scale;
    l.header_height = GLYPH_HEIGHT * l.text_scale + 2 * l.text_scale;
    l.x0 = l.label_width + 1;
    l.y0 = l.header_height + 1;
    l.rows = static_cast<int>(palettes) * (options.shadow_highlight ? 3 : 1);
    l.pitch = l.swatch + 1;
    // A label a row must keep a line of background from the next one,
    // even where the swatch is smaller than the digits.
    const int label_pitch = GLYPH_HEIGHT * l.text_scale + 2;
    l.row_pitch = options.shadow_highlight || l.pitch >= label_pitch ? l.pitch : label_pitch;
    l.width = l.x0 + MD_PALETTE_COLOURS * l.pitch;
    l.height = l.y0 + l.rows * l.row_pitch;
    return l;
}

std::vector<unsigned char> draw_sheet(const MdPalettes &palettes, const SheetOptions &options,
                                      const SheetLayout &l)
{
    Canvas canvas(l.width, l.height);
    const int pitch = l.pitch;
    canvas.fill(0, 0, l.width, l.height, BACKGROUND);
    canvas.fill(l.x0 - 1, l.y0 - 1, l.width - l.x0 + 1, l.height - l.y0 + 1, GRID);

    char digit[2] = {0, 0};
    for (int c = 0; c < MD_PALETTE_COLOURS; ++c) {
        digit[0] = "0123456789ABCDEF"[c];
        canvas.text(l.x0 + c * pitch + (l.swatch - GLYPH_WIDTH * l.text_scale) / 2, l.text_scale, digit,
                    l.text_scale, TEXT);
    }

    const MdMode modes[3] = {MdMode::Normal, MdMode::Shadow, MdMode::Highlight};
    const int modes_a_palette = options.shadow_highlight ? 3 : 1;
    const std::size_t count = md_palette_count(palettes);
    for (std::size_t p = 0; p < count; ++p) {
        const int first_row = static_cast<int>(p) * modes_a_palette;
        char label[8];
        std::snprintf(label, sizeof label, "%02u", static_cast<unsigned>(p));
        canvas.text((l.label_width - text_width(std::strlen(label), l.text_scale)) / 2,
                    l.y0 + first_row * l.row_pitch + (l.swatch - GLYPH_HEIGHT * l.text_scale) / 2, label, l.text_scale,
                    TEXT);

        for (int m = 0; m < modes_a_palette; ++m) {
            const int y = l.y0 + (first_row + m) * l.row_pitch;
            for (int c = 0; c < MD_PALETTE_COLOURS; ++c) {
                const std::size_t word = p * MD_PALETTE_COLOURS + static_cast<std::size_t>(c);
                const int x = l.x0 + c * pitch;
                if (word >= palettes.words) {
                    // Past the end of the input: background, so the cut shows.
                    canvas.fill(x, y, l.swatch, l.swatch, BACKGROUND);
                    continue;
                }
                const Rgb colour = screen_colour(palettes.colours[word], options.levels, modes[m]);
                canvas.fill(x, y, l.swatch, l.swatch, colour);
                if (options.values) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "%03X", static_cast<unsigned>(md_word(palettes.colours[word])));
                    canvas.text(x + (l.swatch - text_width(3, l.value_scale)) / 2,
                                y + (l.swatch - GLYPH_HEIGHT * l.value_scale) / 2, hex, l.value_scale,
                                ink_on(colour));
                }
            }
        }
    }
    return canvas.take();
}

namespace {

std::vector<CliOption> sheet_options(SheetOptions &options, MdInputOptions &md)
{
    std::vector<CliOption> rows = {
        {"shadow-highlight", nullptr, "three rows a palette: normal, shadow, highlight",
         [&options](const char *, std::string &) {
             options.shadow_highlight = true;
             return true;
         }},
        {"swatch", "N", "swatch size in pixels, 4 to 64 (default 16)",
         [&options](const char *value, std::string &problem) {
             std::uint64_t number = 0;
             if (cli_parse_number(value, 64, number) && number >= 4) {
                 options.swatch = static_cast<int>(number);
                 return true;
             }
             problem = std::string("invalid --swatch '") + value + "': from 4 to 64";
             return false;
         }},
        {"values", nullptr, "each colour word on its swatch, as EEE (swatch 12 up)",
         [&options](const char *, std::string &) {
             options.values = true;
             return true;
         }},
    };
    std::vector<CliOption> shared = cli_md_input_options(md);
    rows.insert(rows.end(), std::make_move_iterator(shared.begin()), std::make_move_iterator(shared.end()));
    return rows;
}

} // namespace

int palsheet_main(int argc, char **argv)
{
    const CliProgram program{"palsheet", "[OPTIONS] INPUT [SHEET]",
                             "Draws the Mega Drive palettes of INPUT as a 24-bit BMP picture of swatches,\n"
                             "one row a palette, into SHEET (default megpal.bmp).\n"
                             "- is standard input or output.\n" +
                                 state_kinds_help()};
    SheetOptions options;
    MdInputOptions md;
    const std::vector<CliOption> rows = sheet_options(options, md);
    std::vector<std::string> operands;
    const int done = cli_parse(program, rows, argc, argv, operands);
    if (done >= 0)
        return done;
    options.levels = md.levels;
    if (options.values && options.swatch < 12)
        return cli_usage_error(program, "--values needs a swatch of at least 12");
    if (operands.empty())
        return cli_usage_error(program, "no INPUT given");
    if (operands.size() > 2)
        return cli_usage_error(program, "too many arguments: '" + operands[2] + "'");
    const std::string &name = operands[0];
    const std::string sheet = operands.size() > 1 ? operands[1] : "megpal.bmp";

    const InputFile input(name);
    std::FILE *fp = input.fp();
    if (fp == nullptr)
        return cli_failure(program, "cannot open " + name + ": " + std::strerror(errno));
    char peeked[64];
    const std::string head(peeked, std::fread(peeked, 1, sizeof peeked, fp));
    static MdPalettes palettes;
    std::string problem;
    const MdRead read = std::ferror(fp) ? MdRead::Failed
                                        : md_input_read(fp, head, md.input,
                                                        MdSource{name.c_str(), md.state, md.ram, md.layout_given},
                                                        palettes, problem);
    if (std::ferror(fp) && problem.empty())
        problem = "cannot read " + name + ": " + std::strerror(errno);
    if (read == MdRead::Usage)
        return cli_usage_error(program, problem);
    if (read == MdRead::Failed)
        return cli_failure(program, problem);
    if (palettes.words == 0) {
        return cli_failure(program, "no colour word at offset " +
                                        std::to_string(static_cast<unsigned long long>(md.input.offset)) + " of " +
                                        name);
    }

    const SheetLayout layout = sheet_layout(options, md_palette_count(palettes));
    const std::vector<unsigned char> pixels = draw_sheet(palettes, options, layout);
    std::string reason;
    const bool stored = output_write(
        sheet,
        [&](std::FILE *out) { return write_bmp_24b_file(out, layout.width, layout.height, pixels.data()) == 0; },
        reason);
    if (!stored)
        return cli_failure(program, "cannot write " + sheet + ": " + reason);
    return 0;
}
