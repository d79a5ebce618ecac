#include "palconv.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdint>
#include <cstring>

#include <getopt.h>

#include "native_path.h"
#include "tavcommn.h"

const PalFormatInfo PAL_FORMATS[PAL_FORMAT_COUNT] = {
    {"md", nullptr, nullptr, "colour words, 2 bytes each, high byte first", 0, PalFormat::Md, false},
    {"md-le", nullptr, nullptr, "colour words, low byte first", 0, PalFormat::MdLe, false},
    {"megpal", nullptr, nullptr, "zelvorin's palette files: red, green, blue, 0 to 56 by 8", 0,
     PalFormat::Megpal, false},
    {"jasc", nullptr, "JASC-PAL", "JASC-PAL text, as Paint Shop Pro and Aseprite read", 0, PalFormat::Jasc, true},
    {"gpl", ".gpl", "GIMP Palette", "GIMP palette text", 0, PalFormat::Gpl, true},
    {"act", ".act", nullptr, "Adobe colour table, 772 bytes", 256, PalFormat::Act, true},
    {"hex", ".hex", nullptr, "one rrggbb a line", 0, PalFormat::Hex, true},
};

const PalFormatInfo *pal_format_named(const char *name)
{
    for (const PalFormatInfo &format : PAL_FORMATS) {
        if (std::strcmp(format.name, name) == 0)
            return &format;
    }
    return nullptr;
}

const PalFormatInfo &pal_format(PalFormat id)
{
    return PAL_FORMATS[static_cast<std::size_t>(id)];
}

const PalFormatInfo *pal_format_of_name(const std::string &name)
{
    const std::string base = filename_from_path(name.c_str());
    const std::size_t dot = base.rfind('.');
    if (dot == std::string::npos)
        return nullptr;
    std::string extension = base.substr(dot);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    const auto *found = std::find_if(std::begin(PAL_FORMATS), std::end(PAL_FORMATS), [&](const PalFormatInfo &format) {
        return format.extension != nullptr && extension == format.extension;
    });
    return found == std::end(PAL_FORMATS) ? nullptr : found;
}

