#include "palfit.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "cli.h"
#include "colour_difference.h"
#include "native_path.h"
#include "output_file.h"
#include "palette_input.h"
#include "palfit_fit.h"
#include "palformats.h"
#include "png_file.h"
#include "stream_rest.h"
#include "tavcommn.h"

namespace {

constexpr std::size_t MAX_PICTURE_BYTES = std::size_t{64} << 20;
constexpr unsigned char OPAQUE_FROM = 128;
constexpr unsigned RESCOMP_INDICES = MAX_TILE_PALETTES * MD_PALETTE_COLOURS;

struct FitSettings {
    PaletteRequest request;  // --rule, --truncate and --levels
    FitRequest fit;
    bool check = false;
    std::string palette_out;
    unsigned threads = 0;  // 0: the processors it may run on, at most 8
    bool quiet = false;
};

constexpr std::size_t DEFAULT_THREADS = 8;

// On a terminal, once a fit has run about a second, one line that rewrites
// itself with how far it has come; cleared at the end.
class ProgressLine {
public:
    ProgressLine(std::size_t tiles, bool shown) : tiles_(tiles), shown_(shown), start_(std::chrono::steady_clock::now()) {}
    ~ProgressLine() { clear(); }
    void clear()
    {
        if (written_)
            std::fprintf(stderr, "\r%*s\r", static_cast<int>(width_), "");
        written_ = false;
    }
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;

