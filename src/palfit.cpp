/*
 * Turns PNG pictures into indexed art whose 8 x 8 tiles draw on palettes of 16 console colours, or
 * with --check names what rescomp refuses or changes in them. palfit_main settles the options and
 * refuses clashing names, then reads the fixed palettes and the pictures; several pictures are
 * laid out as one SourcePicture. fit_art_on makes one TileArt from it, whose pixels hold 16 times
 * the palette plus the entry, entry 0 being transparent. The PNG, palette, tile, map and preview
 * writers and the report all start from that TileArt. The outputs are encoded in memory first and
 * handed over for writing in one call, so a failure before that leaves the files as they were.
 */
#include "palfit.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
#include <numeric>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "cli.h"
#include "colour_difference.h"
#include "native_path.h"
#include "output_file.h"
#include "palette_input.h"
#include "palfit_fit.h"
#include "palformats.h"
#include "png_file.h"
#include "rom_image.h"
#include "stream_rest.h"
#include "tavcommn.h"

namespace {

// Bounds the file's bytes before they are decoded, 67,108,864 of them. The decoded pixels have a
// limit of their own, PNG_MAX_PIXEL_BYTES.
constexpr std::size_t MAX_PICTURE_BYTES = std::size_t{64} << 20;
// A pixel here is either shown or not, so alpha is cut in two: 127 is transparent, 128 opaque. The
// help text spells out 128, so the two change together.
constexpr unsigned char OPAQUE_FROM = 128;
// Four palettes of 16 give 64, so index 63 is the last that passes. The past_63 row of CHECK_KINDS
// names 63 in its texts and has to agree.
constexpr unsigned RESCOMP_INDICES = MAX_TILE_PALETTES * MD_PALETTE_COLOURS;
constexpr unsigned MAP_TILE_INDICES = 2048;  // bits 10-0 of a map word
constexpr std::size_t TILE_BYTES = 32;       // 8 x 8 pixels of 4 bits

// One --fixed=FILE[:N[-M]]: all of FILE's palettes, or N to M.
struct FixedPalettes {
    // argument stays as typed, for messages; file loses the :N or :N-M once parse_fixed has taken
    // it as a range.
    std::string argument, file;
    // When false, first and last mean nothing and read_fixed takes all that the file holds.
    bool some = false;
    // Both ends belong to the range and count from 0: 1-3 is three palettes.
    std::uint64_t first = 0, last = 0;
};

// The option handlers write here through references, so it has to outlive the table that
// fit_options returns. The fit part is not complete after parsing: palfit_main still sets its
// reading, lowers its palettes to the kind's limit and fills its fixed palettes.
struct FitSettings {
    PaletteRequest request;  // --rule, --truncate and --levels; the md input options of --fixed
    std::vector<FixedPalettes> fixed;
    FitRequest fit;
    bool check = false;
    std::string palette_out;
    // Told apart from the name so that an empty FILE can be refused instead of passing for an
    // option not given. The flags of --tiles, --map and --preview do the same.
    bool palette_out_given = false;
    const PalFormatInfo *palette_format = nullptr;  // --palette-format
    std::string tiles_out, map_out, preview_out;  // --tiles, --map, --preview
    bool tiles_given = false, map_given = false, preview_given = false;
    unsigned tile_base = 0;
    bool flips = true;
    unsigned threads = 0;  // 0: the processors it may run on, at most 8
    bool quiet = false;
};

// Caps only the number picked by default; --threads may ask for up to 64. It is a std::size_t
// because std::min takes it together with native_processors().
constexpr std::size_t DEFAULT_THREADS = 8;

// On a terminal, once a fit has run about a second, one line that rewrites
// itself with how far it has come; cleared at the end.
class ProgressLine {
public:
    // The clock starts here, so the object is made just before the fit; time spent reading
    // pictures does not count towards the second.
    ProgressLine(std::size_t tiles, bool shown) : tiles_(tiles), shown_(shown), start_(std::chrono::steady_clock::now()) {}
    // Wipes the line on a return or an exception that comes before the explicit clear.
    ~ProgressLine() { clear(); }
    // Goes back to the first column, overwrites width_ columns with spaces and goes back again.
    // With written_ false it does nothing, so the destructor can follow an explicit clear without
    // touching what was printed since.
    void clear()
    {
        if (written_)
            std::fprintf(stderr, "\r%*s\r", static_cast<int>(width_), "");
        written_ = false;
    }
    // A copy would hold its own written_ and wipe the terminal line a second time, over later
    // output.
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;