namespace {

// The first line, without its CR.
std::string first_line(const std::string &bytes)
{
    std::string line = bytes.substr(0, bytes.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

} // namespace

const PalFormatInfo *pal_format_of_content(const std::string &bytes)
{
    const std::string line = first_line(bytes);
    const auto *found = std::find_if(std::begin(PAL_FORMATS), std::end(PAL_FORMATS), [&](const PalFormatInfo &format) {
        return format.header != nullptr && line == format.header;
    });
    return found == std::end(PAL_FORMATS) ? nullptr : found;
}

PalColour pal_from_md(MdColour md, MdLevels levels)
{
    PalColour c{};
    c.md = md;
    c.rgb[0] = md_level(levels, MdMode::Normal, md.red);
    c.rgb[1] = md_level(levels, MdMode::Normal, md.green);
    c.rgb[2] = md_level(levels, MdMode::Normal, md.blue);
    return c;
}

PalColour pal_from_rgb(unsigned char red, unsigned char green, unsigned char blue, MdLevels levels)
{
    PalColour c{};
    c.rgb[0] = red;
    c.rgb[1] = green;
    c.rgb[2] = blue;
    c.md = MdColour{static_cast<unsigned char>(md_nearest_component(levels, red)),
                    static_cast<unsigned char>(md_nearest_component(levels, green)),
                    static_cast<unsigned char>(md_nearest_component(levels, blue))};
    return c;
}

int pal_read_md(std::FILE *fp, const MdInput &input, MdLevels levels, std::vector<PalColour> &colours,
                const unsigned char *prefix, std::size_t prefix_size)
{
    static MdPalettes palettes;
    if (md_read_palettes(fp, input, palettes, prefix, prefix_size) != 0)
        return -1;
    colours.clear();
    for (std::size_t i = 0; i < palettes.words; ++i)
        colours.push_back(pal_from_md(palettes.colours[i], levels));
    return 0;
}

namespace {

// A text file split into lines, each without its LF or CR LF.
std::vector<std::string> lines_of(const std::string &bytes)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string::npos)
            end = bytes.size();
        std::string line = bytes.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> words_of(const std::string &line)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

bool parse_decimal(const std::string &word, std::uint64_t max, std::uint64_t &value)
{
    return word.find_first_not_of("0123456789") == std::string::npos && md_parse_number(word.c_str(), max, value);
}

std::string at_line(std::size_t index, const std::string &what)
{
    return ":" + std::to_string(index + 1) + ": " + what;
}

// The first three words of a line as levels of 0 to 255.
bool rgb_of_words(const std::vector<std::string> &words, std::size_t line, unsigned char rgb[3], std::string &problem)
{
    if (words.size() < 3) {
        problem = at_line(line, "too few numbers, want R G B");
        return false;
    }
    for (std::size_t k = 0; k < 3; ++k) {
        std::uint64_t value = 0;
        if (!parse_decimal(words[k], UINT64_MAX, value)) {
            problem = at_line(line, "'" + words[k] + "' is not a number");
            return false;
        }
        if (value > 255) {
            problem = at_line(line, words[k] + " is out of 0 to 255");
            return false;
        }
        rgb[k] = static_cast<unsigned char>(value);
    }
    return true;
}

bool decode_jasc(const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours, std::string &problem)
{
    const std::vector<std::string> lines = lines_of(bytes);
    if (lines.empty() || lines[0] != "JASC-PAL") {
        problem = at_line(0, "missing the JASC-PAL header");
        return false;
    }
    if (lines.size() < 2 || lines[1] != "0100") {
        problem = at_line(1, "missing the version line 0100");
        return false;
    }
    std::uint64_t count = 0;
    const std::vector<std::string> count_words = lines.size() > 2 ? words_of(lines[2]) : std::vector<std::string>{};
    if (count_words.size() != 1 || !parse_decimal(count_words[0], 1U << 20, count)) {
        problem = at_line(2, "missing the colour count");
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t line = 3 + i;
        if (line >= lines.size() || words_of(lines[line]).empty()) {
            problem = at_line(line < lines.size() ? line : lines.size(),
                              std::to_string(i) + " colour lines, fewer than the count of " + std::to_string(count));
            return false;
        }
        unsigned char rgb[3];
        if (!rgb_of_words(words_of(lines[line]), line, rgb, problem))
            return false;
        colours.push_back(pal_from_rgb(rgb[0], rgb[1], rgb[2], levels));
    }
    return true;
}

bool decode_gpl(const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours, std::string &problem)
{
    const std::vector<std::string> lines = lines_of(bytes);
    if (lines.empty() || lines[0] != "GIMP Palette") {
        problem = at_line(0, "missing the GIMP Palette header");
        return false;
    }
    for (std::size_t line = 1; line < lines.size(); ++line) {
        const std::string &text = lines[line];
        const std::vector<std::string> words = words_of(text);
        if (words.empty() || words[0][0] == '#' || text.rfind("Name:", 0) == 0 || text.rfind("Columns:", 0) == 0 ||
            text.rfind("Channels:", 0) == 0)
            continue;
        unsigned char rgb[3];
        if (!rgb_of_words(words, line, rgb, problem))
            return false;
        colours.push_back(pal_from_rgb(rgb[0], rgb[1], rgb[2], levels));
    }
    return true;
}

bool decode_hex(const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours, std::string &problem)
{
    const std::vector<std::string> lines = lines_of(bytes);
    for (std::size_t line = 0; line < lines.size(); ++line) {
        const std::vector<std::string> words = words_of(lines[line]);
        if (words.empty())
            continue;
        std::uint64_t value = 0;
        if (words.size() != 1 || words[0].size() != 6 || !md_parse_number(("0x" + words[0]).c_str(), 0xFFFFFF, value)) {
            problem = at_line(line, "'" + lines[line] + "' is not a colour rrggbb");
            return false;
        }
        colours.push_back(pal_from_rgb(static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 8),
                                       static_cast<unsigned char>(value), levels));
    }
    return true;
}

bool decode_act(const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours, std::string &problem)
{
    std::size_t count = 256;
    if (bytes.size() == 772) {
        const auto *tail = reinterpret_cast<const unsigned char *>(bytes.data()) + 768;
        count = static_cast<std::size_t>(tail[0] << 8 | tail[1]);
        if (count == 0 || count > 256) {
            problem = ": colour count " + std::to_string(count) + " is out of 1 to 256";
            return false;
        }
    } else if (bytes.size() != 768) {
        problem = ": " + std::to_string(bytes.size()) + " bytes; a colour table has 768 or 772";
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const auto *p = reinterpret_cast<const unsigned char *>(bytes.data()) + 3 * i;
        colours.push_back(pal_from_rgb(p[0], p[1], p[2], levels));
    }
    return true;
}

bool decode_megpal(const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours, std::string &problem)
{
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto v = static_cast<unsigned char>(bytes[i]);
        if (v % 8 != 0 || v > 56) {
            problem = ": byte " + std::to_string(i) + " is " + std::to_string(v) + ", not a level of this format";
            return false;
        }
    }
    if (bytes.size() % 3 != 0) {
        problem = ": " + std::to_string(bytes.size()) + " bytes, not a whole number of 3-byte entries";
        return false;
    }
    for (std::size_t i = 0; i + 2 < bytes.size(); i += 3) {
        const auto component = [&](std::size_t k) { return static_cast<unsigned char>(bytes[i + k] / 8); };
        colours.push_back(pal_from_md(MdColour{component(0), component(1), component(2)}, levels));
    }
    return true;
}

