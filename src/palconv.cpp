#include "palconv.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdint>
#include <cstring>

#include "cli.h"
#include "native_path.h"
#include "output_file.h"
#include "tavcommn.h"

namespace {

constexpr std::size_t MAX_INPUT_BYTES = 16U << 20;
constexpr std::size_t HEAD_BYTES = 64;

struct ConvSettings {
    const PalFormatInfo *from = nullptr;
    const PalFormatInfo *to = nullptr;
    MdInputOptions md;
};

std::vector<CliOption> conv_options(ConvSettings &settings)
{
    const auto format_option = [](const char *name, const PalFormatInfo *&format) {
        return [name, &format](const char *value, std::string &problem) {
            format = pal_format_named(value);
            if (format == nullptr)
                problem = std::string("invalid --") + name + " '" + value + "': use " + pal_format_names();
            return format != nullptr;
        };
    };
    std::vector<CliOption> options = {
        {"from", "FORMAT", "INPUT's format (default: its first line or name, else md)",
         format_option("from", settings.from)},
        {"to", "FORMAT", "OUTPUT's format (default: from its name)", format_option("to", settings.to)},
    };
    std::vector<CliOption> md = cli_md_input_options(settings.md);
    options.insert(options.end(), std::make_move_iterator(md.begin()), std::make_move_iterator(md.end()));
    return options;
}

std::string summary()
{
    std::string text = "Converts the palettes of INPUT into OUTPUT, in one of these formats:\n";
    for (const PalFormatInfo &format : pal_formats()) {
        char line[160];
        std::snprintf(line, sizeof line, "  %-8s %-10s %s\n", format.name, format.extensions, format.layout);
        text += line;
    }
    text += "A first line that names a format decides, then the extension; .pal by content.\n"
            "- is standard input or output. --offset, --count, --little-endian and --state\n"
            "describe md input.";
    return text;
}

// The rest of a stream after `bytes`, up to MAX_INPUT_BYTES in all.
bool read_rest(std::FILE *fp, std::string &bytes, bool &too_large)
{
    char chunk[4096];
    std::size_t got;
    while (!too_large && (got = std::fread(chunk, 1, sizeof chunk, fp)) > 0) {
        bytes.append(chunk, got);
        too_large = bytes.size() > MAX_INPUT_BYTES;
    }
    return !std::ferror(fp);
}

std::string too_large_message(const std::string &name)
{
    return name + ": larger than " + std::to_string(MAX_INPUT_BYTES) + " bytes; not a palette";
}

class Input {
public:
    explicit Input(const std::string &name) : name_(name)
    {
        if (name == "-") {
            native_binary_input();
            fp_ = stdin;
        } else {
            fp_ = native_fopen(name.c_str(), "rb");
        }
    }
    ~Input()
    {
        if (fp_ != nullptr && fp_ != stdin)
            std::fclose(fp_);
    }
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;

    std::FILE *fp() const { return fp_; }
    const std::string &name() const { return name_; }

private:
    std::string name_;
    std::FILE *fp_ = nullptr;
};

} // namespace

