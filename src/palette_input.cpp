#include "palette_input.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "native_path.h"
#include "states.h"
#include "stream_rest.h"

namespace {

constexpr std::size_t MAX_INPUT_BYTES = 16U << 20;
constexpr std::size_t HEAD_BYTES = 64;


// An input read whole, up to MAX_INPUT_BYTES: its bytes so far.
struct WholeInput {
    std::FILE *fp;
    const std::string &name;
    std::string bytes;
    bool regular;
    std::uint64_t size;

    // "" when the rest was read; else the message.
    std::string read_all()
    {
        if (regular && size > MAX_INPUT_BYTES)
            return too_large();
        const RestRead read = read_rest(fp, bytes, MAX_INPUT_BYTES);
        if (read == RestRead::Failed)
            return "cannot read " + name + ": " + std::strerror(errno);
        return read == RestRead::TooLarge ? too_large() : "";
    }
    std::string too_large() const
    {
        return name + ": larger than " + std::to_string(MAX_INPUT_BYTES) + " bytes; not a palette";
    }
};

PaletteRead failed(std::string &problem, std::string message)
{
    problem = std::move(message);
    return PaletteRead::Failed;
}

PaletteRead usage(std::string &problem, std::string message)
{
    problem = std::move(message);
    return PaletteRead::Usage;
}

} // namespace

InputFile::InputFile(const std::string &name)
{
    if (name == "-") {
        native_binary_input();
        fp_ = stdin;
    } else {
        fp_ = native_fopen(name.c_str(), "rb");
    }
}

InputFile::~InputFile()
{
    if (fp_ != nullptr && fp_ != stdin)
        std::fclose(fp_);
}

std::vector<CliOption> palette_input_options(PaletteRequest &request, const char *whose)
{
    std::vector<CliOption> rows = {
        {"from", "FORMAT", (std::string(whose) == "INPUT's" ? "INPUT's format (default: its first line or name, else md)"
                                                            : "the PALETTE files' format (default: as palconv tells)"),
         [&request](const char *value, std::string &problem) {
             request.from = pal_format_named(value);
             if (request.from == nullptr)
                 problem = std::string("invalid --from '") + value + "': use " + pal_format_names();
             return request.from != nullptr;
         }},
        {"rule", "RULE", "how an 8-bit value becomes a component: truncate (the\n"
                         "                       default), round or nearest; see below",
         [&request](const char *value, std::string &problem) {
             const MdRuleRow *rule = md_rule(value);
             if (rule == nullptr) {
                 problem = std::string("invalid --rule '") + value + "': use " + md_rule_names();
                 return false;
             }
             request.rule = rule->id;
             return true;
         }},
        {"truncate", nullptr, "the same as --rule=truncate",
         [&request](const char *, std::string &) {
             request.rule = MdRule::Truncate;
             return true;
         }},
    };
    std::vector<CliOption> md = cli_md_input_options(request.md);
    rows.insert(rows.end(), std::make_move_iterator(md.begin()), std::make_move_iterator(md.end()));
    return rows;
}

std::string palette_rule_help()
{
    std::string text = "Rules for an 8-bit colour (--rule), each component of v from 0 to 255:\n";
    for (const MdRuleRow &rule : MD_RULES) {
        char line[160];
        std::snprintf(line, sizeof line, "  %-9s%s\n", rule.name, rule.help);
        text += line;
    }
    return text;
}

PaletteRead palette_read(const std::string &name, const PaletteRequest &request, PaletteInput &out,
                         std::string &problem)
{
    const MdInputOptions &md = request.md;
    out = PaletteInput{};
    const auto md_options_refused = [&](const PalFormatInfo &format) {
        return usage(problem, std::string("the md input options do not apply to ") + format.name);
    };
    if (request.from != nullptr && !request.from->words && (md.layout_given || md.state))
        return md_options_refused(*request.from);
    // A name that only formats of no words have: the options cannot apply,
    // whether the file is of one of them or a save state, and it is not opened.
    const std::vector<const PalFormatInfo *> named = pal_formats_of_name(name);
    if (request.from == nullptr && md.layout_given && !md.ram && !named.empty() &&
        std::none_of(named.begin(), named.end(), [](const PalFormatInfo *f) { return f->words; }))
        return md_options_refused(*named.front());

    InputFile input(name);
    if (input.fp() == nullptr)
        return failed(problem, "cannot open " + name + ": " + std::strerror(errno));
    WholeInput whole{input.fp(), name, "", false, 0};
    whole.regular = native_regular_size(input.fp(), whole.size);

    char head[HEAD_BYTES];
    const std::size_t got = std::fread(head, 1, sizeof head, input.fp());
    if (std::ferror(input.fp()))
        return failed(problem, "cannot read " + name + ": " + std::strerror(errno));
    whole.bytes.assign(head, got);
    // A save state is told by its header, whatever its name.
    const bool state = state_kind_of(whole.bytes) != nullptr || md.state;
    const PalFormatInfo *from = request.from != nullptr ? request.from
                                : state                 ? &pal_format(PalFormat::Md)
                                                        : pal_format_of_content(whole.bytes);
    if (from == nullptr) {
        bool have_all = false;
        for (const PalFormatInfo *format : named) {
            if (!pal_told_by_content(*format, name)) {
                from = format;
                break;
            }
            if (!have_all) {
                const std::string read_problem = whole.read_all();
                if (!read_problem.empty())
                    return failed(problem, read_problem);
                have_all = true;
            }
            if (format->looks_like != nullptr && format->looks_like(whole.bytes)) {
                from = format;
                break;
            }
        }
        if (from == nullptr && !named.empty())
            return usage(problem, "cannot tell the format of '" + name + "' from its content; give --from");
        if (from == nullptr)
            from = &pal_format(PalFormat::Md);
    }
    if (!from->words && md.layout_given)
        return md_options_refused(*from);
    out.format = from;

    if (from->words) {
        MdInput words = md.input;
        words.little_endian = words.little_endian || from->id == PalFormat::MdLe;
        static MdPalettes palettes;
        const MdRead read = md_input_read(input.fp(), whole.bytes, words,
                                          MdSource{name.c_str(), md.state, md.ram, md.layout_given}, palettes, problem);
        if (read == MdRead::Usage)
            return PaletteRead::Usage;
        if (read == MdRead::Failed)
            return PaletteRead::Failed;
        for (std::size_t i = 0; i < palettes.words; ++i)
            out.colours.push_back(pal_from_md(palettes.colours[i], md.levels));
        if (out.colours.empty()) {
            return failed(problem, "no colour word at offset " +
                                       std::to_string(static_cast<unsigned long long>(md.input.offset)) + " of " + name);
        }
        return PaletteRead::Done;
    }
    const std::string read_problem = whole.read_all();
    if (!read_problem.empty())
        return failed(problem, read_problem);
    std::string decode_problem;
    if (!pal_decode(from->id, whole.bytes, md.levels, out.colours, decode_problem))
        return failed(problem, name + decode_problem);
    if (from->eight_bit)
        pal_set_components(out.colours, request.rule, md.levels);
    if (out.colours.empty())
        return failed(problem, name + ": no colour to convert");
    if (from->eight_bit) {
        out.merged = pal_merged_colours(out.colours);
        out.off_grid = pal_off_grid_report(out.colours, request.rule, md.levels);
    }
    return PaletteRead::Done;
}