    // Takes the part done as a fraction: 0.5 is shown as 50 %. FitControl's progress callback
    // calls it, and calls within the first second print nothing.
    void operator()(double done)
    {
        if (!shown_ || std::chrono::steady_clock::now() - start_ < std::chrono::seconds(1))
            return;
        std::string count = std::to_string(tiles_);
        // Commas go in from the right, so an insertion does not move the places still to come:
        // 1234567 becomes 1234,567 and then 1,234,567. The loop ends at three digits or fewer,
        // which leaves 999 as it is.
        for (std::size_t at = count.size(); at > 3; at -= 3)
            count.insert(at - 3, ",");
        char line[96];
        const int n = std::snprintf(line, sizeof line, "\rpalfit: fitting %s tiles: %d %%", count.c_str(),
                                    static_cast<int>(done * 100));
        // n counts the leading carriage return, which takes no column. The widest line so far is
        // kept, so that clear covers it even after a shorter one.
        if (n > 0)
            width_ = std::max(width_, static_cast<std::size_t>(n) - 1);
        // The text ends without a newline, so it is flushed to show at once.
        std::fputs(line, stderr);
        std::fflush(stderr);
        written_ = true;
    }

private:
    std::size_t tiles_;
    bool shown_;
    std::chrono::steady_clock::time_point start_;
    std::size_t width_ = 0;
    bool written_ = false;
};

// Accepts exactly # and six hex digits. The characters are checked before strtoul sees them, as
// strtoul itself would let through spaces, a sign or a 0x prefix. #FF8000 gives red 255, green 128
// and blue 0; on failure key is left as it was.
bool parse_key(const char *value, PngRgb &key)
{
    const std::string text = value;
    if (text.size() != 7 || text[0] != '#' || text.find_first_not_of("0123456789abcdefABCDEF", 1) != std::string::npos)
        return false;
    const unsigned long rgb = std::strtoul(text.c_str() + 1, nullptr, 16);
    // Each cast keeps the low eight bits, so the shifted value needs no mask: 0xFF8000 >> 8 is
    // 0xFF80, and the cast leaves 0x80.
    key = PngRgb{static_cast<unsigned char>(rgb >> 16), static_cast<unsigned char>(rgb >> 8),
                 static_cast<unsigned char>(rgb)};
    return true;
}

// Joins the table's names for messages: names a, b and c give "a, b or c", and a single name
// stands alone. Built from DITHERS, so a new row appears without a change here.
std::string dither_names()
{
    std::string names;
    for (std::size_t i = 0; i < std::size(DITHERS); ++i)
        names += std::string(i == 0 ? "" : i + 1 == std::size(DITHERS) ? " or " : ", ") + DITHERS[i].name;
    return names;
}

// The same joining over ART_KINDS, which gives "image, sprite or tileset".
std::string art_kind_names()
{
    std::string names;
    for (std::size_t i = 0; i < std::size(ART_KINDS); ++i)
        names += std::string(i == 0 ? "" : i + 1 == std::size(ART_KINDS) ? " or " : ", ") + ART_KINDS[i].name;
    return names;
}

// FILE, FILE:N or FILE:N-M; a name that ends otherwise after its last
// colon is a name, as a drive letter is.
bool parse_fixed(const char *value, FixedPalettes &fixed, std::string &problem)
{
    fixed.argument = fixed.file = value;
    // Only the last colon can start a range, so a path may hold others. In C:art.pal what follows
    // is "art.pal", which has letters, so the whole value stays a file name.
    const std::size_t colon = fixed.file.rfind(':');
    const std::string range = colon == std::string::npos ? "" : fixed.file.substr(colon + 1);
    // Once the tail is only digits and dashes it is taken as meant for a range, and a bad one is
    // an error, not part of a name.
    if (!range.empty() && range.find_first_not_of("0123456789-") == std::string::npos) {
        const std::size_t dash = range.find('-');
        // Without a dash both ends are the same number: "2" gives 2 to 2, "1-3" gives 1 to 3.
        const std::string first = range.substr(0, dash), last = dash == std::string::npos ? first : range.substr(dash + 1);
        fixed.some = cli_parse_number(first.c_str(), UINT32_MAX, fixed.first) &&
                     cli_parse_number(last.c_str(), UINT32_MAX, fixed.last) && fixed.first <= fixed.last;
        // An emptied name is the mark of failure that the test below reads. A backward range such
        // as pal.bin:3-1 ends here, and ":2", with nothing before the colon, ends with an empty
        // name as well.
        fixed.file.resize(fixed.some ? colon : 0);
    }
    if (fixed.file.empty())
        problem = "invalid --fixed '" + fixed.argument + "': FILE, FILE:N or FILE:N-M, palettes counted from 0";
    return !fixed.file.empty();
}

// Builds the table that cli_parse works through. Each handler returns whether it took the value
// and fills problem when it did not; the plain switches assign true and return that same true. The
// handlers hold references to settings, not copies.
std::vector<CliOption> fit_options(FitSettings &settings)
{
    std::vector<CliOption> options = {
        {"palettes", "N", "at most N palettes of 16, 1 to 4 (default 4)",
         [&settings](const char *value, std::string &problem) {
             std::uint64_t number = 0;
             // Checks against the most any kind allows. The limit of the kind chosen is applied by
             // palfit_main after parsing, because --for may come later on the command line than
             // --palettes.
             if (cli_parse_number(value, MAX_TILE_PALETTES, number) && number >= 1) {
                 settings.fit.palettes = static_cast<std::size_t>(number);
                 return true;
             }
             problem = std::string("invalid --palettes '") + value + "': from 1 to 4";
             return false;
         }},
        {"pad", nullptr, "add transparent pixels right and below, up to whole tiles",
         [&settings](const char *, std::string &) { return settings.fit.pad = true; }},
        {"key", "#RRGGBB", "pixels of this colour are transparent as well",
         [&settings](const char *value, std::string &problem) {
             // A refused colour leaves key_given false as well as failing the option, so the key
             // is never used half read.
             settings.fit.key_given = parse_key(value, settings.fit.key);
             if (!settings.fit.key_given)
                 problem = std::string("invalid --key '") + value + "': a colour as #RRGGBB";
             return settings.fit.key_given;
         }},
        {"dither", "KIND", "none (the default), ordered or diffusion",
         [&settings](const char *value, std::string &problem) {
             settings.fit.dither = dither_named(value);
             if (settings.fit.dither == nullptr)
                 problem = std::string("invalid --dither '") + value + "': use " + dither_names();
             return settings.fit.dither != nullptr;
         }},
        {"palette-out", "FILE", "also write the palettes, in the format of FILE's name",
         [&settings](const char *value, std::string &) {
             settings.palette_out = value;
             settings.palette_out_given = true;
             return true;
         }},
        {"palette-format", "FMT", "--palette-out's format (default: from its name)",
         [&settings](const char *value, std::string &problem) {
             // Has an effect only together with --palette-out, where it wins over the format that
             // the file's name suggests.
             settings.palette_format = pal_format_named(value);
             if (settings.palette_format == nullptr)
                 problem = std::string("invalid --palette-format '") + value + "': use " + pal_format_names();
             return settings.palette_format != nullptr;
         }},
        {"tiles", "FILE", "also write the tiles as the console loads\n                       them, 32 bytes each",
         [&settings](const char *value, std::string &) {
             settings.tiles_out = value;
             settings.tiles_given = true;
             return true;
         }},
        {"map", "FILE", "also write the map, a big-endian word a tile",
         [&settings](const char *value, std::string &) {
             settings.map_out = value;
             settings.map_given = true;
             return true;
         }},
        {"tile-base", "N", "the map's first tile index, 0 to 2047 (default 0)",
         [&settings](const char *value, std::string &problem) {
             std::uint64_t number = 0;
             // Tests the base alone. Whether base plus the stored tiles stays within 2047 is known
             // only once tiles_and_map has counted them.
             if (!cli_parse_number(value, MAP_TILE_INDICES - 1, number)) {
                 problem = std::string("invalid --tile-base '") + value + "': from 0 to 2047";
                 return false;
             }
             settings.tile_base = static_cast<unsigned>(number);
             return true;
         }},
        {"no-flip", nullptr, "store a flip of a stored tile apart, not\n                       through the map's flip bits",
         [&settings](const char *, std::string &) {
             settings.flips = false;
             return true;
         }},
        {"preview", "FILE", "also write the picture as the console shows\n                       it, a true-colour PNG",
         [&settings](const char *value, std::string &) {
             settings.preview_out = value;
             settings.preview_given = true;
             return true;
         }},
        {"check", nullptr, "only check what rescomp refuses or changes in\n                       PICTURE, one line a kind of fault",
         [&settings](const char *, std::string &) { return settings.check = true; }},
        {"for", "KIND", "rescomp's rules of image (the default), sprite\n                       (one palette) or tileset",
         [&settings](const char *value, std::string &problem) {
             settings.fit.kind = art_kind_named(value);
             if (settings.fit.kind == nullptr) {
                 // The failed lookup has just put null into kind; row 0 goes back so that code
                 // reading settings.fit.kind still finds a row.
                 settings.fit.kind = &ART_KINDS[0];
                 problem = std::string("invalid --for '") + value + "': use " + art_kind_names();
                 return false;
             }
             return true;
         }},
        {"opaque-zero", nullptr, "entry 0 of an indexed PICTURE's palettes is\n                       opaque unless tRNS says not",
         [&settings](const char *, std::string &) { return settings.fit.opaque_zero = true; }},
        {"threads", "N", "fit on N threads, 1 to 64 (default: the processors it\n"
                         "                       may run on, at most 8); the output is the same",
         [&settings](const char *value, std::string &problem) {
             std::uint64_t number = 0;
             // 0 is refused because settings.threads uses 0 to mean that the option was not given.
             if (cli_parse_number(value, 64, number) && number >= 1) {
                 settings.threads = static_cast<unsigned>(number);
                 return true;
             }
             problem = std::string("invalid --threads '") + value + "': from 1 to 64";
             return false;
         }},
        {"quiet", nullptr, "no progress line on a terminal",
         [&settings](const char *, std::string &) { return settings.quiet = true; }},
        {"fixed", "FILE[:N[-M]]", "the first palettes, as FILE gives them: all, its\n"
                                  "                       palette N, or N to M, counted from 0; FILE any\n"
                                  "                       input palconv reads; again for more palettes",
         [&settings](const char *value, std::string &problem) {
             // Each use of the option appends an entry, and read_fixed walks them in this order,
             // so the order on the command line sets the numbers of the palettes.
             settings.fixed.emplace_back();
             return parse_fixed(value, settings.fixed.back(), problem);
         }},
    };
    // How --fixed files are read, as palconv reads INPUT.
    const std::pair<const char *, const char *> fixed_reading[] = {
        {"from", "the --fixed files' format (default: as palconv tells)"},
        {"offset", "start N bytes into each --fixed file (hex after 0x)"},
        {"count", "at most N palettes of each --fixed file (default: all)"},
        {"little-endian", "--fixed colour words are stored low byte first"},
        {"state", "each --fixed file must be a save state"},
        {"ram", "a save state's work RAM, from --offset (0xFFxxxx too)"},
    };
    // The shared input options normally speak of the main input. Here those listed in
    // fixed_reading act on the --fixed files, so their help is replaced; the remaining rows keep
    // their text about PICTURE.
    for (CliOption &row : cli_palette_input_options(settings.request, "PICTURE's")) {
        const std::string name = row.name;
        // name is a std::string, so the comparison is of the text and not of two pointers.
        const auto fixed = std::find_if(std::begin(fixed_reading), std::end(fixed_reading),
                                        [&name](const auto &f) { return name == f.first; });
        // The replacement texts are string literals, so the pointer put in row.help stays good
        // after fixed_reading is gone.
        if (fixed != std::end(fixed_reading))
            row.help = fixed->second;
        options.push_back(row);
    }
    return options;
}

// Puts the fixed text, the dithers, the kinds of art and the rule help into one description. The
// lists come from the same tables the options look names up in, so help and parser cannot drift
// apart.
std::string summary()
{
    std::string text = "Turns PICTURE, any PNG, into OUTPUT.png: an indexed picture whose 8 x 8 tiles each\n"
                       "use one palette of 16 (index 16p for transparent pixels), as rescomp takes it.\n"
                       "Colours are read by --rule (their top three bits by default); when every tile's\n"
                       "colours so read fit in the palettes, they are kept exactly, in the fewest\n"
                       "palettes; else the palettes are chosen for the least CIEDE2000 difference on\n"
                       "the console's screen. Pixels with alpha below 128 are transparent, and so\n"
                       "is entry 0 of each palette of an indexed PICTURE (index 16p), as rescomp\n"
                       "takes it; indexed art that rescomp takes is kept as drawn. - is standard\n"
                       "input or output.\n"
                       "With several PICTUREs and a FOLDER: all on one set of palettes, each art in\n"
                       "FOLDER under its picture's name (that of - on standard output), the report\n"
                       "giving the palettes once and a line a picture; art is kept as drawn only where\n"
                       "all are indexed on one palette. With two arguments OUTPUT is a file unless it\n"
                       "is a folder.\n"
                       "With --fixed, the first palettes are those its files give, word for word,\n"
                       "and tiles may use them or the palettes fitted after them, up to --palettes.\n"
                       "With --check: only what rescomp refuses or changes in each PICTURE, one line a\n"
                       "kind of fault with a count and the first few tiles; status 1 if any.\n"
                       "Dithers:";
    // Names are padded to 11 columns: a name of 7 letters gets 4 spaces. The subtraction is
    // unsigned, so a name in DITHERS or ART_KINDS must not be longer than 11 characters.
    for (const DitherInfo &d : DITHERS)
        text += std::string("\n  ") + d.name + std::string(11 - std::strlen(d.name), ' ') + d.help;
    text += "\nKinds of art (--for):";
    for (const ArtKindInfo &k : ART_KINDS)
        text += std::string("\n  ") + k.name + std::string(11 - std::strlen(k.name), ' ') + k.help;
    text += "\n";
    text += cli_rule_help();
    text.pop_back();
    return text;
}

// The buffer is exactly large enough: #, six digits and the ending zero.
std::string hex_colour(const PngRgb &c)
{
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", c.red, c.green, c.blue);
    return text;
}

// Gives the colour as the console's own word in four hex digits, the form in which palette_lines
// lists it.
std::string word_text(unsigned number)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04X", md_word(console_colour(number)));
    return text;
}

// A console number is 0 to 511: three bits a component, red in bits 0-2, green in 3-5 and blue in
// 6-8. The levels choose which 8-bit value each of the eight steps becomes, so one number can give
// different RGB under different levels.
PngRgb shown_at(unsigned number, MdLevels levels)
{
    const MdColour c = console_colour(number);
    return PngRgb{md_level(levels, MdMode::Normal, c.red), md_level(levels, MdMode::Normal, c.green),
                  md_level(levels, MdMode::Normal, c.blue)};
}

// Reads the whole file within MAX_PICTURE_BYTES and decodes it. file and read_a_file go together:
// a caller that passes the first must pass the second, which is written without a test of its own.
bool read_picture(const std::string &name, PngImage &image, std::string &problem, NativeFileId *file = nullptr,
                  bool *read_a_file = nullptr)
{
    InputFile input(name);
    if (input.fp() == nullptr) {
        problem = "cannot open " + name + ": " + std::strerror(errno);
        return false;
    }
    // The identity is taken from the stream that is actually read, not by looking the name up
    // again. palfit_main compares the outputs with it later, so that none replaces an input.
    if (file != nullptr)
        *read_a_file = native_stream_id(input.fp(), *file);
    std::string bytes;
    const RestRead read = read_rest(input.fp(), bytes, MAX_PICTURE_BYTES);
    if (read == RestRead::Failed) {
        problem = "cannot read " + name + ": " + std::strerror(errno);
        return false;
    }
    if (read == RestRead::TooLarge) {
        problem = name + ": larger than " + std::to_string(MAX_PICTURE_BYTES) + " bytes; not a picture";
        return false;
    }
    std::string reason;
    if (!png_decode(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), image, reason)) {
        problem = name + ": " + reason;
        return false;
    }
    return true;
}

bool on_a_grid(const PngRgb &c)
{
    const unsigned char values[3] = {c.red, c.green, c.blue};
    return md_on_grid(values, 3);
}

// For indexed pictures only, where alpha holds one value a palette entry. A PNG may give fewer
// alpha values than entries, and those past the end are opaque: with one value, 0, entry 0 is
// transparent and entry 1 is opaque.
bool entry_opaque(const PngImage &image, std::size_t entry)
{
    return entry >= image.alpha.size() || image.alpha[entry] >= OPAQUE_FROM;
}

// Art that rescomp takes keeps its indices and palettes, as the console
// shows it: entry 0 of each palette transparent. Not where the picture is
// read with entries 16p opaque and a pixel shows one.
bool already_art(const PngImage &image, const FitRequest &request, std::size_t max_palettes, TileArt &art)
{
    const ColourReading &reading = request.reading;
    // Passing rescomp's checks is what the rest relies on: whole tiles, indices below 64 and one
    // palette among the opaque pixels of a tile. The art can then take the pixels over unchanged.
    if (!image.indexed || !rescomp_takes(image, *request.kind))
        return false;
    // In the art entry 0 of a palette is transparent. With --opaque-zero an opaque pixel of such
    // an entry has to stay visible, so the picture must be fitted anew instead of kept.
    if (request.opaque_zero && std::any_of(image.pixels.begin(), image.pixels.end(), [&image](unsigned char index) {
            return index % MD_PALETTE_COLOURS == 0 && entry_opaque(image, index);
        }))
        return false;
    // The number of palettes follows from the highest index in use, not from the size of the
    // file's palette: a highest index of 40 gives 40 / 16 + 1 = 3. max_element is dereferenced, so
    // the picture must have a pixel.
    const unsigned highest = *std::max_element(image.pixels.begin(), image.pixels.end());
    const std::size_t palettes = highest / MD_PALETTE_COLOURS + 1U;
    if (palettes > max_palettes)
        return false;
    art = TileArt{image.width, image.height, {}, image.pixels};
    for (std::size_t p = 0; p < palettes; ++p) {
        FitPalette palette;
        // Runs over all 16 places even where the file's palette ends early. With 20 entries,
        // palette 1 takes entry 16 as its transparent colour and 17 to 19 as three colours; places
        // past the end add no colour.
        for (std::size_t e = p * MD_PALETTE_COLOURS; e < (p + 1) * MD_PALETTE_COLOURS; ++e) {
            const unsigned n = e < image.palette.size() ? console_number(colour_by_rule(image.palette[e], reading)) : 0;
            if (e % MD_PALETTE_COLOURS == 0)
                palette.transparent = n;
            else if (e < image.palette.size())
                palette.colours.push_back(n);
        }
        art.palettes.push_back(palette);
    }
    return true;
}

