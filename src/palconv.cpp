/*
 * Runs one palette conversion from the command line to the written file. The option handlers fill
 * one settings object while the arguments are parsed, and OUTPUT's format is settled before INPUT
 * is opened. palette_read then gives the colours as one flat list, in which palette N starts at N
 * times MD_PALETTE_COLOURS. That list is cut to --palettes, encoded in memory and handed to the
 * output functions as one file, or as one file a palette. A range that is not there and an OUTPUT
 * refused for being the INPUT are both reported before the first write, so the order of the steps
 * in palconv_main matters.
 */
#include "palconv.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <utility>

#include "cli.h"
#include "native_path.h"
#include "output_file.h"
#include "palette_input.h"
#include "rom_image.h"
#include "states.h"
#include "tavcommn.h"

namespace {

// OUTPUT with --split: the text around its one %d or %0Nd field.
struct SplitName {
    // A part is named `before`, its number, then `after`: "pal%02d.gpl" is kept as "pal" and
    // ".gpl".
    std::string before, after;
    // The least number of digits, filled with zeros in front; 0 stands for a plain %d, which is
    // not filled.
    int width = 0;
};

// What the command line asked for. The option handlers write into it through references, so it
// must stay in place until cli_parse has returned.
struct ConvSettings {
    PaletteRequest request;
    // Null until --to is given; palconv_main then goes by OUTPUT's name.
    const PalFormatInfo *to = nullptr;
    bool strict = false;
    bool split = false;
    bool palettes_given = false;
    // Both ends are included. They count as a range when palettes_given is set; without it
    // first_palette stays 0, which is also the right first palette for a whole input.
    std::uint64_t first_palette = 0, last_palette = 0;
};

// Splits the value at its first dash: "2-5" gives 2 and 5, and "3" gives 3 for both ends. The
// settings change only after both numbers parse and are in order, and palconv_main relies on that
// order when it checks the last palette alone against the input.
bool parse_palettes(const char *value, ConvSettings &settings, std::string &problem)
{
    const std::string text = value;
    const std::size_t dash = text.find('-');
    const std::string first = text.substr(0, dash), last = dash == std::string::npos ? first : text.substr(dash + 1);
    std::uint64_t a = 0, b = 0;
    if (!cli_parse_number(first.c_str(), UINT32_MAX, a) || !cli_parse_number(last.c_str(), UINT32_MAX, b) || b < a) {
        problem = "invalid --palettes '" + text + "': N or N-M, palettes counted from 0";
        return false;
    }
    settings.palettes_given = true;
    settings.first_palette = a;
    settings.last_palette = b;
    return true;
}

// The one %d or %0Nd field of a --split OUTPUT; the name never reaches a printf.
bool parse_split_name(const std::string &name, SplitName &split)
{
    // In "hero%02d.c" the field starts at 4, the width becomes 2 and the name falls into "hero"
    // and ".c". "%d" passes with width 0, while "%2d" fails because a width must start with 0.
    const std::size_t field = name.find('%');
    if (field == std::string::npos)
        return false;
    std::size_t end = field + 1;
    if (end < name.size() && name[end] == '0') {
        ++end;
        // The distance from the % sign lets at most two digits in after the 0, so the width ends
        // at 99 and cannot overflow. A third digit is left standing where the 'd' must be, and the
        // name is refused.
        while (end < name.size() && name[end] >= '0' && name[end] <= '9' && end - field < 4)
            split.width = split.width * 10 + (name[end++] - '0');
        // "%0d" and "%00d" come here: a 0 that no width follows is refused, not read as a plain
        // %d.
        if (split.width == 0)
            return false;
    }
    // The search for another % starts after the field, so "a%d_%d" and "100%d%%" are both refused.
    if (end >= name.size() || name[end] != 'd' || name.find('%', end) != std::string::npos)
        return false;
    split.before = name.substr(0, field);
    split.after = name.substr(end + 1);
    return true;
}

// Puts the number back where the field was. With width 2, palette 3 gives "03" and palette 120
// gives "120": a longer number is never shortened, so two palettes of one run cannot get the same
// name.
std::string split_name(const SplitName &split, std::size_t palette)
{
    std::string number = std::to_string(palette);
    if (number.size() < static_cast<std::size_t>(split.width))
        number.insert(0, static_cast<std::size_t>(split.width) - number.size(), '0');
    return split.before + number + split.after;
}

// Joins the options shared by programs that read palettes with palconv's own. The handlers capture
// `settings` by reference, so the list must not be used after that object is gone.
std::vector<CliOption> conv_options(ConvSettings &settings)
{
    // Makes the handler of an option without a value. The closure refers to the caller's bool
    // itself, not to the parameter, so it still works after this lambda has returned.
    const auto flag = [](bool &on) {
        return [&on](const char *, std::string &) {
            on = true;
            return true;
        };
    };
    std::vector<CliOption> options = cli_palette_input_options(settings.request, "INPUT's");
    std::vector<CliOption> own = {
        {"to", "FORMAT", "OUTPUT's format (default: from its name)",
         [&settings](const char *value, std::string &problem) {
             settings.to = pal_format_named(value);
             if (settings.to == nullptr)
                 problem = std::string("invalid --to '") + value + "': use " + pal_format_names();
             return settings.to != nullptr;
         }},
        {"strict", nullptr, "two input colours that become one word, or a colour on\n"
                            "                       no grid, are an error",
         flag(settings.strict)},
        {"palettes", "N[-M]", "only palettes N to M of the input, counted from 0",
         [&settings](const char *value, std::string &problem) { return parse_palettes(value, settings, problem); }},
        {"split", nullptr, "one file a palette: OUTPUT holds a %d or %02d field", flag(settings.split)},
    };
    // --from first, then --to: the order in which a conversion reads them.
    options.insert(options.begin() + 1, std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
    return options;
}

// Builds the help from the tables of formats, editors, levels and save states, so that a new row
// there shows up here with no change to this text.
std::string summary()
{
    std::string text = "Converts the palettes of INPUT into OUTPUT, in one of these formats:\n";
    for (const PalFormatInfo &format : pal_formats()) {
        // snprintf cuts a row at 159 characters, its newline included, so a longer table entry
        // needs a larger buffer here and in the loop below.
        char line[160];
        std::snprintf(line, sizeof line, "  %-9s%-16s %s\n", format.name, format.extensions, format.layout);
        text += line;
    }
    text += "What each editor opens:\n";
    for (const PalEditor &editor : PAL_EDITORS) {
        char line[160];
        std::snprintf(line, sizeof line, "  %-16s%s\n", editor.name, editor.opens);
        text += line;
    }
    text += "A first line that names a format decides, then the extension; .pal by content.\n"
            "Levels: ";
    text += md_level_table_names();
    text += ": the screen levels\nwritten from words, and read by --rule=nearest.\n";
    text += cli_rule_help();
    text += "truncate reads the levels of every table exactly, and gives the words a game's\n"
            "build gives; a colour whose values are levels of no one table is named on\n"
            "standard error.\n"
            "- is standard input or output. --offset, --count, --little-endian, --state\n"
            "and --ram describe md input.\n";
    text += state_kinds_help();
    return text;
}

// The encoders of pictures go through a library that may fail, as out of
// memory; the others cannot.
bool encoded(const PalFormatInfo &to, const std::vector<PalColour> &colours, const PalNames &names,
             std::string &bytes, std::string &problem)
{
    // pal_encode returns its bytes by value, so when it throws nothing has been assigned and
    // `bytes` is as the caller left it. The exception ends here and becomes a message, which the
    // caller puts after the name of the output.
    try {
        bytes = pal_encode(to.id, colours, names);
        return true;
    } catch (const std::exception &e) {
        problem = std::string("cannot encode ") + to.name + ": " + e.what();
        return false;
    }
}

std::string cannot_write(const std::string &name, const std::string &reason)
{
    std::string message = "cannot write " + name;
    message += ": ";
    message += reason;
    return message;
}

} // namespace

// Returns 0 once all output is written. Notes and warnings leave the status alone, apart from
// --strict, which turns merged and off-grid colours into status 1.
int palconv_main(int argc, char **argv)
{
    const CliProgram program{"palconv", "[OPTIONS] INPUT OUTPUT", summary(),
                             {"palconv palettes.bin palettes.gpl          # colour words to a GIMP palette",
                              "palconv --to=md palettes.gpl palettes.bin  # and back, edits and all",
                              "palconv --palettes=1 quicksave.gs0 hero.c  # palette 01 of a save state as C"}};
    ConvSettings settings;
    const std::vector<CliOption> options = conv_options(settings);
    std::vector<std::string> operands;
    // A result of 0 or more is an exit status, and the run is over; a negative one means that the
    // operands are to be worked on.
    const int done = cli_parse(program, options, argc, argv, operands);
    if (done >= 0)
        return done;
    if (operands.size() < 2)
        return cli_usage_error(program, operands.empty() ? "no INPUT and OUTPUT given" : "no OUTPUT given");
    if (operands.size() > 2)
        return cli_usage_error(program, "too many arguments: '" + operands[2] + "'");
    const std::string &in_name = operands[0];
    const std::string &out_name = operands[1];
    SplitName split;
    // The name is parsed for a field with --split alone; otherwise a % in OUTPUT is a character
    // like any other.
    if (settings.split && !parse_split_name(out_name, split))
        return cli_usage_error(program, "with --split, OUTPUT holds exactly one %d or %0Nd field and no other %: '" +
                                            out_name + "'");

    // --to goes before the name. An unknown format stops the run here, before INPUT is opened or
    // standard input is touched.
    const PalFormatInfo *to = settings.to != nullptr ? settings.to : pal_output_format_of_name(out_name);
    if (to == nullptr)
        return cli_usage_error(program, "cannot tell the format of '" + out_name + "' from its name; give --to");
    PaletteInput input;
    std::string problem;
    const PaletteRead read = palette_read(in_name, settings.request, input, problem);
    // Usage is for options that do not fit the input, Failed for an input that could not be read
    // or decoded; each has its own way of being reported.
    if (read == PaletteRead::Usage)
        return cli_usage_error(program, problem);
    if (read == PaletteRead::Failed)
        return cli_failure(program, problem);
    if (input.archive)
        cli_note(program, archive_note(in_name, input.member));
    if (input.smd)
        cli_note(program, in_name + ": " + SMD_NOTE);
    // A few words named, the rest counted: a picture of many colours merges many.
    constexpr std::size_t MERGES_NAMED = 4;
    // With 10 merged words, four are named, then the fifth pass says "6 more" and leaves the loop.
    // With 5, the fifth is named too, since a line that says "1 more" would take as much room as
    // the word itself.
    for (std::size_t i = 0; i < input.merged.size(); ++i) {
        const std::size_t more = input.merged.size() - i;
        const std::string line = i < MERGES_NAMED || more == 1
                                     ? input.merged[i]
                                     : std::to_string(more) + " more words that several colours become";
        // The status from cli_failure is dropped on purpose: the loop goes on so that every line
        // is shown, and the return for --strict comes after the off-grid report.
        if (settings.strict) {
            std::string failure = in_name + ": ";
            failure += line;
            (void)cli_failure(program, failure);
        } else {
            cli_warning(program, line);
        }
        if (i >= MERGES_NAMED && more > 1)
            break;
    }
    if (!input.off_grid.empty())
        cli_note(program, settings.strict ? in_name + ": " + input.off_grid : input.off_grid);
    // palette_read fills these two fields for formats with eight-bit colours alone, so --strict
    // changes nothing for an input of colour words.
    if (settings.strict && (!input.merged.empty() || !input.off_grid.empty()))
        return 1;
    // A reference: the cut for --palettes below replaces the list inside `input`, and all later
    // steps see the cut list.
    std::vector<PalColour> &colours = input.colours;

    // Rounded up, so that a short last palette counts: at 16 colours a palette, 40 colours are 3
    // palettes.
    const std::size_t palettes = (colours.size() + MD_PALETTE_COLOURS - 1) / MD_PALETTE_COLOURS;
    if (settings.palettes_given) {
        // palette_read fails on an input without colours, so `palettes` is at least 1 and the
        // `palettes - 1` in the message cannot wrap. The check also keeps both ends of the cut
        // below inside the list.
        if (settings.last_palette >= palettes) {
            return cli_failure(program, in_name + ": palettes " + std::to_string(settings.first_palette) + " to " +
                                            std::to_string(settings.last_palette) + " asked, and it holds " +
                                            std::to_string(palettes) + " (0 to " + std::to_string(palettes - 1) + ")");
        }
        const std::size_t first = static_cast<std::size_t>(settings.first_palette) * MD_PALETTE_COLOURS;
        // The last palette may be short, so the end is held to the list: of 40 colours at 16 a
        // palette, 1 to 2 takes those from 16 up to 40, not 48.
        const std::size_t end = std::min(colours.size(), static_cast<std::size_t>(settings.last_palette + 1) * MD_PALETTE_COLOURS);
        colours = std::vector<PalColour>(colours.begin() + static_cast<std::ptrdiff_t>(first),
                                         colours.begin() + static_cast<std::ptrdiff_t>(end));
    }

    // A whole ROM read as colour words is rarely what an editor's palette
    // wants; said once it is written.
    constexpr std::size_t MANY_PALETTES = 64;
    // Called after a successful write in both branches. `palettes` still counts the input before
    // any cut, but it is used here only when --palettes was not given, so it agrees with
    // colours.size().
    const auto note_many = [&]() {
        if (to->id == PalFormat::Ase) {
            cli_note(program, out_name + ": Adobe swatch exchange, which Aseprite does not open; Aseprite opens " +
                                  pal_editor("Aseprite").opens);
        }
        if (input.format->words && to->eight_bit && !settings.palettes_given && palettes > MANY_PALETTES) {
            cli_note(program, in_name + ": " + std::to_string(palettes) + " palettes (" +
                                  std::to_string(colours.size()) + " colours) of colour words went into " + out_name +
                                  "; --palettes N-M, or --offset and --count, take some");
        }
    };

    const std::string input_name = filename_from_path(in_name.c_str());
    if (!settings.split) {
        // In place of INPUT is a conversion in place; a descriptor on it would add OUTPUT to its end.
        if (output_descriptor_of(out_name) >= 0 && !output_replaces_input(out_name, {in_name}).empty())
            return cli_failure(program, "cannot write " + out_name + ": it is the INPUT " + in_name + ", so nothing was written");
        // A capacity of 0 means that the format has no limit. The test comes after the cut, so
        // --palettes can bring a large input under it.
        if (to->capacity != 0 && colours.size() > to->capacity) {
            return cli_failure(program, out_name + ": " + std::to_string(colours.size()) + " colours asked, and " +
                                            to->name + " holds " + std::to_string(to->capacity) +
                                            "; take fewer with --palettes, or one file a palette with --split");
        }
        std::string bytes, reason;
        PalNames names(input_name, out_name);
        names.part = settings.palettes_given;
        names.first_palette = static_cast<std::size_t>(settings.first_palette);
        if (!encoded(*to, colours, names, bytes, reason))
            return cli_failure(program, out_name + ": " + std::string(reason));
        // A regular INPUT may be replaced by its own conversion: its colours are in memory, and
        // palette_read closed the file when it returned.
        if (!output_write_bytes(out_name, bytes, reason))
            return cli_failure(program, cannot_write(out_name, reason));
        note_many();
        return 0;
    }
    // The list has been cut already, so parts count from 0 again and this adds the offset back:
    // --palettes=2-3 into "hero%02d.c" writes hero02.c and hero03.c.
    const std::size_t first_number = settings.palettes_given ? static_cast<std::size_t>(settings.first_palette) : 0;
    // One file in place of its input is a conversion in place; a part written over it is not.
    for (std::size_t p = 0; p * MD_PALETTE_COLOURS < colours.size(); ++p) {
        const std::string name = split_name(split, first_number + p);
        if (!output_replaces_input(name, {in_name}).empty()) {
            std::string message = "cannot write " + name;
            message += ": it is the INPUT " + in_name + ", so nothing was written";
            return cli_failure(program, message);
        }
    }
    // Every part whole, then all renamed together: a part that fails leaves every file as it was.
    std::vector<OutputItem> parts;
    for (std::size_t p = 0; p * MD_PALETTE_COLOURS < colours.size(); ++p) {
        const auto begin = colours.begin() + static_cast<std::ptrdiff_t>(p * MD_PALETTE_COLOURS);
        const auto end = colours.begin() + static_cast<std::ptrdiff_t>(
                                               std::min(colours.size(), (p + 1) * MD_PALETTE_COLOURS));
        // The bytes start empty and are filled by `encoded`; a failure there returns while all the
        // parts are still in memory and no file has been touched.
        OutputItem part{split_name(split, first_number + p), "", nullptr};
        std::string reason;
        PalNames names(input_name, part.name);
        names.part = true;
        names.first_palette = first_number + p;
        if (!encoded(*to, std::vector<PalColour>(begin, end), names, part.bytes, reason))
            return cli_failure(program, part.name + ": " + std::string(reason));
        parts.push_back(std::move(part));
    }
    std::string reason;
    if (!output_write_together(parts, reason)) {
        // With several parts the reason starts with the name of the one that failed.
        return cli_failure(program, parts.size() == 1 ? cannot_write(parts[0].name, reason) : "cannot write " + reason);
    }
    note_many();
    return 0;
}