bool decode_md(const std::string &bytes, bool little_endian, MdLevels levels, std::vector<PalColour> &colours)
{
    std::vector<MdColour> words(bytes.size() / 2);
    md_colours_of_words(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), little_endian,
                        words.data());
    std::transform(words.begin(), words.end(), std::back_inserter(colours),
                   [levels](MdColour word) { return pal_from_md(word, levels); });
    return true;
}

} // namespace

bool pal_decode(PalFormat format, const std::string &bytes, MdLevels levels, std::vector<PalColour> &colours,
                std::string &problem)
{
    colours.clear();
    switch (format) {
    case PalFormat::Md:
    case PalFormat::MdLe:
        return decode_md(bytes, format == PalFormat::MdLe, levels, colours);
    case PalFormat::Megpal:
        return decode_megpal(bytes, levels, colours, problem);
    case PalFormat::Jasc:
        return decode_jasc(bytes, levels, colours, problem);
    case PalFormat::Gpl:
        return decode_gpl(bytes, levels, colours, problem);
    case PalFormat::Act:
        return decode_act(bytes, levels, colours, problem);
    case PalFormat::Hex:
        return decode_hex(bytes, levels, colours, problem);
    }
    return false;
}

namespace {

template <typename... Values>
void append(std::string &out, const char *format, Values... values)
{
    char line[96];
    const int n = std::snprintf(line, sizeof line, format, values...);
    out.append(line, n > 0 ? static_cast<std::size_t>(n) : 0);
}

} // namespace