// The colours of the picture that lie on no grid, as palconv names them.
std::string off_grid_report(const SourcePicture &source, const ColourReading &reading)
{
    // One bit for each of 2^24 colours is 2 MiB. The colour itself is the index, so the test costs
    // one lookup a pixel however many colours there are, and a colour is not listed twice.
    std::vector<bool> seen(std::size_t{1} << 24);  // a bit for each 24-bit colour
    std::vector<PalColour> colours;
    for (std::size_t i = 0; i < source.rgb.size(); ++i) {
        const PngRgb &c = source.rgb[i];
        const std::size_t key = std::size_t{c.red} << 16 | std::size_t{c.green} << 8 | c.blue;
        if (source.opaque[i] && !seen[key] && !on_a_grid(c))
            colours.push_back(PalColour{{c.red, c.green, c.blue}, colour_by_rule(c, reading)});
        seen[key] = true;
    }
    return pal_off_grid_report(colours, reading.rule, reading.levels);
}

// Writes out 16 colours for each palette, filling short ones with console number 0, so that
// palette p starts at colour 16p in the file. A palette of three colours becomes its transparent
// one, the three, and 12 fillers.
std::vector<PalColour> palette_colours(const TileArt &art, MdLevels levels)
{
    std::vector<PalColour> colours;
    for (const FitPalette &p : art.palettes) {
        colours.push_back(pal_from_md(console_colour(p.transparent), levels));
        for (std::size_t e = 1; e < MD_PALETTE_COLOURS; ++e)
            colours.push_back(pal_from_md(console_colour(e <= p.colours.size() ? p.colours[e - 1] : 0), levels));
    }
    return colours;
}

// A tile's palette: that of its opaque pixels; entry 0 belongs to none.
std::size_t tile_palette(const TileArt &art, std::size_t tx, std::size_t ty)
{
    const std::size_t width = static_cast<std::size_t>(art.width);
    // Stands for a tile with no opaque pixel: the palette of its first pixel is used. Index 32
    // there gives palette 2.
    std::size_t palette = art.pixels[ty * TILE_SIDE * width + tx * TILE_SIDE] / std::size_t{MD_PALETTE_COLOURS};
    // The first opaque pixel decides, since the opaque pixels of a tile in the art share a
    // palette. With a first pixel of 16 and a later one of 35, the answer is 35 / 16 = 2, not 1.
    for (std::size_t y = ty * TILE_SIDE; y < (ty + 1) * TILE_SIDE; ++y)
        for (std::size_t x = tx * TILE_SIDE; x < (tx + 1) * TILE_SIDE; ++x)
            if (art.pixels[y * width + x] % MD_PALETTE_COLOURS != 0)
                return art.pixels[y * width + x] / std::size_t{MD_PALETTE_COLOURS};
    return palette;
}

// How many tiles of the art show each palette.
std::vector<std::size_t> palette_tiles(const TileArt &art)
{
    // Tiles are numbered row by row, so tile t lies in column t % tiles_x and row t / tiles_x.
    // Each tile counts for exactly one palette, fully transparent ones too, so the counts add up
    // to the number of tiles.
    const std::size_t tiles_x = static_cast<std::size_t>(art.width / TILE_SIDE);
    const std::size_t tiles = tiles_x * static_cast<std::size_t>(art.height / TILE_SIDE);
    std::vector<std::size_t> tiles_of(art.palettes.size(), 0);
    for (std::size_t t = 0; t < tiles; ++t)
        ++tiles_of[tile_palette(art, t % tiles_x, t / tiles_x)];
    return tiles_of;
}

// The palettes, each with its colours and how many tiles show it.
// A fixed palette says where it came from.
std::string palette_lines(const TileArt &art, const std::vector<std::size_t> &tiles_of, const std::vector<std::string> &fixed)
{
    // The first fixed.size() palettes are taken to be the fixed ones, so fixed palettes have to
    // stay in front in the art. tiles_of needs a count for each palette of the art.
    std::string text;
    for (std::size_t p = 0; p < art.palettes.size(); ++p) {
        text += "palette " + std::to_string(p) + (p < fixed.size() ? " (fixed, " + fixed[p] + ")" : "") + ": " +
                std::to_string(art.palettes[p].colours.size()) +
                (art.palettes[p].colours.size() == 1 ? " colour, " : " colours, ") + std::to_string(tiles_of[p]) + (tiles_of[p] == 1 ? " tile:" : " tiles:");
        // Entry 0 is not listed, and the count before it leaves it out too: a full palette shows
        // 15 words.
        for (unsigned n : art.palettes[p].colours)
            text += " " + word_text(n);
        text += "\n";
    }
    return text;
}

// How far the colours shown lie from the source's, over its opaque pixels.
struct ColourErrors {
    // Sums over the opaque pixels; the means divide them when asked. floor_sum is the part that no
    // choice of palettes could remove, as it measures each pixel against its nearest console
    // colour.
    double sum = 0, largest = 0, floor_sum = 0;
    // changed compares with the colour the rule reads, not with the 24-bit source, so rounding to
    // the console's steps is not a change by itself.
    std::size_t opaque = 0, changed = 0;
    double mean() const { return sum / pixels(); }
    double floor_mean() const { return floor_sum / pixels(); }
    // Gives 1 where nothing is opaque, so that the means of a fully transparent picture are 0
    // instead of 0 / 0.
    double pixels() const { return opaque > 0 ? static_cast<double>(opaque) : 1.0; }
};

// Walks source and art pixel by pixel, so both must have the same size and layout. A pixel opaque
// in the source must have an entry from 1 to 15 in the art.
ColourErrors colour_errors(const SourcePicture &source, const ColourReading &reading, const TileArt &art)
{
    // Each source colour's L*a*b* and floor worked out once: the floor is
    // its difference from the nearest console colour, found among the two
    // levels around each component by the fast difference.
    std::vector<Lab> console_lab(512);
    std::vector<LabPoint> console_point(512);
    unsigned char level[8];
    for (unsigned n = 0; n < 512; ++n) {
        // Measured at the console's own levels whatever --levels says: that option changes the RGB
        // values written to the files, while these figures are about what the console shows.
        const PngRgb c = shown_at(n, MdLevels::Console);
        console_lab[n] = lab_of_srgb(c.red, c.green, c.blue);
        console_point[n] = lab_point(console_lab[n]);
    }
    for (unsigned v = 0; v < 8; ++v)
        level[v] = md_level(MdLevels::Console, MdMode::Normal, v);
    // Gives the highest step whose level is not above the value, but at most 6, so that step v + 1
    // exists too. A value at or above the top level gives 6, and the search then reaches 7 as its
    // upper neighbour.
    const auto below = [&level](unsigned char value) {
        unsigned v = 0;
        while (v < 6 && level[v + 1] <= value)
            ++v;
        return v;
    };
    // Small caches by a hash of the colour: a picture of few colours finds
    // them all there, one of many gains nothing and loses little.
    struct Seen {
        // Colours here have 24 bits, so none can equal this mark of an empty slot.
        std::uint32_t rgb = 0xFFFFFFFFU;  // none
        Lab lab;
        double floor;
    };
    struct Difference {
        // A real key takes 33 bits at most, 24 of colour and 9 of console number, so all 64 bits
        // set cannot be one.
        std::uint64_t key = ~std::uint64_t{0};  // none
        double difference;
    };
    constexpr unsigned cache_bits = 16;
    std::vector<Seen> colours(std::size_t{1} << cache_bits);
    std::vector<Difference> differences(std::size_t{1} << cache_bits);
    ColourErrors e;
    for (std::size_t i = 0; i < source.rgb.size(); ++i) {
        if (!source.opaque[i])
            continue;
        const FitPalette &p = art.palettes[art.pixels[i] / std::size_t{MD_PALETTE_COLOURS}];
        // Entry 1 is colours[0], hence the minus one: index 35 is palette 2, entry 3, so
        // colours[2]. Entry 0 would wrap round, which is why transparent pixels are passed over
        // first.
        const unsigned shown = p.colours[art.pixels[i] % MD_PALETTE_COLOURS - 1U];
        const PngRgb &from = source.rgb[i];
        const std::uint32_t rgb = static_cast<std::uint32_t>(from.red) << 16 | static_cast<std::uint32_t>(from.green) << 8 | from.blue;
        // The product wraps at 32 bits and its top 16 bits pick one of 65,536 slots.
        Seen &seen = colours[(rgb * 2654435761U) >> (32 - cache_bits)];
        // The slot's full colour is compared, so two colours that share a slot only overwrite each
        // other and cost a new computation; neither gets the other's result.
        if (seen.rgb != rgb) {
            seen.rgb = rgb;
            seen.lab = lab_of_srgb(from.red, from.green, from.blue);
            const LabPoint point = lab_point(seen.lab);
            const unsigned r = below(from.red), g = below(from.green), b = below(from.blue);
            unsigned nearest = 0;
            // Negative stands for no candidate yet; a difference is never below 0.
            double best = -1;
            for (unsigned k = 0; k < 8; ++k) {
                // The three bits of k choose the lower or the upper step for red, green and blue,
                // which makes the eight corners around the colour. k = 5 is binary 101: red and
                // blue go one step up, green stays.
                const unsigned n = (b + (k >> 2 & 1U)) << 6 | (g + (k >> 1 & 1U)) << 3 | (r + (k & 1U));
                const double d = ciede2000_near(point, console_point[n]);
                if (best < 0 || d < best) {
                    best = d;
                    nearest = n;
                }
            }
            // The fast difference only chooses the colour. The figure kept comes from the full
            // formula, so that it can be compared with the difference of the shown colour.
            seen.floor = ciede2000(seen.lab, console_lab[nearest]);
        }
        // shown is below 512 and fits the nine bits freed by the shift, so a source colour and a
        // console colour together give a key of their own.
        const std::uint64_t key = static_cast<std::uint64_t>(rgb) << 9 | shown;
        Difference &known = differences[(key * 0x9E3779B97F4A7C15ULL) >> (64 - cache_bits)];
        if (known.key != key) {
            known.key = key;
            known.difference = ciede2000(seen.lab, console_lab[shown]);
        }
        const double d = known.difference;
        e.sum += d;
        e.largest = std::max(e.largest, d);
        // The nearest colour was picked by the fast formula among eight, so the shown one may turn
        // out nearer. Taking the smaller keeps the floor from exceeding the difference reached.
        e.floor_sum += std::min(seen.floor, d);
        ++e.opaque;
        if (shown != console_number(colour_by_rule(from, reading)))
            ++e.changed;
    }
    return e;
}

// The mean and largest difference and the floor, as the report gives them.
std::string error_figures(const ColourErrors &e)
{
    char line[160];
    std::snprintf(line, sizeof line, "mean %.4f, largest %.4f; floor %.4f", e.mean(), e.largest, e.floor_mean());
    return line;
}

// Shared by the report on one picture and the one on several, so both explain the figures in the
// same words.
const char *const SEEN_NOTE = "(a CIEDE2000 of about 1 is the smallest difference a person sees; 2 to 10 show at a glance)\n";

