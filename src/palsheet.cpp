#include "palsheet.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "cli.h"
#include "output_file.h"
#include "palette_input.h"
#include "png_file.h"
#include "rom_image.h"
#include "states.h"
#include "tavcommn.h"

// No component of any of these is a level of any table, so neither the
// background nor the grid nor the text ever looks like a swatch.
const SheetColour SHEET_BACKGROUND{40, 44, 58};
const SheetColour SHEET_GRID{86, 92, 110};
const SheetColour SHEET_TEXT{242, 240, 232};
const SheetColour SHEET_HATCH{120, 124, 140};

namespace {

// A sheet is drawn whole in memory: a whole ROM's worth of palettes would take gigabytes.
constexpr std::uint64_t SHEET_MAX_PIXELS = 1U << 26;

constexpr SheetColour INK_DARK{0, 0, 0};
constexpr SheetColour INK_LIGHT{255, 255, 255};

// A 5 x 7 font of printable ASCII: seven rows of five dots, '#' for ink.
// Any other byte is drawn as '?'.
struct Glyph {
    char c;
    const char *dots;
};
constexpr Glyph FONT[] = {
    {' ', "..................................."},
    {'!', "..#....#....#....#....#.........#.."},
    {'"', ".#.#..#.#..#.#....................."},
    {'#', ".#.#..#.#.#####.#.#.#####.#.#..#.#."},
    {'$', "..#...#####.#...###...#.#####...#.."},
    {'%', "##...##..#...#...#...#...#..##...##"},
    {'&', ".##..#..#.#.#...#...#.#.##..#..##.#"},
    {'\'', "..#....#...#......................."},
    {'(', "...#...#...#....#....#.....#.....#."},
    {')', ".#.....#.....#....#....#...#...#..."},
    {'*', ".......#..#.#.#.###.#.#.#..#......."},
    {'+', ".......#....#..#####..#....#......."},
    {',', ".....................##....#...#..."},
    {'-', "...............#####..............."},
    {'.', "..........................##...##.."},
    {'/', ".........#...#...#...#...#........."},
    {'0', ".###.#...##..###.#.###..##...#.###."},
    {'1', "..#...##....#....#....#....#...###."},
    {'2', ".###.#...#....#...#...#...#...#####"},
    {'3', "#####...#...#.....#.....##...#.###."},
    {'4', "...#...##..#.#.#..#.#####...#....#."},
    {'5', "######....####.....#....##...#.###."},
    {'6', "..##..#...#....####.#...##...#.###."},
    {'7', "#####....#...#...#...#....#....#..."},
    {'8', ".###.#...##...#.###.#...##...#.###."},
    {'9', ".###.#...##...#.####....#...#..##.."},
    {':', "......##...##........##...##......."},
    {';', "......##...##........##....#...#..."},
    {'<', "...#...#...#...#.....#.....#.....#."},
    {'=', "..........#####.....#####.........."},
    {'>', ".#.....#.....#.....#...#...#...#..."},
    {'?', ".###.#...#....#...#...#.........#.."},
    {'@', ".###.#...#....#.##.##.#.##.#.#.###."},
    {'A', ".###.#...##...##...#######...##...#"},
    {'B', "####.#...##...#####.#...##...#####."},
    {'C', ".###.#...##....#....#....#...#.###."},
    {'D', "###..#..#.#...##...##...##..#.###.."},
    {'E', "######....#....####.#....#....#####"},
    {'F', "######....#....####.#....#....#...."},
    {'G', ".###.#...##....#.####...##...#.####"},
    {'H', "#...##...##...#######...##...##...#"},
    {'I', ".###...#....#....#....#....#...###."},
    {'J', "..###...#....#....#....#.#..#..##.."},
    {'K', "#...##..#.#.#..##...#.#..#..#.#...#"},
    {'L', "#....#....#....#....#....#....#####"},
    {'M', "#...###.###.#.##.#.##...##...##...#"},
    {'N', "#...##...###..##.#.##..###...##...#"},
    {'O', ".###.#...##...##...##...##...#.###."},
    {'P', "####.#...##...#####.#....#....#...."},
    {'Q', ".###.#...##...##...##.#.##..#..##.#"},
    {'R', "####.#...##...#####.#.#..#..#.#...#"},
    {'S', ".#####....#.....###.....#....#####."},
    {'T', "#####..#....#....#....#....#....#.."},
    {'U', "#...##...##...##...##...##...#.###."},
    {'V', "#...##...##...##...##...#.#.#...#.."},
    {'W', "#...##...##...##.#.##.#.##.#.#.#.#."},
    {'X', "#...##...#.#.#...#...#.#.#...##...#"},
    {'Y', "#...##...##...#.#.#...#....#....#.."},
    {'Z', "#####....#...#...#...#...#....#####"},
    {'[', ".###..#....#....#....#....#....###."},
    {'\\', ".....#.....#.....#.....#.....#....."},
    {']', ".###....#....#....#....#....#..###."},
    {'^', "..#...#.#.#...#...................."},
    {'_', "..............................#####"},
    {'`', ".#.....#.....#....................."},
    {'a', "...........###.....#.#####...#.####"},
    {'b', "#....#....#.##.##..##...##...#####."},
    {'c', "...........###.#....#....#...#.###."},
    {'d', "....#....#.##.##..###...##...#.####"},
    {'e', "...........###.#...#######.....###."},
    {'f', "..##..#..#.#...###...#....#....#..."},
    {'g', "......#####...##...#.####....#.###."},
    {'h', "#....#....#.##.##..##...##...##...#"},
    {'i', "..#........##....#....#....#...###."},
    {'j', "...#........##....#....#.#..#..##.."},
    {'k', "#....#....#..#.#.#..##...#.#..#..#."},
    {'l', ".##....#....#....#....#....#...###."},
    {'m', "..........##.#.#.#.##.#.##...##...#"},
    {'n', "..........#.##.##..##...##...##...#"},
    {'o', "...........###.#...##...##...#.###."},
    {'p', "..........####.#...#####.#....#...."},
    {'q', "...........##.##..##.####....#....#"},
    {'r', "..........#.##.##..##....#....#...."},
    {'s', "...........###.#.....###.....#####."},
    {'t', ".#....#...###...#....#....#..#..##."},
    {'u', "..........#...##...##...##..##.##.#"},
    {'v', "..........#...##...##...#.#.#...#.."},
    {'w', "..........#...##...##.#.##.#.#.#.#."},
    {'x', "..........#...#.#.#...#...#.#.#...#"},
    {'y', "..........#...##...#.####....#.###."},
    {'z', "..........#####...#...#...#...#####"},
    {'{', "...#...#....#...#.....#....#.....#."},
    {'|', "..#....#....#....#....#....#....#.."},
    {'}', ".#.....#....#.....#...#....#...#..."},
    {'~', "...........#...#.#.#...#..........."},
};
constexpr int GLYPH_WIDTH = 5;
constexpr int GLYPH_HEIGHT = 7;
constexpr int GLYPH_ADVANCE = GLYPH_WIDTH + 1;

constexpr bool font_in_order()
{
    for (std::size_t i = 0; i < sizeof FONT / sizeof FONT[0]; ++i) {
        if (FONT[i].c != static_cast<char>(' ' + i))
            return false;
    }
    return sizeof FONT / sizeof FONT[0] == 95;
}
static_assert(font_in_order(), "one glyph for each of ' ' to '~', in order");

const Glyph &glyph_of(char c)
{
    const unsigned code = static_cast<unsigned char>(c);
    return code >= 32 && code < 127 ? FONT[code - 32] : FONT['?' - 32];
}

// A UTF-8 continuation byte draws nothing: a character outside the font is
// one '?', however many bytes it takes.
bool draws_a_glyph(char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; }

std::size_t glyphs_in(const std::string &line)
{
    return static_cast<std::size_t>(std::count_if(line.begin(), line.end(), draws_a_glyph));
}

int text_width(std::size_t chars, int scale)
{
    return chars == 0 ? 0 : (static_cast<int>(chars) * GLYPH_ADVANCE - 1) * scale;
}

class Canvas {
public:
    Canvas(int width, int height)
        : width_(width), height_(height),
          pixels_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3)
    {
    }