std::string pal_encode(PalFormat format, const std::vector<PalColour> &colours, const std::string &name)
{
    std::string out;
    switch (format) {
    case PalFormat::Md:
    case PalFormat::MdLe:
        for (const PalColour &c : colours) {
            unsigned char word[2];
            if (format == PalFormat::Md)
                write_short_be_buf(word, md_word(c.md));
            else
                write_short_le_buf(word, md_word(c.md));
            out.append(reinterpret_cast<const char *>(word), 2);
        }
        break;
    case PalFormat::Megpal:
        for (const PalColour &c : colours) {
            out.push_back(static_cast<char>(c.md.red * 8));
            out.push_back(static_cast<char>(c.md.green * 8));
            out.push_back(static_cast<char>(c.md.blue * 8));
        }
        break;
    case PalFormat::Jasc:
        append(out, "JASC-PAL\r\n0100\r\n%u\r\n", static_cast<unsigned>(colours.size()));
        for (const PalColour &c : colours)
            append(out, "%u %u %u\r\n", unsigned{c.rgb[0]}, unsigned{c.rgb[1]}, unsigned{c.rgb[2]});
        break;
    case PalFormat::Gpl:
        out = "GIMP Palette\nName: " + name + "\nColumns: 16\n#\n";
        for (std::size_t i = 0; i < colours.size(); ++i) {
            const PalColour &c = colours[i];
            append(out, "%3u %3u %3u\tpalette %02u colour %X\n", unsigned{c.rgb[0]}, unsigned{c.rgb[1]},
                   unsigned{c.rgb[2]}, static_cast<unsigned>(i / 16), static_cast<unsigned>(i % 16));
        }
        break;
    case PalFormat::Act: {
        out.assign(772, '\0');
        for (std::size_t i = 0; i < colours.size() && i < 256; ++i) {
            for (std::size_t k = 0; k < 3; ++k)
                out[3 * i + k] = static_cast<char>(colours[i].rgb[k]);
        }
        unsigned char tail[4];
        write_short_be_buf(tail, static_cast<std::uint16_t>(colours.size()));
        write_short_be_buf(tail + 2, 0xFFFF);
        out.replace(768, 4, reinterpret_cast<const char *>(tail), 4);
        break;
    }
    case PalFormat::Hex:
        for (const PalColour &c : colours)
            append(out, "%02x%02x%02x\n", unsigned{c.rgb[0]}, unsigned{c.rgb[1]}, unsigned{c.rgb[2]});
        break;
    }
    return out;
}

namespace {

const CliOption CONV_OPTIONS[] = {
    {"from", "FORMAT", "INPUT's format (default: its first line or name, else md)"},
    {"to", "FORMAT", "OUTPUT's format (default: from its name)"},
};

struct ConvOptions {
    const PalFormatInfo *from = nullptr;
    const PalFormatInfo *to = nullptr;
};

std::string format_names()
{
    std::string names;
    for (std::size_t i = 0; i < PAL_FORMAT_COUNT; ++i)
        names += std::string(i == 0 ? "" : i + 1 == PAL_FORMAT_COUNT ? " or " : ", ") + PAL_FORMATS[i].name;
    return names;
}

bool apply_conv_option(void *context, std::size_t index, const char *value, std::string &problem)
{
    auto &options = *static_cast<ConvOptions *>(context);
    const PalFormatInfo *format = pal_format_named(value);
    if (format == nullptr) {
        problem = std::string("invalid --") + CONV_OPTIONS[index].name + " '" + value + "': use " + format_names();
        return false;
    }
    (index == 0 ? options.from : options.to) = format;
    return true;
}

constexpr std::size_t MAX_INPUT_BYTES = 16U << 20;

// The rest of a stream after `bytes`, up to MAX_INPUT_BYTES in all.
bool read_rest(std::FILE *fp, std::string &bytes, bool &too_large)
{
    char chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, fp)) > 0) {
        bytes.append(chunk, got);
        if (bytes.size() > MAX_INPUT_BYTES) {
            too_large = true;
            return true;
        }
    }
    return !std::ferror(fp);
}

bool is_regular_or_missing(const std::string &name)
{
    return !native_exists(name.c_str()) || native_is_regular(name.c_str(), true);
}

// Where a new file must land: the file a symbolic link leads to, else the name.
std::string final_name(const std::string &name)
{
#ifndef _WIN32
    struct stat st {};
    if (lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char *resolved = realpath(name.c_str(), nullptr)) {
            std::string target = resolved;
            std::free(resolved);
            return target;
        }
    }
#endif
    return name;
}

std::string folder_of(const std::string &name)
{
#ifdef _WIN32
    const std::size_t cut = name.find_last_of("/\\");
#else
    const std::size_t cut = name.rfind('/');
#endif
    return cut == std::string::npos ? std::string() : name.substr(0, cut + 1);
}