// The palettes, their colours and tiles, and how far the shown colours lie
// from the source's.
std::string report(const std::string &name, const SourcePicture &source, const ColourReading &reading,
                   const TileArt &art, const char *how, const std::vector<std::string> &fixed = {})
{
    // The source's size is already rounded up, so with --pad the report gives the padded size and
    // its tiles: a picture 13 wide is reported as 16.
    const std::size_t tiles = static_cast<std::size_t>(source.width / TILE_SIDE) * static_cast<std::size_t>(source.height / TILE_SIDE);
    std::string text = name + ": " + std::to_string(source.width) + " x " + std::to_string(source.height) +
                       " pixels, " + std::to_string(tiles) + (tiles == 1 ? " tile, " : " tiles, ") + std::to_string(art.palettes.size()) +
                       (art.palettes.size() == 1 ? " palette, " : " palettes, ") + how + "\n";
    text += palette_lines(art, palette_tiles(art), fixed);
    const ColourErrors e = colour_errors(source, reading, art);
    text += "CIEDE2000: " + error_figures(e) + ", each pixel its nearest console colour\n";
    text += SEEN_NOTE;
    text += "pixels changed colour: " + std::to_string(e.changed) + " of " + std::to_string(e.opaque) + " opaque\n";
    return text;
}

// The art's tiles as the console loads them (4 bits a pixel, the left
// pixel in the high nibble), each stored once, and once for all its flips
// with `flips`; and the map that shows them, a big-endian word a tile:
// palette in bits 14-13, vertical flip 12, horizontal flip 11, index 10-0.
bool tiles_and_map(const TileArt &art, unsigned base, bool flips, std::string &tiles, std::string &map,
                   std::string &problem)
{
    const std::size_t tiles_x = static_cast<std::size_t>(art.width / TILE_SIDE);
    const std::size_t tiles_y = static_cast<std::size_t>(art.height / TILE_SIDE);
    const std::size_t width = static_cast<std::size_t>(art.width);
    // Maps a tile's 32 bytes to its number in the order stored, counted from 0 without base. Only
    // the orientation first met is stored, so a later flip has to be looked up in its other
    // orientations.
    std::unordered_map<std::string, unsigned> stored;
    tiles.clear();
    map.clear();
    map.reserve(tiles_x * tiles_y * 2);
    // Packs 64 entries into 32 bytes, reading them mirrored where h or v asks. The pixel at column
    // 5 of row 2 goes to byte 2 * 4 + 5 / 2 = 10, in the low nibble as the column is odd.
    const auto packed = [](const unsigned char (&entries)[64], bool h, bool v) {
        std::string bytes(TILE_BYTES, '\0');
        for (std::size_t y = 0; y < 8; ++y)
            for (std::size_t x = 0; x < 8; ++x) {
                const unsigned e = entries[(v ? 7 - y : y) * 8 + (h ? 7 - x : x)];
                bytes[y * 4 + x / 2] = static_cast<char>(static_cast<unsigned char>(bytes[y * 4 + x / 2]) | (x % 2 == 0 ? e << 4 : e));
            }
        return bytes;
    };
    for (std::size_t ty = 0; ty < tiles_y; ++ty) {
        for (std::size_t tx = 0; tx < tiles_x; ++tx) {
            // Only the entry within the palette is kept, which fits four bits. Two tiles that
            // differ in nothing but their palette therefore share one stored tile, and the map
            // word tells them apart.
            unsigned char entries[64];
            for (std::size_t y = 0; y < 8; ++y)
                for (std::size_t x = 0; x < 8; ++x)
                    entries[y * 8 + x] = art.pixels[(ty * 8 + y) * width + tx * 8 + x] % MD_PALETTE_COLOURS;
            // Palette 3 gives 0x6000. The remainder keeps the number within the two bits the word
            // has for it.
            unsigned word = static_cast<unsigned>(tile_palette(art, tx, ty) % MAX_TILE_PALETTES) << 13;
            const std::string tile = packed(entries, false, false);
            auto found = stored.find(tile);
            // A tile that is a flip of a stored one is that tile, flipped back.
            for (unsigned flip = 1; flips && found == stored.end() && flip < 4; ++flip) {
                // Bit 0 of flip mirrors left to right, bit 1 top to bottom, and 3 does both. A
                // mirroring undoes itself, so the flip that turns this tile into the stored one is
                // also the flip that shows it from the stored one.
                found = stored.find(packed(entries, (flip & 1U) != 0, (flip & 2U) != 0));
                if (found != stored.end())
                    word |= ((flip & 1U) != 0 ? 1U << 11 : 0U) | ((flip & 2U) != 0 ? 1U << 12 : 0U);
            }
            if (found == stored.end()) {
                // The size is taken before the insertion, so the first tile gets 0. The bytes are
                // appended in the same step, which keeps tile n at byte 32n of the output.
                found = stored.emplace(tile, static_cast<unsigned>(stored.size())).first;
                tiles += tile;
            }
            const unsigned index = base + found->second;
            // An index past 2047 would run into the flip bits, so no word is written. The loop
            // still goes on, so that the message can give the full number of tiles.
            if (index >= MAP_TILE_INDICES)
                continue;
            word |= index;
            // High byte first. Palette 1 with a horizontal flip and index 5 is 0x2000 + 0x0800 + 5
            // = 0x2805, written as 28 05.
            map += static_cast<char>(word >> 8);
            map += static_cast<char>(word & 0xFF);
        }
    }
    // The last index used is base + size - 1: base 2000 takes 48 tiles, up to 2047, and a 49th
    // fails. On failure the map lacks words, so it must not be written.
    if (base + stored.size() <= MAP_TILE_INDICES)
        return true;
    problem = std::to_string(stored.size()) + (stored.size() == 1 ? " tile" : " tiles") + " from index " +
              std::to_string(base) + " go past 2047, the last index a map word holds";
    return false;
}

// The picture as the console shows it at `levels`: transparent pixels
// show the backdrop, entry 0 of palette 0.
PngImage preview_picture(const TileArt &art, MdLevels levels)
{
    // indexed is not set, and each pixel adds three bytes, which makes the result a true-colour
    // picture. The art must have at least one palette, as the backdrop is taken from the first.
    PngImage image;
    image.width = art.width;
    image.height = art.height;
    image.pixels.reserve(art.pixels.size() * 3);
    const PngRgb backdrop = shown_at(art.palettes[0].transparent, levels);
    for (unsigned char index : art.pixels) {
        const std::size_t e = index % MD_PALETTE_COLOURS;
        // Transparent pixels of all palettes show the one backdrop, not their own entry 0. The
        // test also keeps e - 1 from going below zero.
        const PngRgb c = e == 0 ? backdrop : shown_at(art.palettes[index / std::size_t{MD_PALETTE_COLOURS}].colours[e - 1], levels);
        image.pixels.insert(image.pixels.end(), {c.red, c.green, c.blue});
    }
    return image;
}

// The palettes that --fixed names, in order, each word for word as its file
// gives it, entry 0 included, and where each came from; -1, or the status
// of a failure said.
int read_fixed(const CliProgram &program, const FitSettings &settings, std::vector<FitPalette> &palettes,
               std::vector<std::string> &names)
{
    // This is the limit after the kind of art has lowered it, so palfit_main has to apply that
    // before it calls here.
    const std::size_t most = settings.fit.palettes;
    for (const FixedPalettes &fixed : settings.fixed) {
        PaletteInput input;
        std::string problem;
        const PaletteRead read = palette_read(fixed.file, settings.request, input, problem);
        if (read != PaletteRead::Done)
            return read == PaletteRead::Usage ? cli_usage_error(program, problem) : cli_failure(program, problem);
        if (input.archive)
            cli_note(program, archive_note(fixed.file, input.member));
        if (input.smd)
            cli_note(program, fixed.file + ": " + SMD_NOTE);
        if (!input.off_grid.empty())
            cli_note(program, fixed.file + ": " + input.off_grid);
        // Rounds up, so a last palette that is not full counts: 20 colours are (20 + 15) / 16 = 2
        // palettes.
        const std::size_t held = (input.colours.size() + MD_PALETTE_COLOURS - 1) / MD_PALETTE_COLOURS;
        const std::uint64_t first = fixed.some ? fixed.first : 0, last = fixed.some ? fixed.last : held - 1;
        // first is not above last, so testing last covers both ends. It comes before the count
        // below and before the loop that reads the colours.
        if (last >= held)
            return cli_failure(program, "--fixed=" + fixed.argument + ": " + fixed.file + " holds " + std::to_string(held) +
                                            (held == 1 ? " palette (0)" : " palettes (0 to " + std::to_string(held - 1) + ")"));
        // Adds this file's palettes to those gathered before, both ends included: after one
        // palette, a range of 1 to 3 makes four.
        const std::uint64_t given = palettes.size() + (last - first + 1);
        // A kind of one palette gets its own message, because raising --palettes, which the
        // general one may suggest, would not help there.
        if (given > most && settings.fit.kind->one_palette)
            return cli_usage_error(program, std::string("--for=") + settings.fit.kind->name + " takes one palette, and --fixed gives " +
                                                std::to_string(given) + ": take one with --fixed=FILE:N");
        if (given > most)
            return cli_usage_error(program, "--fixed gives " + std::to_string(given) + " palettes, and --palettes allows " +
                                                std::to_string(most) + (most < MAX_TILE_PALETTES ? ": raise --palettes, or" : ":") +
                                                " take fewer with --fixed=FILE:N or FILE:N-M");
        for (std::size_t p = static_cast<std::size_t>(first); p <= last; ++p) {
            FitPalette palette;
            const std::size_t start = p * MD_PALETTE_COLOURS;
            // The entry exists because p was found to be below held, so the palette has at least
            // one colour. The loop after it stops at the file's last colour and leaves a short
            // palette short.
            palette.transparent = console_number(input.colours[start].md);
            for (std::size_t e = start + 1; e < std::min(start + MD_PALETTE_COLOURS, input.colours.size()); ++e)
                palette.colours.push_back(console_number(input.colours[e].md));
            palettes.push_back(palette);
            // Added in step with palettes, so names[p] tells the source of palette p in the
            // report.
            names.push_back("palette " + std::to_string(p) + " of " + fixed.file);
        }
    }
    // With no free palette left, some fixed one must hold a colour to show.
    if (!palettes.empty() && palettes.size() == most &&
        std::all_of(palettes.begin(), palettes.end(), [](const FitPalette &p) { return p.colours.empty(); }))
        return cli_usage_error(program, "the --fixed palettes hold no colour past entry 0 and leave no free palette: "
                                        "give one that holds colours");
    // The caller goes on only for a negative value; statuses of 0 and above end the run.
    return -1;
}

// The flush brings out a write error, such as a full disk, while it can still change the exit
// status. The result of fputs needs no test, as ferror keeps the error.
int print(const CliProgram &program, const std::string &text, std::FILE *to)
{
    std::fputs(text.c_str(), to);
    if (std::fflush(to) != 0 || std::ferror(to))
        return cli_failure(program, std::string("cannot write to standard output: ") + std::strerror(errno));
    return 0;
}