    void operator()(double done)
    {
        if (!shown_ || std::chrono::steady_clock::now() - start_ < std::chrono::seconds(1))
            return;
        std::string count = std::to_string(tiles_);
        for (std::size_t at = count.size(); at > 3; at -= 3)
            count.insert(at - 3, ",");
        char line[96];
        const int n = std::snprintf(line, sizeof line, "\rpalfit: fitting %s tiles: %d %%", count.c_str(),
                                    static_cast<int>(done * 100));
        if (n > 0)
            width_ = std::max(width_, static_cast<std::size_t>(n) - 1);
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

bool parse_key(const char *value, PngRgb &key)
{
    const std::string text = value;
    if (text.size() != 7 || text[0] != '#' || text.find_first_not_of("0123456789abcdefABCDEF", 1) != std::string::npos)
        return false;
    const unsigned long rgb = std::strtoul(text.c_str() + 1, nullptr, 16);
    key = PngRgb{static_cast<unsigned char>(rgb >> 16), static_cast<unsigned char>(rgb >> 8),
                 static_cast<unsigned char>(rgb)};
    return true;
}

std::string dither_names()
{
    std::string names;
    for (std::size_t i = 0; i < std::size(DITHERS); ++i)
        names += std::string(i == 0 ? "" : i + 1 == std::size(DITHERS) ? " or " : ", ") + DITHERS[i].name;
    return names;
}

std::vector<CliOption> fit_options(FitSettings &settings)
{
    std::vector<CliOption> options = {
        {"palettes", "N", "at most N palettes of 16, 1 to 4 (default 4)",
         [&settings](const char *value, std::string &problem) {
             std::uint64_t number = 0;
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
         [&settings](const char *value, std::string &problem) {
             settings.palette_out = value;
             if (pal_output_format_of_name(value) == nullptr)
                 problem = std::string("cannot tell the format of '") + value + "' from its name";
             return !problem.empty() ? false : true;
         }},
        {"check", nullptr, "only check that PICTURE is an indexed PNG that rescomp takes",
         [&settings](const char *, std::string &) { return settings.check = true; }},
        {"threads", "N", "fit on N threads, 1 to 64 (default: the processors it\n"
                         "                       may run on, at most 8); the output is the same",
         [&settings](const char *value, std::string &problem) {
             std::uint64_t number = 0;
             if (cli_parse_number(value, 64, number) && number >= 1) {
                 settings.threads = static_cast<unsigned>(number);
                 return true;
             }
             problem = std::string("invalid --threads '") + value + "': from 1 to 64";
             return false;
         }},
        {"quiet", nullptr, "no progress line on a terminal",
         [&settings](const char *, std::string &) { return settings.quiet = true; }},
    };
    for (CliOption &row : palette_input_options(settings.request, "PICTURE's")) {
        const std::string name = row.name;
        if (name == "rule" || name == "truncate" || name == "levels")
            options.push_back(row);
    }
    return options;
}

std::string summary()
{
    std::string text = "Turns PICTURE, any PNG, into OUTPUT.png: an indexed picture whose 8 x 8 tiles each\n"
                       "use one palette of 16 (index 16p for transparent pixels), as rescomp takes it.\n"
                       "Colours are read by --rule (their top three bits by default); when every tile's\n"
                       "colours so read fit in the palettes, they are kept exactly, in the fewest\n"
                       "palettes; else the palettes are chosen for the least CIEDE2000 difference on\n"
                       "the console's screen. Pixels with alpha below 128 are transparent. - is\n"
                       "standard input or output.\n"
                       "With --check: only the faults of an indexed PICTURE, one a line; status 1 if any.\n"
                       "Dithers:";
    for (const DitherInfo &d : DITHERS)
        text += std::string("\n  ") + d.name + std::string(11 - std::strlen(d.name), ' ') + d.help;
    text += "\n";
    text += palette_rule_help();
    text.pop_back();
    return text;
}

std::string hex_colour(const PngRgb &c)
{
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", c.red, c.green, c.blue);
    return text;
}

std::string word_text(unsigned number)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04X", md_word(console_colour(number)));
    return text;
}

PngRgb shown_at(unsigned number, MdLevels levels)
{
    const MdColour c = console_colour(number);
    return PngRgb{md_level(levels, MdMode::Normal, c.red), md_level(levels, MdMode::Normal, c.green),
                  md_level(levels, MdMode::Normal, c.blue)};
}

bool read_picture(const std::string &name, PngImage &image, std::string &problem)
{
    InputFile input(name);
    if (input.fp() == nullptr) {
        problem = "cannot open " + name + ": " + std::strerror(errno);
        return false;
    }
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

bool entry_opaque(const PngImage &image, std::size_t entry)
{
    return entry >= image.alpha.size() || image.alpha[entry] >= OPAQUE_FROM;
}

// Art that already is the console's keeps its indices and palettes; not
// art whose pixels show through a transparent entry past 16p, which the
// console would show opaque.
bool already_art(const PngImage &image, const ColourReading &reading, std::size_t max_palettes, TileArt &art)
{
    if (!image.indexed || !rescomp_faults(image).empty())
        return false;
    if (std::any_of(image.pixels.begin(), image.pixels.end(), [&image](unsigned char index) {
            return index % MD_PALETTE_COLOURS != 0 && !entry_opaque(image, index);
        }))
        return false;
    const unsigned highest = *std::max_element(image.pixels.begin(), image.pixels.end());
    const std::size_t palettes = highest / MD_PALETTE_COLOURS + 1U;
    if (palettes > max_palettes)
        return false;
    art = TileArt{image.width, image.height, {}, image.pixels};
    for (std::size_t p = 0; p < palettes; ++p) {
        FitPalette palette;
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

// The palettes, their colours and tiles, and how far the shown colours lie
// from the source's.
std::string report(const std::string &name, const SourcePicture &source, const ColourReading &reading,
                   const TileArt &art, const char *how)
{
    const std::size_t tiles_x = static_cast<std::size_t>(source.width / TILE_SIDE);
    const std::size_t tiles = tiles_x * static_cast<std::size_t>(source.height / TILE_SIDE);
    std::vector<std::size_t> tiles_of(art.palettes.size(), 0);
    for (std::size_t t = 0; t < tiles; ++t) {
        const std::size_t x = t % tiles_x * TILE_SIDE, y = t / tiles_x * TILE_SIDE;
        ++tiles_of[art.pixels[y * static_cast<std::size_t>(source.width) + x] / std::size_t{MD_PALETTE_COLOURS}];
    }
    std::string text = name + ": " + std::to_string(source.width) + " x " + std::to_string(source.height) +
                       " pixels, " + std::to_string(tiles) + (tiles == 1 ? " tile, " : " tiles, ") + std::to_string(art.palettes.size()) +
                       (art.palettes.size() == 1 ? " palette, " : " palettes, ") + how + "\n";
    for (std::size_t p = 0; p < art.palettes.size(); ++p) {
        text += "palette " + std::to_string(p) + ": " + std::to_string(art.palettes[p].colours.size()) +
                (art.palettes[p].colours.size() == 1 ? " colour, " : " colours, ") + std::to_string(tiles_of[p]) + (tiles_of[p] == 1 ? " tile:" : " tiles:");
        for (unsigned n : art.palettes[p].colours)
            text += " " + word_text(n);
        text += "\n";
    }
    double sum = 0, largest = 0;
    std::size_t opaque = 0, changed = 0;
    for (std::size_t i = 0; i < source.rgb.size(); ++i) {
        if (!source.opaque[i])
            continue;
        const FitPalette &p = art.palettes[art.pixels[i] / std::size_t{MD_PALETTE_COLOURS}];
        const unsigned shown = p.colours[art.pixels[i] % MD_PALETTE_COLOURS - 1U];
        const PngRgb screen = shown_at(shown, MdLevels::Console);
        const PngRgb &from = source.rgb[i];
        const double d = ciede2000(lab_of_srgb(from.red, from.green, from.blue),
                                   lab_of_srgb(screen.red, screen.green, screen.blue));
        sum += d;
        largest = std::max(largest, d);
        ++opaque;
        if (shown != console_number(colour_by_rule(from, reading)))
            ++changed;
    }
    char line[160];
    std::snprintf(line, sizeof line, "CIEDE2000: mean %.4f, largest %.4f\n", opaque > 0 ? sum / static_cast<double>(opaque) : 0.0,
                  largest);
    text += line;
    text += "pixels changed colour: " + std::to_string(changed) + " of " + std::to_string(opaque) + " opaque\n";
    return text;
}

int print(const CliProgram &program, const std::string &text, std::FILE *to)
{
    std::fputs(text.c_str(), to);
    if (std::fflush(to) != 0 || std::ferror(to))
        return cli_failure(program, std::string("cannot write to standard output: ") + std::strerror(errno));
    return 0;
}

int check_main(const CliProgram &program, const std::string &name)
{
    PngImage image;
    std::string problem;
    if (!read_picture(name, image, problem))
        return cli_failure(program, problem);
    if (!image.indexed)
        return cli_failure(program, name + ": not an indexed picture; rescomp takes only indexed PNGs");
    std::string text;
    const std::vector<std::string> faults = rescomp_faults(image);
    for (const std::string &fault : faults) {
        text += name;
        text += ": " + fault + "\n";
    }
    if (print(program, text, stdout) != 0)
        return 1;
    return faults.empty() ? 0 : 1;
}

bool written_to_standard_output(const std::string &name)
{
    const int fd = output_descriptor_of(name);
    return fd == 1;
}

} // namespace

std::vector<std::string> rescomp_faults(const PngImage &image)
{
    std::vector<std::string> faults;
    const std::size_t width = static_cast<std::size_t>(image.width), height = static_cast<std::size_t>(image.height);
    if (width % TILE_SIDE != 0 || height % TILE_SIDE != 0)
        faults.push_back(std::to_string(width) + " x " + std::to_string(height) +
                         " pixels: not whole tiles of 8 x 8");
    std::vector<bool> past_reported(256, false), used(image.palette.size(), false);
    for (std::size_t ty = 0; ty * TILE_SIDE < height; ++ty) {
        for (std::size_t tx = 0; tx * TILE_SIDE < width; ++tx) {
            std::vector<unsigned> palettes;
            for (std::size_t y = ty * TILE_SIDE; y < std::min(height, (ty + 1) * TILE_SIDE); ++y) {
                for (std::size_t x = tx * TILE_SIDE; x < std::min(width, (tx + 1) * TILE_SIDE); ++x) {
                    const unsigned index = image.pixels[y * width + x];
                    used[index] = true;
                    const std::string where = "pixel " + std::to_string(x) + "," + std::to_string(y);
                    if (index >= RESCOMP_INDICES && !past_reported[index]) {
                        past_reported[index] = true;
                        faults.push_back(where + ": index " + std::to_string(index) + " is past 63");
                    }
                    if (index % MD_PALETTE_COLOURS == 0 && entry_opaque(image, index))
                        faults.push_back(where + ": opaque with index " + std::to_string(index) +
                                         ", the transparent colour of palette " +
                                         std::to_string(index / MD_PALETTE_COLOURS));
                    if (std::find(palettes.begin(), palettes.end(), index / MD_PALETTE_COLOURS) == palettes.end())
                        palettes.push_back(index / MD_PALETTE_COLOURS);
                }
            }
            if (palettes.size() > 1) {
                std::sort(palettes.begin(), palettes.end());
                std::string list;
                for (std::size_t i = 0; i < palettes.size(); ++i)
                    list += (i == 0 ? "" : i + 1 == palettes.size() ? " and " : ", ") + std::to_string(palettes[i]);
                faults.push_back("tile " + std::to_string(tx) + "," + std::to_string(ty) + " (pixel " +
                                 std::to_string(tx * TILE_SIDE) + "," + std::to_string(ty * TILE_SIDE) +
                                 "): mixes palettes " + list);
            }
        }
    }
    for (std::size_t e = 0; e < image.palette.size(); ++e)
        if (used[e] && !on_a_grid(image.palette[e]))
            faults.push_back("colour " + std::to_string(e) + " " + hex_colour(image.palette[e]) + " is on no grid");
    return faults;
}

bool fit_source(const PngImage &image, const FitRequest &request, const std::string &name, SourcePicture &source,
                std::string &problem)
{
    const int width = image.width, height = image.height;
    if ((width % TILE_SIDE != 0 || height % TILE_SIDE != 0) && !request.pad) {
        problem = name + " is " + std::to_string(width) + " x " + std::to_string(height) +
                  " pixels: the width and the height must be multiples of 8 (--pad adds transparent pixels)";
        return false;
    }
    source.width = (width + TILE_SIDE - 1) / TILE_SIDE * TILE_SIDE;
    source.height = (height + TILE_SIDE - 1) / TILE_SIDE * TILE_SIDE;
    const std::size_t sw = static_cast<std::size_t>(source.width);
    source.rgb.assign(sw * static_cast<std::size_t>(source.height), PngRgb{0, 0, 0});
    source.opaque.assign(source.rgb.size(), 0);
    for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
        for (std::size_t x = 0; x < static_cast<std::size_t>(width); ++x) {
            const std::size_t from = y * static_cast<std::size_t>(width) + x, to = y * sw + x;
            PngRgb rgb;
            bool opaque;
            if (image.indexed) {
                rgb = image.palette[image.pixels[from]];
                opaque = entry_opaque(image, image.pixels[from]);
            } else {
                rgb = PngRgb{image.pixels[3 * from], image.pixels[3 * from + 1], image.pixels[3 * from + 2]};
                opaque = image.alpha.empty() || image.alpha[from] >= OPAQUE_FROM;
            }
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

const char *fit_art_on(const PngImage &image, const SourcePicture &source, const FitRequest &request,
                       const FitControl &control, TileArt &art, bool &exact)
{
    exact = false;
    if (!request.key_given && image.width == source.width && image.height == source.height &&
        already_art(image, request.reading, request.palettes, art))
        return "kept as drawn";
    const unsigned transparent = console_number(colour_by_rule(request.key, request.reading));
    bool fewest = false;
    if (fit_exact(source, request.reading, request.palettes, transparent, art, fewest)) {
        exact = true;
        return fewest ? "exact, fewest" : "exact";
    }
    fit_least_error(source, request.palettes, transparent, *request.dither, art, control);
    return "least error";
}

} // namespace

const char *fit_art(const PngImage &image, const SourcePicture &source, const FitRequest &request, TileArt &art,
                    bool &exact)
{
    return fit_art_on(image, source, request, FitControl{}, art, exact);
}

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

int palfit_main(int argc, char **argv)
{
    const CliProgram program{"palfit", "[OPTIONS] PICTURE OUTPUT.png", summary()};
    FitSettings settings;
    const std::vector<CliOption> options = fit_options(settings);
    std::vector<std::string> operands;
    const int done = cli_parse(program, options, argc, argv, operands);
    if (done >= 0)
        return done;
    const std::size_t wanted = settings.check ? 1 : 2;
    if (operands.empty())
        return cli_usage_error(program, settings.check ? "no PICTURE given" : "no PICTURE and OUTPUT given");
    if (operands.size() < wanted)
        return cli_usage_error(program, "no OUTPUT given");
    if (operands.size() > wanted)
        return cli_usage_error(program, "too many arguments: '" + operands[wanted] + "'");
    const std::string &in_name = operands[0];
    if (settings.check)
        return check_main(program, in_name);
    const std::string &out_name = operands[1];

    PngImage image;
    std::string problem;
    if (!read_picture(in_name, image, problem))
        return cli_failure(program, problem);
    settings.fit.reading = ColourReading{settings.request.rule, settings.request.md.levels};
    SourcePicture source;
    if (!fit_source(image, settings.fit, in_name, source, problem))
        return cli_usage_error(program, problem);
    TileArt art;
    bool exact = false;
    ProgressLine progress(source.rgb.size() / (std::size_t{TILE_SIDE} * TILE_SIDE),
                          !settings.quiet && native_is_terminal(stderr));
    FitControl control;
    control.threads = settings.threads != 0 ? settings.threads
                                            : static_cast<unsigned>(std::min(DEFAULT_THREADS, native_processors()));
    control.progress = [&progress](double part) { progress(part); };
    const char *how = fit_art_on(image, source, settings.fit, control, art, exact);
    progress.clear();
    if (exact) {
        const std::string off_grid = off_grid_report(source, settings.fit.reading);
        if (!off_grid.empty())
            cli_note(program, in_name + ": " + off_grid);
    }
    const MdLevels levels = settings.request.md.levels;
    std::string png, palettes;
    if (!png_encode(art_picture(art, levels), png, problem))
        return cli_failure(program, out_name + ": " + problem);
    const PalFormatInfo *palette_format =
        settings.palette_out.empty() ? nullptr : pal_output_format_of_name(settings.palette_out);
    if (palette_format != nullptr) {
        try {
            palettes = pal_encode(palette_format->id, palette_colours(art, levels),
                                  PalNames(filename_from_path(in_name.c_str()), settings.palette_out));
        } catch (const std::exception &e) {
            return cli_failure(program, settings.palette_out + ": cannot encode " + palette_format->name + ": " + e.what());
        }
    }
    std::string reason;
    if (!output_write_bytes(out_name, png, reason))
        return cli_failure(program, "cannot write " + out_name + ": " + reason);
    if (palette_format != nullptr && !output_write_bytes(settings.palette_out, palettes, reason))
        return cli_failure(program, "cannot write " + settings.palette_out + ": " + reason);
    // With art on standard output the report goes to standard error.
    const bool art_on_stdout = written_to_standard_output(out_name) ||
                               (palette_format != nullptr && written_to_standard_output(settings.palette_out));
    return print(program, report(in_name, source, settings.fit.reading, art, how), art_on_stdout ? stderr : stdout);
}