    void fill(int x, int y, int w, int h, SheetColour colour)
    {
        for (int row = std::max(y, 0); row < std::min(y + h, height_); ++row) {
            for (int col = std::max(x, 0); col < std::min(x + w, width_); ++col)
                put(col, row, colour);
        }
    }

    // Diagonal stripes: a colour that is not there.
    void hatch(int x, int y, int w, int h, int stripe)
    {
        for (int row = y; row < y + h; ++row) {
            for (int col = x; col < x + w; ++col)
                put(col, row, (col + row) / stripe % 2 == 0 ? SHEET_HATCH : SHEET_BACKGROUND);
        }
    }

    void text(int x, int y, const std::string &line, int scale, SheetColour colour)
    {
        for (const char c : line) {
            if (!draws_a_glyph(c))
                continue;
            const char *dots = glyph_of(c).dots;
            for (int row = 0; row < GLYPH_HEIGHT; ++row) {
                for (int col = 0; col < GLYPH_WIDTH; ++col) {
                    if (dots[row * GLYPH_WIDTH + col] == '#')
                        fill(x + col * scale, y + row * scale, scale, scale, colour);
                }
            }
            x += GLYPH_ADVANCE * scale;
        }
    }

    std::vector<unsigned char> take() { return std::move(pixels_); }

private:
    void put(int x, int y, SheetColour colour)
    {
        if (x < 0 || y < 0 || x >= width_ || y >= height_)
            return;
        unsigned char *p = &pixels_[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                                     static_cast<std::size_t>(x)) * 3];
        p[0] = colour.red;
        p[1] = colour.green;
        p[2] = colour.blue;
    }

    int width_, height_;
    std::vector<unsigned char> pixels_;
};