// An RGB picture's verdict: whether its colours, read by the rule, fit the
// kind's palettes as they are; the faults as lines.
std::vector<std::string> rgb_check(const PngImage &image, const FitSettings &settings, const std::string &name,
                                   std::string &notes)
{
    // Tested here on its own because the copied request may have pad set, and fit_source would
    // then round the size up and hide the fault.
    if (image.width % TILE_SIDE != 0 || image.height % TILE_SIDE != 0)
        return {std::to_string(image.width) + " x " + std::to_string(image.height) + " pixels: not whole tiles of 8 x 8"};
    FitRequest request = settings.fit;
    request.palettes = std::min(request.palettes, request.kind->palettes);
    SourcePicture source;
    std::string problem;
    if (!fit_source(image, request, name, source, problem))
        return {problem};
    notes = off_grid_report(source, request.reading);
    TileArt art;
    bool fewest = false;
    const unsigned transparent = console_number(colour_by_rule(request.key, request.reading));
    // Only the answer matters: the art made on the way is dropped. fit_exact gets the rule's
    // reading, so a true-colour picture passes when its tiles fit as read, without a search for
    // the least error.
    if (fit_exact(source, request.reading, request.palettes, transparent, art, fewest))
        return {};
    return {"its colours, read by the rule, do not fit in " + std::to_string(request.palettes) +
            (request.palettes == 1 ? " palette" : " palettes") + " of 15 colours a tile; palfit fits them"};
}

// Returns 0 for a picture with no fault and 1 for one with faults; one that cannot be read returns
// what cli_failure gives. Notes are printed but leave the status alone, as only lines decides it.
int check_main(const CliProgram &program, const FitSettings &settings, const std::string &name)
{
    PngImage image;
    std::string problem;
    if (!read_picture(name, image, problem))
        return cli_failure(program, problem);
    std::vector<std::string> lines;
    std::string notes;
    if (image.indexed) {
        // Passing false gathers all the faults, where rescomp_takes stops at the first.
        lines = check_lines(rescomp_check(image, *settings.fit.kind, false));
        notes = check_notes(image);
    } else {
        lines = rgb_check(image, settings, name, notes);
    }
    std::string text;
    for (const std::string &line : lines)
        text.append(name).append(": ").append(line).append("\n");
    if (!notes.empty())
        text.append(name).append(": note: ").append(notes).append("\n");
    if (print(program, text, stdout) != 0)
        return 1;
    return lines.empty() ? 0 : 1;
}

bool written_to_standard_output(const std::string &name)
{
    const int fd = output_descriptor_of(name);
    return fd == 1;
}

} // namespace

// What one tile shows to the checks: the palettes its pixels use, opaque
// (entries 1 to 15) and transparent (entry 0), and the indices rescomp would
// not take as they are.
struct TileFacts {
    // One object serves a whole picture in rescomp_check: kind and sprite_palette are set once,
    // and the other fields are set again for each tile.
    std::size_t tx = 0, ty = 0;
    const ArtKindInfo *kind = nullptr;
    // Palettes 0 and 2 give binary 101. An index of up to 255 is in palette 15 at most, so 16 bits
    // are enough.
    unsigned opaque_palettes = 0;       // a bit a palette of 16
    unsigned transparent_palettes = 0;  // the same, of pixels of entry 0
    // 0 can mean none because the indices kept here start at 64.
    unsigned past_63 = 0;               // the first index past 63, or 0
    // 0 is free as a mark here too: index 0 is an entry 16p, which this field leaves out.
    unsigned see_through = 0;           // the first index past 16p that tRNS makes transparent, or 0
    unsigned sprite_palette = 0;        // the palette of the picture's first opaque pixel
};

namespace {

// Gives the place both ways, as tile 3,2 and as its top left pixel 24,16, so that it can be found
// in a paint program.
std::string tile_place(const TileFacts &t)
{
    return "tile " + std::to_string(t.tx) + "," + std::to_string(t.ty) + " (pixel " + std::to_string(t.tx * TILE_SIDE) +
           "," + std::to_string(t.ty * TILE_SIDE) + ")";
}

// Bits 0, 1 and 3 give "0, 1 and 3"; one bit gives the bare number.
std::string palette_list(unsigned bits)
{
    std::vector<unsigned> palettes;
    for (unsigned p = 0; p < 16; ++p)
        if ((bits >> p & 1U) != 0)
            palettes.push_back(p);
    std::string list;
    for (std::size_t i = 0; i < palettes.size(); ++i)
        list += (i == 0 ? "" : i + 1 == palettes.size() ? " and " : ", ") + std::to_string(palettes[i]);
    return list;
}

// bits - 1 clears the lowest bit set, so something is left only where there were two or more: 5 &
// 4 is 4, but 4 & 3 is 0. For 0 the result is false as well.
bool several(unsigned bits) { return (bits & (bits - 1)) != 0; }

} // namespace

// Row 0 is what the --for handler falls back to, so image has to stay first. The number is the
// most palettes the kind takes, and the flag switches on the rule that all tiles share the
// sprite's palette.
const ArtKindInfo ART_KINDS[] = {
    {"image", MAX_TILE_PALETTES, false, "rescomp's IMAGE and MAP: each tile in one palette (the default)"},
    {"sprite", 1, true, "rescomp's SPRITE: one palette for the whole sprite"},
    {"tileset", MAX_TILE_PALETTES, false, "rescomp's TILESET: each tile in one palette"},
};

// Exact match, capitals included. The pointer is to a row of the static table, so callers may keep
// it; null means no such kind.
const ArtKindInfo *art_kind_named(const char *name)
{
    for (const ArtKindInfo &kind : ART_KINDS)
        if (std::strcmp(kind.name, name) == 0)
            return &kind;
    return nullptr;
}

// Each kind of fault that rescomp refuses or changes: whether a tile has
// it, and how the one line that sums up the kind says it.
constexpr CheckKindInfo CHECK_KINDS[] = {
    {"mixed", "mixes palettes in its opaque pixels", "mix palettes in their opaque pixels",
     [](const TileFacts &t, std::string &example) {
         // example is filled only for a tile that has the fault, here and in the other rows;
         // rescomp_check does not read it otherwise.
         if (!several(t.opaque_palettes))
             return false;
         example = tile_place(t) + ": palettes " + palette_list(t.opaque_palettes);
         return true;
     }},
    {"mixed_transparent", "mixes palettes in its pixels of entry 0", "mix palettes in their pixels of entry 0",
     [](const TileFacts &t, std::string &example) {
         // Kept apart from the opaque pixels: a tile with opaque pixels in palette 1 and
         // transparent ones in palette 0 has one bit in each mask, so it has neither fault.
         if (!several(t.transparent_palettes))
             return false;
         example = tile_place(t) + ": entry 0 of palettes " + palette_list(t.transparent_palettes);
         return true;
     }},
    {"past_63", "holds an index past 63", "hold an index past 63",
     [](const TileFacts &t, std::string &example) {
         if (t.past_63 == 0)
             return false;
         example = tile_place(t) + ": index " + std::to_string(t.past_63);
         return true;
     }},
    {"see_through", "holds an entry that tRNS makes transparent and rescomp shows opaque",
     "hold an entry that tRNS makes transparent and rescomp shows opaque",
     [](const TileFacts &t, std::string &example) {
         if (t.see_through == 0)
             return false;
         example = tile_place(t) + ": index " + std::to_string(t.see_through);
         return true;
     }},
    {"sprite_palettes", "uses another palette than the sprite's first", "use another palette than the sprite's first",
     [](const TileFacts &t, std::string &example) {
         // Takes the sprite's own palette out of the mask. With palette 1 first and a tile using 0
         // and 1, bit 0 is left and palette 0 is named.
         const unsigned others = t.opaque_palettes & ~(1U << t.sprite_palette);
         if (!t.kind->one_palette || others == 0)
             return false;
         example = tile_place(t) + ": palette " + palette_list(others) + ", not " + std::to_string(t.sprite_palette);
         return true;
     }},
};

// Expects an indexed picture, with one byte a pixel. Gives one finding for each kind of fault, in
// the order first met; first_only returns after the first, for callers that need just yes or no.
std::vector<CheckFinding> rescomp_check(const PngImage &image, const ArtKindInfo &kind, bool first_only)
{
    std::vector<CheckFinding> findings;
    const auto found = [&findings](const CheckKindInfo *fault, const std::string &example) {
        // Kinds are told apart by the address of their row in CHECK_KINDS. The finding about the
        // size has a null kind, so no tile fault is added to it.
        auto at = std::find_if(findings.begin(), findings.end(), [fault](const CheckFinding &f) { return f.kind == fault; });
        if (at == findings.end())
            at = findings.insert(findings.end(), CheckFinding{fault, 0, {}, ""});
        ++at->count;
        // count goes on past the examples kept, which lets check_lines say that there are more.
        if (at->first.size() < CHECK_EXAMPLES)
            at->first.push_back(example);
    };
    const std::size_t width = static_cast<std::size_t>(image.width), height = static_cast<std::size_t>(image.height);
    // This fault concerns the whole picture, so it has no kind and brings its line ready made. The
    // tiles are still checked after it unless one finding is enough.
    if (width % TILE_SIDE != 0 || height % TILE_SIDE != 0) {
        findings.push_back(CheckFinding{nullptr, 1, {}, std::to_string(width) + " x " + std::to_string(height) +
                                                           " pixels: not whole tiles of 8 x 8"});
        if (first_only)
            return findings;
    }
    TileFacts tile;
    tile.kind = &kind;
    // The first opaque pixel in reading order sets the sprite's palette. With none, it stays 0 and
    // no tile has opaque palettes to compare with it.
    const auto first_opaque = std::find_if(image.pixels.begin(), image.pixels.end(),
                                           [](unsigned char index) { return index % MD_PALETTE_COLOURS != 0; });
    if (first_opaque != image.pixels.end())
        tile.sprite_palette = *first_opaque / unsigned{MD_PALETTE_COLOURS};
    // Also covers tiles cut off at the right and lower edges: a height of 20 gives rows 0, 1 and
    // 2, and the limits below stop the last after four pixel rows.
    for (std::size_t ty = 0; ty * TILE_SIDE < height; ++ty) {
        for (std::size_t tx = 0; tx * TILE_SIDE < width; ++tx) {
            tile.tx = tx;
            tile.ty = ty;
            // The masks and first indices are cleared for each tile; without it a fault would
            // spread to the tiles after it.
            tile.opaque_palettes = tile.transparent_palettes = tile.past_63 = tile.see_through = 0;
            for (std::size_t y = ty * TILE_SIDE; y < std::min(height, (ty + 1) * TILE_SIDE); ++y) {
                for (std::size_t x = tx * TILE_SIDE; x < std::min(width, (tx + 1) * TILE_SIDE); ++x) {
                    const unsigned index = image.pixels[y * width + x];
                    const bool entry_zero = index % MD_PALETTE_COLOURS == 0;
                    if (index >= RESCOMP_INDICES && tile.past_63 == 0)
                        tile.past_63 = index;
                    // Entries 16p are left out because rescomp shows those transparent in any
                    // case; only another entry would turn opaque.
                    if (!entry_zero && !entry_opaque(image, index) && tile.see_through == 0)
                        tile.see_through = index;
                    (entry_zero ? tile.transparent_palettes : tile.opaque_palettes) |= 1U << (index / MD_PALETTE_COLOURS);
                }
            }
            // A tile is put to all the rows, so it can count under several kinds.
            for (const CheckKindInfo &fault : CHECK_KINDS) {
                std::string example;
                if (fault.in_tile(tile, example)) {
                    found(&fault, example);
                    if (first_only)
                        return findings;
                }
            }
        }
    }
    return findings;
}

// No finding means that rescomp takes the picture as it is. Only the first fault is looked for, so
// a bad picture is told early.
bool rescomp_takes(const PngImage &image, const ArtKindInfo &kind) { return rescomp_check(image, kind, true).empty(); }