int palconv_main(int argc, char **argv)
{
    const CliProgram program{"palconv", "[OPTIONS] INPUT OUTPUT", summary()};
    ConvSettings settings;
    const std::vector<CliOption> options = conv_options(settings);
    std::vector<std::string> operands;
    const int done = cli_parse(program, options, argc, argv, operands);
    if (done >= 0)
        return done;
    if (operands.size() < 2)
        return cli_usage_error(program, operands.empty() ? "no INPUT and OUTPUT given" : "no OUTPUT given");
    if (operands.size() > 2)
        return cli_usage_error(program, "too many arguments: '" + operands[2] + "'");
    const std::string &in_name = operands[0];
    const std::string &out_name = operands[1];
    MdInputOptions &md = settings.md;
    const auto md_options_refused = [&](const PalFormatInfo &format) {
        return cli_usage_error(program, std::string("the md input options do not apply to ") + format.name);
    };

    const PalFormatInfo *to = settings.to;
    if (to == nullptr) {
        const std::vector<const PalFormatInfo *> named = pal_formats_of_name(out_name);
        if (named.empty())
            return cli_usage_error(program, "cannot tell the format of '" + out_name + "' from its name; give --to");
        // A shared extension names, for writing, the format that says what it is.
        const auto headed = std::find_if(named.begin(), named.end(),
                                         [](const PalFormatInfo *format) { return format->header != nullptr; });
        to = headed != named.end() ? *headed : named.front();
    }
    if (settings.from != nullptr && !settings.from->words && md.layout_given)
        return md_options_refused(*settings.from);

    Input input(in_name);
    if (input.fp() == nullptr)
        return cli_failure(program, "cannot open " + in_name + ": " + std::strerror(errno));
    std::uint64_t size = 0;
    const bool regular = native_regular_size(input.fp(), size);

    const PalFormatInfo *from = settings.from;
    std::string bytes;
    bool too_large = false;
    if (from == nullptr) {
        char head[HEAD_BYTES];
        const std::size_t got = std::fread(head, 1, sizeof head, input.fp());
        if (std::ferror(input.fp()))
            return cli_failure(program, "cannot read " + in_name + ": " + std::strerror(errno));
        bytes.assign(head, got);
        from = pal_format_of_content(bytes);
    }
    if (from == nullptr) {
        const std::vector<const PalFormatInfo *> named = pal_formats_of_name(in_name);
        if (named.size() == 1) {
            from = named.front();
        } else if (named.size() > 1) {
            // An extension that several formats use: the whole file decides.
            if (regular && size > MAX_INPUT_BYTES)
                return cli_failure(program, too_large_message(in_name));
            if (!read_rest(input.fp(), bytes, too_large))
                return cli_failure(program, "cannot read " + in_name + ": " + std::strerror(errno));
            if (too_large)
                return cli_failure(program, too_large_message(in_name));
            for (const PalFormatInfo *format : named) {
                if (from == nullptr && format->looks_like != nullptr && format->looks_like(bytes))
                    from = format;
            }
            if (from == nullptr)
                return cli_usage_error(program, "cannot tell the format of '" + in_name +
                                                    "' from its content; give --from");
        } else {
            from = &pal_format(PalFormat::Md);
        }
    }
    if (!from->words && md.layout_given)
        return md_options_refused(*from);

    std::vector<PalColour> colours;
    if (from->words) {
        md.input.little_endian = md.input.little_endian || from->id == PalFormat::MdLe;
        errno = 0;
        if (pal_read_md(input.fp(), md.input, md.levels, colours, reinterpret_cast<const unsigned char *>(bytes.data()),
                        bytes.size()) != 0)
            return cli_failure(program, "cannot read " + in_name + ": " + std::strerror(errno));
        if (colours.empty()) {
            return cli_failure(program, "no colour word at offset " +
                                            std::to_string(static_cast<unsigned long long>(md.input.offset)) + " of " +
                                            in_name);
        }
    } else {
        if (regular && size > MAX_INPUT_BYTES)
            return cli_failure(program, too_large_message(in_name));
        if (!read_rest(input.fp(), bytes, too_large))
            return cli_failure(program, "cannot read " + in_name + ": " + std::strerror(errno));
        if (too_large)
            return cli_failure(program, too_large_message(in_name));
        std::string problem;
        if (!pal_decode(from->id, bytes, md.levels, colours, problem))
            return cli_failure(program, in_name + problem);
    }

    if (colours.empty())
        return cli_failure(program, in_name + ": no colour to convert");
    if (to->capacity != 0 && colours.size() > to->capacity) {
        return cli_failure(program, out_name + ": " + std::to_string(colours.size()) + " colours asked, and " +
                                        to->name + " holds " + std::to_string(to->capacity));
    }
    const std::string out = pal_encode(to->id, colours, filename_from_path(in_name.c_str()));
    std::string reason;
    if (!output_write_bytes(out_name, out, reason))
        return cli_failure(program, "cannot write " + out_name + ": " + reason);
    return 0;
}