SheetColour screen_colour(MdColour c, MdLevels levels, MdMode mode)
{
    return SheetColour{md_level(levels, mode, c.red), md_level(levels, mode, c.green), md_level(levels, mode, c.blue)};
}

// Black on light colours, white on dark ones.
SheetColour ink_on(SheetColour swatch)
{
    const unsigned luma = 299U * swatch.red + 587U * swatch.green + 114U * swatch.blue;
    return luma >= 128U * 1000U ? INK_DARK : INK_LIGHT;
}

constexpr const char MODE_MARKS[3] = {'N', 'S', 'H'};

} // namespace

std::string sheet_row_label(std::size_t palette, const SheetSource &source)
{
    char text[40];
    std::snprintf(text, sizeof text, "%02u 0x%06llX", static_cast<unsigned>(palette),
                  static_cast<unsigned long long>(source.first_offset) +
                      static_cast<unsigned long long>(palette) * MD_PALETTE_COLOURS * 2);
    return text;
}

SheetLayout sheet_layout(const SheetOptions &options, std::size_t palettes, const SheetSource &source)
{
    SheetLayout l{};
    const int u = std::max(1, options.swatch / 12);
    l.swatch = options.swatch;
    // A column is at least as wide as its index, a dot of background either side.
    l.pitch = std::max(l.swatch + 1, GLYPH_ADVANCE * u + 1);
    l.text_scale = u;
    l.value_scale = std::max(1, options.swatch / 19);
    l.modes = options.shadow_highlight ? 3 : 1;
    l.rows = static_cast<int>(palettes) * l.modes;
    l.blocks = static_cast<int>(options.levels.size());
    const int line = GLYPH_HEIGHT * u;
    l.edge = 3 * u;
    l.title_y = l.edge;
    int y = l.title_y + line + 3 * u;
    l.heading_y = y;
    if (l.blocks > 1)
        y += line + 3 * u;
    l.index_y = y;
    l.y0 = l.index_y + line + 2 * u + 1;
    // The label of a row stands in its middle, a dot of background above and below.
    l.row_pitch = std::max(l.pitch, line + 2 * u);
    l.group_gap = options.shadow_highlight ? std::max(3, l.swatch / 3) : 0;

    std::size_t label_chars = 0;
    for (std::size_t p = 0; p < palettes; ++p)
        label_chars = std::max(label_chars, sheet_row_label(p, source).size());
    if (options.shadow_highlight)
        label_chars += 2;
    l.label_x = l.edge;
    l.label_width = text_width(label_chars, u);
    l.block_width = MD_PALETTE_COLOURS * l.pitch + 1;
    l.block_gap = std::max(4 * u, l.swatch / 2);
    l.x0 = l.label_x + l.label_width + 3 * u + 1;
    const int right = l.x0 - 1 + l.blocks * l.block_width + (l.blocks - 1) * l.block_gap;
    l.width = std::max(right + l.edge, l.edge + text_width(glyphs_in(source.title), u) + l.edge);
    const int groups = static_cast<int>(palettes);
    l.height = l.y0 + l.rows * l.row_pitch + (groups - 1) * l.group_gap + l.edge;
    return l;
}