// Makes one line a kind, such as "1 tile mixes palettes in its opaque pixels: tile 3,2 (pixel
// 24,16): palettes 0 and 2".
std::vector<std::string> check_lines(const std::vector<CheckFinding> &findings)
{
    std::vector<std::string> lines;
    for (const CheckFinding &f : findings) {
        if (f.kind == nullptr) {
            lines.push_back(f.line);
            continue;
        }
        std::string line = std::to_string(f.count) + (f.count == 1 ? " tile " : " tiles ");
        line.append(f.count == 1 ? f.kind->one : f.kind->many).append(": ");
        for (std::size_t i = 0; i < f.first.size(); ++i)
            line.append(i == 0 ? "" : "; ").append(f.first[i]);
        // The dots show that more tiles have the fault than the examples name.
        lines.push_back(line + (f.count > f.first.size() ? "; ..." : ""));
    }
    return lines;
}

std::string check_notes(const PngImage &image)
{
    // Marks the entries that some pixel uses, other than 16p, whose colour is not shown. A pixel's
    // index is used without a test, so the picture must be indexed with all its indices inside the
    // palette.
    std::vector<bool> used(image.palette.size(), false);
    for (unsigned char index : image.pixels)
        used[index] = used[index] || index % MD_PALETTE_COLOURS != 0;
    std::string off_grid;
    std::size_t count = 0;
    for (std::size_t e = 0; e < image.palette.size(); ++e) {
        // The order matters: the count goes up only for an entry both in use and off the grid. It
        // counts them all, while the text names no more than CHECK_EXAMPLES.
        if (used[e] && !on_a_grid(image.palette[e]) && ++count <= CHECK_EXAMPLES)
            off_grid += std::string(off_grid.empty() ? "" : ", ") + "colour " + std::to_string(e) + " " +
                        hex_colour(image.palette[e]);
    }
    if (count == 0)
        return "";
    return std::to_string(count) + (count == 1 ? " colour" : " colours") +
           " in use on no grid, which rescomp takes by their top 3 bits: " + off_grid + (count > CHECK_EXAMPLES ? ", ..." : "");
}

// Brings both kinds of PNG to one form: an RGB value and an opaque flag a pixel, in a size of
// whole tiles. The fits and the difference figures work on this form and need not know how the
// file stored its pixels.
bool fit_source(const PngImage &image, const FitRequest &request, const std::string &name, SourcePicture &source,
                std::string &problem)
{
    const int width = image.width, height = image.height;
    if ((width % TILE_SIDE != 0 || height % TILE_SIDE != 0) && !request.pad) {
        problem = name + " is " + std::to_string(width) + " x " + std::to_string(height) +
                  " pixels: the width and the height must be multiples of 8 (--pad adds transparent pixels)";
        return false;
    }
    // Adding 7 before the division rounds up: 13 becomes 20 / 8 * 8 = 16, and 16 stays 16.
    source.width = (width + TILE_SIDE - 1) / TILE_SIDE * TILE_SIDE;
    source.height = (height + TILE_SIDE - 1) / TILE_SIDE * TILE_SIDE;
    const std::size_t sw = static_cast<std::size_t>(source.width);
    // Padded, the picture obeys the limit that a picture read does.
    if (sw * static_cast<std::size_t>(source.height) * 4 > PNG_MAX_PIXEL_BYTES) {
        problem = name + " padded to " + std::to_string(source.width) + " x " + std::to_string(source.height) +
                  " pixels is past the 64 MiB that are read";
        return false;
    }
    // Padding is whatever the loops below do not reach, so it starts out black and transparent.
    source.rgb.assign(sw * static_cast<std::size_t>(source.height), PngRgb{0, 0, 0});
    source.opaque.assign(source.rgb.size(), 0);
    for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
        for (std::size_t x = 0; x < static_cast<std::size_t>(width); ++x) {
            // The rows differ in length once padded: with a width of 13, the start of row 1 is
            // read from 13 and written to 16.
            const std::size_t from = y * static_cast<std::size_t>(width) + x, to = y * sw + x;
            PngRgb rgb;
            bool opaque;
            if (image.indexed) {
                const unsigned index = image.pixels[from];
                rgb = image.palette[index];
                // Both conditions must hold: alpha from 128 up, and an entry other than 16p unless
                // --opaque-zero is given. An entry 16p that is transparent by its alpha therefore
                // stays so even with that option.
                opaque = entry_opaque(image, index) && (request.opaque_zero || index % MD_PALETTE_COLOURS != 0);
            } else {
                // True colour has three bytes a pixel, and alpha, if there is any, one value a
                // pixel and not one a palette entry.
                rgb = PngRgb{image.pixels[3 * from], image.pixels[3 * from + 1], image.pixels[3 * from + 2]};
                opaque = image.alpha.empty() || image.alpha[from] >= OPAQUE_FROM;
            }
            // Compares the 24-bit colour as the file has it, before the rule reads it, so a near
            // shade that would become the same console colour is not taken. The key can only make
            // pixels transparent.
            if (request.key_given && rgb.red == request.key.red && rgb.green == request.key.green &&
                rgb.blue == request.key.blue)
                opaque = false;
            source.rgb[to] = rgb;
            source.opaque[to] = opaque ? 1 : 0;
        }
    }
    return true;
}

namespace {

// Tries three ways in turn: keep the drawing, fit its colours exactly, fit with the least error.
// The text returned goes into the report as it is. exact is true only for the second way, and
// palfit_main uses it to decide on the notes about colours off the grid.
const char *fit_art_on(const PngImage &image, const SourcePicture &source, const FitRequest &request,
                       const FitControl &control, TileArt &art, bool &exact)
{
    exact = false;
    // A key, fixed palettes or padding would change what is shown, so each rules out keeping the
    // drawing. The sizes are compared before already_art runs, which also keeps out the joint
    // picture that stack_pictures leaves without pixels.
    if (!request.key_given && request.fixed.empty() && image.width == source.width && image.height == source.height &&
        already_art(image, request, request.palettes, art))
        return "kept as drawn";
    // Entry 0 shows the backdrop: the key's colour, or indexed art's own.
    const PngRgb backdrop = request.key_given || !image.indexed || image.palette.empty() ? request.key : image.palette[0];
    const unsigned transparent = console_number(colour_by_rule(backdrop, request.reading));
    bool fewest = false;
    if (fit_exact(source, request.reading, request.palettes, transparent, art, fewest, request.fixed)) {
        exact = true;
        return fewest ? "exact, fewest" : "exact";
    }
    // Only this way takes control, so the threads and the progress line matter here alone. It is
    // not given the reading rule.
    fit_least_error(source, request.palettes, transparent, *request.dither, art, control, request.fixed);
    return "least error";
}

} // namespace

// For callers that want the art without threads or progress of their own choosing: a default
// FitControl stands in.
const char *fit_art(const PngImage &image, const SourcePicture &source, const FitRequest &request, TileArt &art,
                    bool &exact)
{
    return fit_art_on(image, source, request, FitControl{}, art, exact);
}

// Writes 16 entries for each palette, filling the missing ones with opaque black, so that the
// art's pixel values are valid indices unchanged. Alpha is 0 at entries 16p and 255 elsewhere: two
// palettes give 32 entries, of which 0 and 16 are transparent.
PngImage art_picture(const TileArt &art, MdLevels levels)
{
    PngImage image;
    image.width = art.width;
    image.height = art.height;
    image.indexed = true;
    for (const FitPalette &p : art.palettes) {
        image.palette.push_back(shown_at(p.transparent, levels));
        image.alpha.push_back(0);
        for (std::size_t e = 1; e < MD_PALETTE_COLOURS; ++e) {
            image.palette.push_back(e <= p.colours.size() ? shown_at(p.colours[e - 1], levels) : PngRgb{0, 0, 0});
            image.alpha.push_back(255);
        }
    }
    image.pixels = art.pixels;
    return image;
}