// A new file beside `target` that nobody else has; its name, or "".
std::string create_temporary(const std::string &target, int &error)
{
    const std::string stem = folder_of(target) + "." + filename_from_path(target.c_str()) + ".";
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
#ifdef _WIN32
        const unsigned long id = GetCurrentProcessId();
#else
        const auto id = static_cast<unsigned long>(getpid());
#endif
        std::string name = stem + std::to_string(id) + "-" + std::to_string(attempt) + ".tmp";
        const int fd = native_create_exclusive(name.c_str());
        if (fd >= 0) {
#ifdef _WIN32
            _close(fd);
#else
            struct stat st {};
            if (stat(target.c_str(), &st) == 0)
                (void)fchmod(fd, st.st_mode & 07777);
            close(fd);
#endif
            return name;
        }
        if (errno != EEXIST) {
            error = errno;
            return "";
        }
    }
    error = EEXIST;
    return "";
}

// Stores `bytes` as `name`, the palette files through the library's writer.
bool store(const std::string &name, const std::string &bytes, bool palette_file)
{
    if (palette_file) {
        const auto *palette = reinterpret_cast<const unsigned char *>(bytes.data());
        errno = 0;
        const bool ok = write_palette_rgb(palette, name.c_str(), static_cast<unsigned>(bytes.size() / 3)) == 0;
        if (!ok && errno == 0)
            errno = EIO;
        return ok;
    }
    std::FILE *fp = native_fopen(name.c_str(), "wb");
    if (fp == nullptr)
        return false;
    const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
    int error = written ? 0 : errno;
    if (std::fclose(fp) != 0 && error == 0)
        error = errno;
    errno = error;
    return written && error == 0;
}

// A whole new OUTPUT or none: a temporary file in its folder, then renamed.
// A device or other special file is written in place, never replaced.
bool write_output(const std::string &output, const std::string &bytes, bool palette_file, int &error)
{
    if (!is_regular_or_missing(output)) {
        const bool ok = store(output, bytes, palette_file);
        error = errno;
        return ok;
    }
    const std::string target = final_name(output);
    const std::string temporary = create_temporary(target, error);
    if (temporary.empty())
        return false;
    if (!store(temporary, bytes, palette_file) || !native_replace(temporary.c_str(), target.c_str())) {
        error = errno;
        native_remove(temporary.c_str());
        return false;
    }
    return true;
}

int fail(const std::string &message)
{
    std::fprintf(stderr, "palconv: %s\n", message.c_str());
    return 1;
}

} // namespace