std::vector<unsigned char> draw_sheet(const MdPalettes &palettes, const SheetOptions &options,
                                      const SheetSource &source, const SheetLayout &l)
{
    Canvas canvas(l.width, l.height);
    const int u = l.text_scale;
    const int line = GLYPH_HEIGHT * u;
    canvas.fill(0, 0, l.width, l.height, SHEET_BACKGROUND);
    canvas.text(l.edge, l.title_y, source.title, u, SHEET_TEXT);

    const MdMode modes[3] = {MdMode::Normal, MdMode::Shadow, MdMode::Highlight};
    const std::size_t count = md_palette_count(palettes);
    for (std::size_t p = 0; p < count; ++p) {
        for (int m = 0; m < l.modes; ++m) {
            const int row = static_cast<int>(p) * l.modes + m;
            const int text_y = l.swatch_y(row) + (l.swatch - line) / 2;
            if (m == 0)
                canvas.text(l.label_x, text_y, sheet_row_label(p, source), u, SHEET_TEXT);
            if (l.modes > 1)
                canvas.text(l.label_x + l.label_width - text_width(1, u), text_y, std::string(1, MODE_MARKS[m]), u,
                            SHEET_TEXT);
        }
    }

    for (int b = 0; b < l.blocks; ++b) {
        const MdLevels levels = options.levels[static_cast<std::size_t>(b)];
        const int left = l.swatch_x(b, 0) - 1;
        if (l.blocks > 1)
            canvas.text(left + 1, l.heading_y, md_level_table_of(levels).name, u, SHEET_TEXT);
        for (int c = 0; c < MD_PALETTE_COLOURS; ++c) {
            const std::string digit(1, "0123456789ABCDEF"[c]);
            canvas.text(l.swatch_x(b, c) + (l.swatch - text_width(1, u)) / 2, l.index_y, digit, u, SHEET_TEXT);
        }
        for (std::size_t p = 0; p < count; ++p) {
            const int top = l.swatch_y(static_cast<int>(p) * l.modes) - 1;
            const int bottom = l.swatch_y(static_cast<int>(p) * l.modes + l.modes - 1) + l.row_pitch;
            canvas.fill(left, top, l.block_width, bottom - top, SHEET_GRID);
            for (int m = 0; m < l.modes; ++m) {
                const int y = l.swatch_y(static_cast<int>(p) * l.modes + m);
                for (int c = 0; c < MD_PALETTE_COLOURS; ++c) {
                    const std::size_t word = p * MD_PALETTE_COLOURS + static_cast<std::size_t>(c);
                    const int x = l.swatch_x(b, c);
                    if (word >= palettes.colours.size()) {
                        canvas.hatch(x, y, l.swatch, l.swatch, std::max(2, l.swatch / 6));
                        continue;
                    }
                    const SheetColour colour = screen_colour(palettes.colours[word], levels, modes[m]);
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
    }
    return canvas.take();
}

namespace {

constexpr int VALUES_MIN_SWATCH = 19;

// The picture formats of SHEET, by extension.
struct SheetFormat {
    const char *extension;
    bool (*write)(std::FILE *out, const SheetLayout &layout, const std::vector<unsigned char> &rgb);
};

bool write_png_sheet(std::FILE *out, const SheetLayout &layout, const std::vector<unsigned char> &rgb)
{
    PngImage image;
    image.width = layout.width;
    image.height = layout.height;
    image.pixels = rgb;
    std::string bytes, problem;
    // The library fails only for want of memory on a picture this code made.
    if (!png_encode(image, bytes, problem)) {
        errno = ENOMEM;
        return false;
    }
    return std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
}

bool write_bmp_sheet(std::FILE *out, const SheetLayout &layout, const std::vector<unsigned char> &rgb)
{
    std::vector<unsigned char> bgr(rgb);
    for (std::size_t i = 0; i + 2 < bgr.size(); i += 3)
        std::swap(bgr[i], bgr[i + 2]);
    return write_bmp_24b_file(out, layout.width, layout.height, bgr.data()) == 0;
}

const SheetFormat SHEET_FORMATS[] = {
    {".png", write_png_sheet},
    {".bmp", write_bmp_sheet},
};

// A name without an extension, as - or /dev/stdout, is the first format's.
const SheetFormat *sheet_format_of(const std::string &name)
{
    const std::string base = filename_from_path(name.c_str());
    const std::size_t dot = base.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return &SHEET_FORMATS[0];
    std::string extension = base.substr(dot);
    for (char &c : extension)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto found = std::find_if(std::begin(SHEET_FORMATS), std::end(SHEET_FORMATS),
                                    [&extension](const SheetFormat &format) { return extension == format.extension; });
    return found != std::end(SHEET_FORMATS) ? found : nullptr;
}

std::vector<CliOption> sheet_options(SheetOptions &options, MdInputOptions &md)
{
    std::vector<CliOption> rows = {
        {"levels", "A,B,...", "the level tables, a block each, side by side: console\n"
                              "                       (the default), linear, blastem, step34, step32",
         [&options](const char *value, std::string &problem) {
             options.levels.clear();
             std::string list = value;
             std::size_t start = 0;
             while (true) {
                 const std::size_t comma = std::min(list.find(',', start), list.size());
                 const std::string name = list.substr(start, comma - start);
                 const MdLevelTable *table = md_level_table(name.c_str());
                 if (table == nullptr) {
                     problem = "invalid --levels '" + name + "': use " + md_level_table_names();
                     return false;
                 }
                 if (std::find(options.levels.begin(), options.levels.end(), table->id) != options.levels.end()) {
                     problem = "--levels names " + std::string(table->name) + " twice";
                     return false;
                 }
                 options.levels.push_back(table->id);
                 if (comma == list.size())
                     return true;
                 start = comma + 1;
             }
         }},
        {"shadow-highlight", nullptr, "three rows a palette: N normal, S shadow, H highlight",
         [&options](const char *, std::string &) {
             options.shadow_highlight = true;
             return true;
         }},
        {"swatch", "N", "swatch size in pixels, 4 to 64 (default 24)",
         [&options](const char *value, std::string &problem) {
             std::uint64_t number = 0;
             if (cli_parse_number(value, 64, number) && number >= 4) {
                 options.swatch = static_cast<int>(number);
                 return true;
             }
             problem = std::string("invalid --swatch '") + value + "': from 4 to 64";
             return false;
         }},
        {"values", nullptr, "each colour word on its swatch, as EEE (swatch 19 up)",
         [&options](const char *, std::string &) {
             options.values = true;
             return true;
         }},
    };
    for (CliOption &shared : cli_md_input_options(md)) {
        if (std::strcmp(shared.name, "levels") != 0)
            rows.push_back(std::move(shared));
    }
    return rows;
}

std::string hex_offset(std::uint64_t offset)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(offset));
    return text;
}

std::string levels_names(const std::vector<MdLevels> &levels)
{
    std::string names;
    for (const MdLevels id : levels)
        names += (names.empty() ? "" : ", ") + std::string(md_level_table_of(id).name);
    return names;
}

} // namespace

int palsheet_main(int argc, char **argv)
{
    const CliProgram program{"palsheet", "[OPTIONS] INPUT [SHEET]",
                             "Draws the Mega Drive palettes of INPUT as a picture of swatches, one row\n"
                             "a palette, into SHEET (default megpal.png): PNG for a .png name (or one\n"
                             "without an extension), BMP for a .bmp name.\n"
                             "- is standard input or output.\n" +
                                 state_kinds_help()};
    SheetOptions options;
    MdInputOptions md;
    const std::vector<CliOption> rows = sheet_options(options, md);
    std::vector<std::string> operands;
    const int done = cli_parse(program, rows, argc, argv, operands);
    if (done >= 0)
        return done;
    if (options.values && options.swatch < VALUES_MIN_SWATCH)
        return cli_usage_error(program, "--values needs a swatch of at least " + std::to_string(VALUES_MIN_SWATCH));
    if (operands.empty())
        return cli_usage_error(program, "no INPUT given");
    if (operands.size() > 2)
        return cli_usage_error(program, "too many arguments: '" + operands[2] + "'");
    const std::string &name = operands[0];
    const std::string sheet = operands.size() > 1 ? operands[1] : "megpal.png";
    const SheetFormat *format = sheet_format_of(sheet);
    if (format == nullptr)
        return cli_usage_error(program, "cannot tell the picture format of '" + sheet + "': name it .png or .bmp");
    if (!output_replaces_input(sheet, {name}).empty())
        return cli_failure(program, "cannot write " + sheet + ": it is the INPUT " + name + ", so nothing was written");

    PaletteRequest request;
    request.from = &pal_format(PalFormat::Md);
    request.md = md;
    PaletteInput input;
    std::string problem;
    const PaletteRead read = palette_read(name, request, input, problem);
    if (read == PaletteRead::Usage)
        return cli_usage_error(program, problem);
    if (read == PaletteRead::Failed)
        return cli_failure(program, problem);
    if (input.smd)
        cli_note(program, name + ": " + SMD_NOTE);
    static MdPalettes palettes;
    palettes.colours.clear();
    for (const PalColour &colour : input.colours)
        palettes.colours.push_back(colour.md);

    SheetSource source{std::string(filename_from_path(name.c_str())), md.input.offset};
    const StateKindInfo *state = input.state;
    if (state != nullptr && md.ram) {
        source.first_offset = 0xFF0000 + (md.input.offset & 0xFFFF);
        source.title += "  work RAM of " + std::string(state->name);
    } else if (state != nullptr) {
        source.first_offset = 0;
        source.title += "  palette memory of " + std::string(state->name);
    } else {
        source.title += "  offset " + hex_offset(md.input.offset);
    }
    source.title += "  levels " + levels_names(options.levels);
    if (state == nullptr || md.ram)
        source.title += md.input.little_endian ? "  little-endian" : "  big-endian";

    const SheetLayout layout = sheet_layout(options, md_palette_count(palettes), source);
    const auto pixels_wanted = static_cast<std::uint64_t>(layout.width) * static_cast<std::uint64_t>(layout.height);
    if (pixels_wanted > SHEET_MAX_PIXELS) {
        return cli_failure(program, name + ": a sheet of " + std::to_string(md_palette_count(palettes)) +
                                        " palettes would be " + std::to_string(layout.width) + " x " +
                                        std::to_string(layout.height) + " pixels, over " +
                                        std::to_string(SHEET_MAX_PIXELS) +
                                        "; take fewer with --count, or a smaller --swatch");
    }
    const std::vector<unsigned char> pixels = draw_sheet(palettes, options, source, layout);
    std::string reason;
    const bool stored = output_write(
        sheet, [&](std::FILE *out) { return format->write(out, layout, pixels); }, reason);
    if (!stored)
        return cli_failure(program, "cannot write " + sheet + ": " + reason);
    return 0;
}