namespace {

// With several pictures, each at its own place in the picture fitted, laid
// out in rows as wide as the widest, a column or row of transparent tiles
// between two, so that no dither carries from one picture into the next.
constexpr int PICTURE_GAP = TILE_SIDE;

// One picture of the run: the file read, where its art goes, and its place
// in the picture fitted (whole tiles).
struct RunPicture {
    // output is set by palfit_main before any reading: the OUTPUT name itself, or a name made by
    // art_name_in.
    std::string name, output;
    // Emptied by stack_pictures when there are several pictures, so it must not be read after
    // that.
    PngImage image;
    NativeFileId read;
    // Tells whether read holds an identity; where it is false, the picture is guarded by its name.
    bool read_a_file = false;
    // left and top come from lay_out. width and height are the padded size, set by stack_pictures,
    // or by palfit_main for a single picture.
    int left = 0, top = 0, width = 0, height = 0;
};

// The form with an error code returns false for a name that cannot be looked up, where the other
// would throw. Names are UTF-8 throughout, hence u8path.
bool is_folder(const std::string &name)
{
    std::error_code error;
    return std::filesystem::is_directory(std::filesystem::u8path(name), error);
}

// The art of a picture in `folder`, under the picture's own file name; that
// of standard input goes to standard output.
std::string art_name_in(const std::string &folder, const std::string &picture)
{
    if (picture == "-")
        return "-";
    // back() needs a folder name that is not empty, so palfit_main refuses an empty one before it
    // calls here.
    const char last = folder.back();
    return folder + (last == '/' || last == '\\' ? "" : "/") + filename_from_path(picture.c_str());
}

// Must round as fit_source does: lay_out reserves the places with it, and stack_pictures then
// copies pictures of the size fit_source made.
int round_up_to_tiles(int pixels) { return (pixels + TILE_SIDE - 1) / TILE_SIDE * TILE_SIDE; }

// Each picture's place, in the order given: along a row while it fits in
// the widest picture's width, else at the start of a row below. Returns
// the size of the whole.
std::pair<std::size_t, std::size_t> lay_out(std::vector<RunPicture> &pictures)
{
    // The widest picture sets the row width, so each picture fits in a row by itself.
    int width = 0;
    for (const RunPicture &p : pictures)
        width = std::max(width, round_up_to_tiles(p.image.width));
    std::size_t bottom = 0;
    int x = 0, row_top = 0, row_height = 0;
    for (RunPicture &p : pictures) {
        const int w = round_up_to_tiles(p.image.width), h = round_up_to_tiles(p.image.height);
        // With widths of 64, 24 and 24, the second would end at 64 + 8 + 24 = 96 and starts a new
        // row; the third ends at 24 + 8 + 24 = 56 and stays beside it, at left 32. The test on x
        // keeps an empty row from being passed over.
        if (x > 0 && x + PICTURE_GAP + w > width) {
            // The next row starts below the tallest picture of this one plus the gap: after a row
            // 32 high at the top, it starts at 40.
            row_top += row_height + PICTURE_GAP;
            x = row_height = 0;
        }
        p.left = x > 0 ? x + PICTURE_GAP : 0;
        p.top = row_top;
        x = p.left + w;
        row_height = std::max(row_height, h);
        // The largest lower edge so far, as the last picture need not be the one that reaches
        // lowest.
        bottom = std::max(bottom, static_cast<std::size_t>(row_top) + static_cast<std::size_t>(h));
    }
    return {static_cast<std::size_t>(width), bottom};
}

// False for true-colour pictures, even equal ones. Colours are compared in order, and as both ends
// are given to std::equal, palettes of different lengths are unequal and not read past their end.
bool same_palette(const PngImage &one, const PngImage &two)
{
    return one.indexed && two.indexed && one.alpha == two.alpha &&
           std::equal(one.palette.begin(), one.palette.end(), two.palette.begin(), two.palette.end(),
                      [](const PngRgb &a, const PngRgb &b) { return a.red == b.red && a.green == b.green && a.blue == b.blue; });
}

// The pictures as one source of `width` x `height`, each at its place, the
// pixels outside them transparent; each picture's image is let
// go once it is in. `joint` stands for the pictures as drawn: where all are
// indexed on one palette and whole tiles, the same stack of their indices
// (padding of index 0), so that art rescomp takes is kept as drawn; else no
// pixels, and the first picture's palette for the backdrop.
bool stack_pictures(std::vector<RunPicture> &pictures, const FitRequest &request, int width, int height,
                    SourcePicture &source, PngImage &joint, std::string &problem)
{
    // The first picture is compared with itself too, so a true-colour first picture gives false.
    const bool as_drawn = std::all_of(pictures.begin(), pictures.end(), [&pictures](const RunPicture &p) {
        return same_palette(p.image, pictures[0].image) && p.image.width % TILE_SIDE == 0 && p.image.height % TILE_SIDE == 0;
    });
    const std::size_t sw = static_cast<std::size_t>(width);
    const std::size_t pixels = sw * static_cast<std::size_t>(height);
    joint = PngImage{};
    joint.indexed = pictures[0].image.indexed;
    // Copied now because the loop below empties the pictures, the first included.
    joint.palette = pictures[0].image.palette;
    // In a true-colour picture alpha belongs to pixels, not entries, so it is not carried over.
    joint.alpha = joint.indexed ? pictures[0].image.alpha : std::vector<unsigned char>{};
    // Without this size the joint picture does not match the source, and fit_art_on goes on to a
    // fit.
    if (as_drawn) {
        joint.width = width;
        joint.height = height;
        joint.pixels.assign(pixels, 0);
    }
    source.width = width;
    source.height = height;
    source.rgb.assign(pixels, PngRgb{0, 0, 0});
    source.opaque.assign(pixels, 0);
    for (RunPicture &p : pictures) {
        SourcePicture part;
        // Also applies --pad, --key and the size rule to each picture by itself, so a message
        // names the one at fault.
        if (!fit_source(p.image, request, p.name, part, problem))
            return false;
        p.width = part.width;
        p.height = part.height;
        const std::size_t pw = static_cast<std::size_t>(part.width);
        for (std::size_t y = 0; y < static_cast<std::size_t>(part.height); ++y) {
            // Turns a row of the picture into its place in the whole: at top 40 and left 32 in a
            // width of 64, row 0 starts at 40 * 64 + 32 = 2592.
            const std::size_t from = y * pw, to = (static_cast<std::size_t>(p.top) + y) * sw + static_cast<std::size_t>(p.left);
            std::copy_n(part.rgb.begin() + static_cast<std::ptrdiff_t>(from), pw, source.rgb.begin() + static_cast<std::ptrdiff_t>(to));
            std::copy_n(part.opaque.begin() + static_cast<std::ptrdiff_t>(from), pw, source.opaque.begin() + static_cast<std::ptrdiff_t>(to));
            // from serves the file's indices as well, because as_drawn holds only for whole tiles,
            // where padding has not changed the row length.
            if (as_drawn)
                std::copy_n(p.image.pixels.begin() + static_cast<std::ptrdiff_t>(from), pw,
                            joint.pixels.begin() + static_cast<std::ptrdiff_t>(to));
        }
        // Frees the decoded pixels now that source holds them, so the pictures are not all kept
        // twice.
        p.image = PngImage{};
    }
    return true;
}

// A picture's own place in the source fitted, and in its art.
SourcePicture source_of(const SourcePicture &all, const RunPicture &p)
{
    // Undoes stack_pictures for one picture, by the place and padded size kept in p; the gaps
    // between pictures are left behind.
    SourcePicture part;
    part.width = p.width;
    part.height = p.height;
    const std::size_t w = static_cast<std::size_t>(p.width), aw = static_cast<std::size_t>(all.width);
    for (std::size_t y = 0; y < static_cast<std::size_t>(p.height); ++y) {
        const auto from = static_cast<std::ptrdiff_t>((static_cast<std::size_t>(p.top) + y) * aw + static_cast<std::size_t>(p.left));
        part.rgb.insert(part.rgb.end(), all.rgb.begin() + from, all.rgb.begin() + from + static_cast<std::ptrdiff_t>(w));
        part.opaque.insert(part.opaque.end(), all.opaque.begin() + from, all.opaque.begin() + from + static_cast<std::ptrdiff_t>(w));
    }
    return part;
}

TileArt art_of(const TileArt &all, const RunPicture &p)
{
    // All the palettes go along, not just those the picture uses, so its pixel values stay valid
    // and each file of the run carries the same set.
    TileArt part{p.width, p.height, all.palettes, {}};
    const std::size_t w = static_cast<std::size_t>(p.width), aw = static_cast<std::size_t>(all.width);
    for (std::size_t y = 0; y < static_cast<std::size_t>(p.height); ++y) {
        const auto from = static_cast<std::ptrdiff_t>((static_cast<std::size_t>(p.top) + y) * aw + static_cast<std::size_t>(p.left));
        part.pixels.insert(part.pixels.end(), all.pixels.begin() + from, all.pixels.begin() + from + static_cast<std::ptrdiff_t>(w));
    }
    return part;
}

// A line of the report of several pictures: one picture's size and how far
// its colours shown lie from its own.
std::string picture_line(const RunPicture &p, const std::size_t tiles, const ColourErrors &e)
{
    return p.name + ": " + std::to_string(p.width) + " x " + std::to_string(p.height) + " pixels, " + std::to_string(tiles) +
           (tiles == 1 ? " tile; CIEDE2000: " : " tiles; CIEDE2000: ") + error_figures(e) + "; pixels changed colour: " +
           std::to_string(e.changed) + " of " + std::to_string(e.opaque) + " opaque\n";
}

// Gives the refusal text for the first of --tiles, --map and --preview that is given, or "" for
// none. It does not look at the number of pictures; palfit_main does.
std::string option_for_one_picture(const FitSettings &settings)
{
    const char *option = settings.tiles_given ? "--tiles" : settings.map_given ? "--map" : settings.preview_given ? "--preview" : nullptr;
    if (option == nullptr)
        return "";
    return std::string(option) + " is for one picture: write the shared palettes with --palette-out=PAL, then run palfit "
                                 "--fixed=PAL " + option + "=FILE on each picture";
}

} // namespace