int palconv_main(int argc, char **argv)
{
    std::string summary = "Converts the palettes of INPUT into OUTPUT, in one of these formats:\n";
    for (const PalFormatInfo &format : PAL_FORMATS) {
        char line[128];
        std::snprintf(line, sizeof line, "  %-8s %s\n", format.name, format.layout);
        summary += line;
    }
    summary += "--offset, --count, --little-endian and --state describe md input.";
    const CliProgram program{"palconv", "[OPTIONS] INPUT OUTPUT", summary.c_str(), CONV_OPTIONS,
                             sizeof CONV_OPTIONS / sizeof CONV_OPTIONS[0]};

    ConvOptions options;
    MdInput input;
    MdLevels levels = MdLevels::Console;
    const int done = cli_read_options(program, argc, argv, input, levels, apply_conv_option, &options);
    if (done >= 0)
        return done;
    if (argc - optind < 2)
        return cli_usage_error(program, argc == optind ? "no INPUT and OUTPUT given" : "no OUTPUT given");
    if (argc - optind > 2)
        return cli_usage_error(program, std::string("too many arguments: '") + argv[optind + 2] + "'");
    const std::string in_name = argv[optind];
    const std::string out_name = argv[optind + 1];
    const bool md_options = input.offset != 0 || input.count != MD_MAX_PALETTES || input.little_endian;

    const PalFormatInfo *to = options.to != nullptr ? options.to : pal_format_of_name(out_name);
    if (to == nullptr)
        return cli_usage_error(program, "cannot tell the format of '" + out_name + "' from its name; give --to");
    if (options.from != nullptr && options.from->id != PalFormat::Md && options.from->id != PalFormat::MdLe &&
        md_options)
        return cli_usage_error(program, std::string("the md input options do not apply to ") + options.from->name);

    std::FILE *fp = native_fopen(in_name.c_str(), "rb");
    if (fp == nullptr)
        return fail("cannot open " + in_name + ": " + std::strerror(errno));

    const PalFormatInfo *from = options.from != nullptr ? options.from : pal_format_of_name(in_name);
    std::string head;
    if (from == nullptr) {
        char peek[16];
        const std::size_t got = std::fread(peek, 1, sizeof peek, fp);
        head.assign(peek, got);
        from = pal_format_of_content(head);
        if (from == nullptr)
            from = &pal_format(PalFormat::Md);
    }
    if (from->id != PalFormat::Md && from->id != PalFormat::MdLe && md_options) {
        std::fclose(fp);
        return cli_usage_error(program, std::string("the md input options do not apply to ") + from->name);
    }

    std::vector<PalColour> colours;
    if (from->id == PalFormat::Md || from->id == PalFormat::MdLe) {
        input.little_endian = input.little_endian || from->id == PalFormat::MdLe;
        const bool read_ok = !std::ferror(fp) && pal_read_md(fp, input, levels, colours,
                                                             reinterpret_cast<const unsigned char *>(head.data()),
                                                             head.size()) == 0;
        const int read_errno = errno;
        std::fclose(fp);
        if (!read_ok)
            return fail("cannot read " + in_name + ": " + std::strerror(read_errno));
        if (colours.empty()) {
            return fail("no colour word at offset " + std::to_string(static_cast<unsigned long long>(input.offset)) +
                        " of " + in_name);
        }
    } else {
        bool too_large = false;
        std::string bytes = head;
        if (from->id == PalFormat::Megpal) {
            std::fclose(fp);
            // Palette files go through the library's reader, whole.
            const std::int32_t length = file_length(in_name.c_str());
            if (length < 0)
                return fail("cannot read " + in_name + ": not a regular file of palette entries");
            too_large = static_cast<std::size_t>(length) > MAX_INPUT_BYTES;
            if (!too_large) {
                std::vector<unsigned char> palette((static_cast<std::size_t>(length) + 2) / 3 * 3);
                errno = 0;
                const int status = read_palette_rgb(palette.data(), in_name.c_str(),
                                                    static_cast<unsigned>(palette.size() / 3));
                if (status == 1 || (status == 2 && palette.size() == static_cast<std::size_t>(length)))
                    return fail("cannot read " + in_name + ": " + std::strerror(errno != 0 ? errno : EIO));
                bytes.assign(reinterpret_cast<const char *>(palette.data()), static_cast<std::size_t>(length));
            }
        } else {
            const bool read_ok = read_rest(fp, bytes, too_large);
            const int read_errno = errno;
            std::fclose(fp);
            if (!read_ok)
                return fail("cannot read " + in_name + ": " + std::strerror(read_errno));
        }
        if (too_large)
            return fail(in_name + ": larger than " + std::to_string(MAX_INPUT_BYTES) + " bytes; not a palette");
        std::string problem;
        if (!pal_decode(from->id, bytes, levels, colours, problem))
            return fail(in_name + problem);
    }

    if (colours.empty())
        return fail(in_name + ": no colour to convert");
    if (to->capacity != 0 && colours.size() > to->capacity) {
        return fail(out_name + ": " + std::to_string(colours.size()) + " colours asked, and " + to->name +
                    " holds " + std::to_string(to->capacity));
    }
    const std::string bytes = pal_encode(to->id, colours, filename_from_path(in_name.c_str()));
    int error = 0;
    if (!write_output(out_name, bytes, to->id == PalFormat::Megpal, error))
        return fail("cannot write " + out_name + ": " + std::strerror(error != 0 ? error : EIO));
    return 0;
}