// Goes from cheap checks to costly work: names and options first, then reading, then the fit, then
// encoding, and writing last. New checks belong as early as what they need is known, and a new
// output belongs both in the table of names and in outputs.
int palfit_main(int argc, char **argv)
{
    const CliProgram program{"palfit", "[OPTIONS] PICTURE OUTPUT.png\n  or:  palfit [OPTIONS] PICTURE... FOLDER", summary(),
                             {"palfit --palette-out=hero.s hero.png res/hero.png  # the art and its palettes",
                              "palfit hero.png res/images/level.png res           # both on one set of palettes",
                              "palfit --check res/hero.png                        # rescomp's rules"}};
    FitSettings settings;
    const std::vector<CliOption> options = fit_options(settings);
    std::vector<std::string> operands;
    // A status of 0 or more means the run ends here; a negative one means go on.
    const int done = cli_parse(program, options, argc, argv, operands);
    if (done >= 0)
        return done;
    if (operands.empty())
        return cli_usage_error(program, settings.check ? "no PICTURE given" : "no PICTURE and OUTPUT given");
    if (!settings.check && operands.size() < 2)
        return cli_usage_error(program, "no OUTPUT given");
    // Every operand is a PICTURE to check; else the last is OUTPUT or FOLDER.
    const std::size_t picture_count = settings.check ? operands.size() : operands.size() - 1;
    const auto end_of_pictures = operands.begin() + static_cast<std::ptrdiff_t>(picture_count);
    if (std::any_of(operands.begin(), end_of_pictures, [](const std::string &name) { return name.empty(); }))
        return cli_usage_error(program, "an empty name for PICTURE");
    if (std::count(operands.begin(), end_of_pictures, "-") > 1)
        return cli_usage_error(program, "'-' (standard input) is given as PICTURE twice: it can be read once");
    // Done after parsing, so the options may come in any order.
    settings.fit.reading = ColourReading{settings.request.rule, settings.request.md.levels};
    // Gives 1 for a sprite even with the default of four. check_main and read_fixed both rely on
    // this, so it stays ahead of them.
    settings.fit.palettes = std::min(settings.fit.palettes, settings.fit.kind->palettes);
    if (settings.check && !settings.fixed.empty())
        return cli_usage_error(program, "--fixed is for fitting; --check takes the picture's own palettes");
    if (settings.check) {
        int status = 0;
        // One picture's faults or failure do not stop the others from being checked; the highest
        // status is returned.
        for (auto name = operands.begin(); name != end_of_pictures; ++name)
            status = std::max(status, check_main(program, settings, *name));
        return status;
    }
    const std::string &last = operands.back();
    const bool into_folder = picture_count > 1 || is_folder(last);
    // Only several pictures can lead here with an empty name. The test has to come before
    // art_name_in, which looks at the name's last character.
    if (into_folder && last.empty())
        return cli_usage_error(program, "an empty name for FOLDER");
    std::vector<RunPicture> pictures(picture_count);
    for (std::size_t i = 0; i < picture_count; ++i) {
        pictures[i].name = operands[i];
        pictures[i].output = into_folder ? art_name_in(last, operands[i]) : last;
    }
    if (into_folder) {
        if (last == "-")
            return cli_usage_error(program, "with several pictures the last argument is the folder for their art, and "
                                            "standard output (-) takes the art of one picture: give a folder");
        if (!is_folder(last))
            return cli_usage_error(program, native_entry(last.c_str()) == NativeEntry::Missing
                                                ? "with several pictures the last argument is the folder for their art: "
                                                  "make the folder '" + last + "' first (mkdir " + last + ")"
                                                : "with several pictures the last argument is the folder for their art, and '" +
                                                      last + "' is not a folder");
        // Two pictures from different folders can share a file name: a/x.png and b/x.png would
        // both become x.png in FOLDER. "-" is left out, as the check above lets it occur only
        // once.
        for (std::size_t i = 0; i < pictures.size(); ++i)
            for (std::size_t j = 0; j < i; ++j)
                if (pictures[i].output == pictures[j].output && pictures[i].output != "-")
                    return cli_usage_error(program, "'" + pictures[j].name + "' and '" + pictures[i].name +
                                                        "' have the same name: their art would both be " +
                                                        pictures[i].output + "; rename one");
    }
    const std::string for_one = option_for_one_picture(settings);
    // A single picture may use those options even when its art goes into a folder.
    if (pictures.size() > 1 && !for_one.empty())
        return cli_usage_error(program, for_one);
    // The files of the run by the name that asked for them.
    std::vector<std::pair<const char *, const std::string *>> named(pictures.size());
    std::transform(pictures.begin(), pictures.end(), named.begin(),
                   [](const RunPicture &p) { return std::make_pair("OUTPUT", &p.output); });
    // Null marks an output not asked for, and the loops below pass over it. The pointers lead into
    // settings and pictures, so neither may be moved or resized from here on.
    named.insert(named.end(), {{"--palette-out", settings.palette_out_given ? &settings.palette_out : nullptr},
                               {"--tiles", settings.tiles_given ? &settings.tiles_out : nullptr},
                               {"--map", settings.map_given ? &settings.map_out : nullptr},
                               {"--preview", settings.preview_given ? &settings.preview_out : nullptr}});
    const auto empty = std::find_if(named.begin(), named.end(),
                                    [](const auto &output) { return output.second != nullptr && output.second->empty(); });
    if (empty != named.end())
        return cli_usage_error(program, std::string("an empty name for ") + empty->first);
    // Two outputs of one name, or both on standard output, before any work.
    std::unordered_map<std::string, const char *> output_names;
    for (const auto &output : named) {
        if (output.second == nullptr)
            continue;
        // Different names can mean standard output, so they are brought to one key before they are
        // compared.
        const std::string key = output_is_standard_output(*output.second) ? "-" : *output.second;
        // emplace leaves an earlier entry in place and returns it, which gives the message the
        // option that took the name first.
        const auto seen = output_names.emplace(key, output.first);
        if (!seen.second)
            return cli_usage_error(program, std::string(seen.first->second) + " and " + output.first +
                                                (key == "-" ? " both write to standard output"
                                                            : " both write " + *output.second) +
                                                ": give each its own");
    }
    const PalFormatInfo *palette_format = nullptr;
    if (settings.palette_out_given) {
        // An explicit --palette-format wins; the name is looked at only without one.
        palette_format = settings.palette_format != nullptr ? settings.palette_format
                                                            : pal_output_format_of_name(settings.palette_out);
        // An output that names a descriptor has no ending to go by, so the message points to the
        // option instead of blaming the name.
        if (palette_format == nullptr && output_descriptor_of(settings.palette_out) >= 0)
            return cli_usage_error(program, "--palette-out=" + settings.palette_out +
                                                " has no name to tell its format by: give it with --palette-format");
        if (palette_format == nullptr)
            return cli_usage_error(program, "cannot tell the format of '" + settings.palette_out + "' from its name");
    }

    std::vector<std::string> fixed_files;
    std::transform(settings.fixed.begin(), settings.fixed.end(), std::back_inserter(fixed_files),
                   [](const FixedPalettes &fixed) { return fixed.file; });
    // Pictures and --fixed files are counted together, since one of each would still read the same
    // stream twice.
    if (std::count(fixed_files.begin(), fixed_files.end(), "-") + std::count_if(pictures.begin(), pictures.end(), [](const RunPicture &p) { return p.name == "-"; }) > 1)
        return cli_usage_error(program, "standard input (-) is named twice among PICTURE and --fixed");
    std::vector<std::string> fixed_names;
    // Comes after the palette limit is lowered and before the fit, which places its own palettes
    // after these.
    const int fixed_read = read_fixed(program, settings, settings.fit.fixed, fixed_names);
    if (fixed_read >= 0)
        return fixed_read;
    std::string problem;
    // The pictures together obey the limit that one picture read does,
    // checked as each is read so that no more are held than that, and so
    // does the picture they are laid out in.
    std::size_t read_pixels = 0;
    for (RunPicture &p : pictures) {
        if (!read_picture(p.name, p.image, problem, &p.read, &p.read_a_file))
            return cli_failure(program, problem);
        // Counts the size after rounding up, which is what the stacked picture will hold, even
        // where a file is smaller.
        read_pixels += static_cast<std::size_t>(round_up_to_tiles(p.image.width)) * static_cast<std::size_t>(round_up_to_tiles(p.image.height));
        if (pictures.size() > 1 && read_pixels * 4 > PNG_MAX_PIXEL_BYTES)
            return cli_failure(program, "the pictures up to " + p.name + " hold " + std::to_string(read_pixels) +
                                            " pixels in whole tiles, past the 64 MiB that are read: fit fewer at once");
    }
    const std::pair<std::size_t, std::size_t> laid = lay_out(pictures);
    // The gaps and the unfilled ends of rows add pixels that the sum above does not have, so the
    // layout is tested again. It precedes the casts to int and the allocation.
    if (pictures.size() > 1 && laid.first * laid.second * 4 > PNG_MAX_PIXEL_BYTES)
        return cli_failure(program, "the pictures, laid out to be fitted together, take " + std::to_string(laid.first) + " x " +
                                        std::to_string(laid.second) + " pixels, past the 64 MiB that are read: fit fewer at once");
    const int width = static_cast<int>(laid.first), height = static_cast<int>(laid.second);
    // No output replaces a picture read, before anything is written.
    // An output on a descriptor counts too, where it is open on an input.
    RunInputs picture_files, fixed_inputs;
    for (const RunPicture &p : pictures) {
        // A picture read from a file is guarded by its identity, so another name for the same file
        // is caught too. Otherwise the name must do, except for "-", which names no file to
        // replace.
        if (p.read_a_file)
            picture_files.add_read(p.name, p.read);
        else if (p.name != "-")
            picture_files.add(p.name);
    }
    for (const std::string &file : fixed_files)
        fixed_inputs.add(file);
    for (const auto &output : named) {
        const std::string *name = output.second;
        if (name == nullptr)
            continue;
        const std::string picture = picture_files.replaced_by(*name);
        if (!picture.empty())
            return cli_failure(program, "cannot write " + *name + ": it is the PICTURE " + picture +
                                            ", an input of this run, so nothing was written");
        const std::string fixed = fixed_inputs.replaced_by(*name);
        if (!fixed.empty())
            return cli_failure(program, "cannot write " + *name + ": it is the --fixed file " + fixed +
                                            ", an input of this run, so nothing was written");
    }
    SourcePicture source;
    PngImage joint;
    // A single picture keeps its image for the attempt to leave it as drawn; several are merged
    // and their images emptied.
    const bool stacked = pictures.size() == 1 ? fit_source(pictures[0].image, settings.fit, pictures[0].name, source, problem)
                                              : stack_pictures(pictures, settings.fit, width, height, source, joint, problem);
    // With --pad the refusal of a size that is not whole tiles cannot occur, so what remains is a
    // picture too large: a failure and not a wrong use.
    if (!stacked)
        return settings.fit.pad ? cli_failure(program, problem) : cli_usage_error(program, problem);
    // stack_pictures sets these for several pictures. The tile count below reads them in both
    // cases.
    if (pictures.size() == 1) {
        pictures[0].width = source.width;
        pictures[0].height = source.height;
    }
    const PngImage &image = pictures.size() == 1 ? pictures[0].image : joint;
    TileArt art;
    bool exact = false;
    // Adds up the pictures' own tiles, so the gaps of the layout are not reported as tiles.
    const std::size_t tiles = std::accumulate(pictures.begin(), pictures.end(), std::size_t{0}, [](std::size_t sum, const RunPicture &p) {
        return sum + static_cast<std::size_t>(p.width / TILE_SIDE) * static_cast<std::size_t>(p.height / TILE_SIDE);
    });
    ProgressLine progress(tiles, !settings.quiet && native_is_terminal(stderr));
    // Declared after progress, which its callback refers to, so it is gone before progress is.
    FitControl control;
    control.threads = settings.threads != 0 ? settings.threads
                                            : static_cast<unsigned>(std::min(DEFAULT_THREADS, native_processors()));
    control.progress = [&progress](double part) { progress(part); };
    const char *how = fit_art_on(image, source, settings.fit, control, art, exact);
    // Wiped before the notes and the report are printed; otherwise they would start at the end of
    // the progress text.
    progress.clear();
    const MdLevels levels = settings.request.md.levels;
    // Every output of the run, written together: all or none replaced.
    std::vector<OutputItem> outputs;
    if (pictures.size() == 1) {
        const std::string &in_name = pictures[0].name, &out_name = pictures[0].output;
        // Only the exact fit places colours by the rule, so only then is it worth naming those
        // that the rule had to change.
        if (exact) {
            const std::string off_grid = off_grid_report(source, settings.fit.reading);
            if (!off_grid.empty())
                cli_note(program, in_name + ": " + off_grid);
        }
        outputs.resize(1);
        outputs[0].name = out_name;
        if (!png_encode(art_picture(art, levels), outputs[0].bytes, problem))
            return cli_failure(program, out_name + ": " + problem);
    }
    // The art of each of several pictures, with its line of the report.
    std::vector<std::size_t> tiles_of(art.palettes.size(), 0);
    std::string lines;
    for (const RunPicture &p : pictures) {
        if (pictures.size() == 1)
            break;
        const TileArt part = art_of(art, p);
        const SourcePicture part_source = source_of(source, p);
        if (exact) {
            const std::string off_grid = off_grid_report(part_source, settings.fit.reading);
            if (!off_grid.empty())
                cli_note(program, p.name + ": " + off_grid);
        }
        const std::vector<std::size_t> own = palette_tiles(part);
        for (std::size_t i = 0; i < own.size(); ++i)
            tiles_of[i] += own[i];
        // 64 pixels make a tile, so the division gives this picture's own count.
        lines += picture_line(p, part.pixels.size() / (std::size_t{TILE_SIDE} * TILE_SIDE), colour_errors(part_source, settings.fit.reading, part));
        outputs.push_back(OutputItem{p.output, "", nullptr});
        if (!png_encode(art_picture(part, levels), outputs.back().bytes, problem))
            return cli_failure(program, p.output + ": " + problem);
    }
    if (palette_format != nullptr) {
        // The palettes of several pictures are named by their own file.
        const std::string palette_name = pictures.size() == 1 ? pictures[0].name : settings.palette_out;
        // pal_encode reports by exception what it cannot write. It is turned into a status here,
        // while nothing has been written yet.
        try {
            outputs.push_back(OutputItem{settings.palette_out,
                                         pal_encode(palette_format->id, palette_colours(art, levels),
                                                    PalNames(filename_from_path(palette_name.c_str()), settings.palette_out)),
                                         nullptr});
        } catch (const std::exception &e) {
            return cli_failure(program, settings.palette_out + ": cannot encode " + palette_format->name + ": " + e.what());
        }
    }
    // Several pictures with either option were refused earlier, so art is the one picture's and
    // pictures[0] is the right name to report.
    if (settings.tiles_given || settings.map_given) {
        std::string tile_bytes, map;
        if (!tiles_and_map(art, settings.tile_base, settings.flips, tile_bytes, map, problem))
            return cli_failure(program, pictures[0].name + ": " + problem);
        if (settings.tiles_given)
            outputs.push_back(OutputItem{settings.tiles_out, tile_bytes, nullptr});
        if (settings.map_given)
            outputs.push_back(OutputItem{settings.map_out, map, nullptr});
    }
    if (settings.preview_given) {
        outputs.push_back(OutputItem{settings.preview_out, "", nullptr});
        if (!png_encode(preview_picture(art, levels), outputs.back().bytes, problem))
            return cli_failure(program, settings.preview_out + ": " + problem);
    }
    std::string reason;
    // The first and only place that writes files, which is why all encoding comes before it. The
    // name is added to the message only where there is one output.
    if (!output_write_together(outputs, reason))
        return cli_failure(program, "cannot write " + (outputs.size() == 1 ? outputs[0].name + ": " : std::string()) + reason);
    // With an output on standard output the report goes to standard error.
    const bool art_on_stdout = std::any_of(outputs.begin(), outputs.end(),
                                           [](const OutputItem &o) { return written_to_standard_output(o.name); });
    // Keeps the report out of the bytes of the art or of another output that goes to a pipe.
    std::FILE *to = art_on_stdout ? stderr : stdout;
    if (pictures.size() == 1)
        return print(program, report(pictures[0].name, source, settings.fit.reading, art, how, fixed_names), to);
    // The report on several pictures gives the shared palettes once, then the line for each
    // picture made above, and the note once at the end.
    const std::string first = std::to_string(pictures.size()) + " pictures, " + std::to_string(tiles) + " tiles, " +
                              std::to_string(art.palettes.size()) + (art.palettes.size() == 1 ? " palette, " : " palettes, ") +
                              how + "\n";
    return print(program, first + palette_lines(art, tiles_of, fixed_names) + lines + SEEN_NOTE, to);
}
