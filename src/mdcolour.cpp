#include "mdcolour.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <getopt.h>

MdColour md_colour(unsigned char high, unsigned char low)
{
    return MdColour{static_cast<unsigned char>((low >> 1) & 7), static_cast<unsigned char>((low >> 5) & 7),
                    static_cast<unsigned char>((high >> 1) & 7)};
}

std::size_t md_colours_of_words(const unsigned char *bytes, std::size_t size, bool little_endian, MdColour *colours)
{
    const std::size_t words = size / 2;
    for (std::size_t i = 0; i < words; ++i) {
        const unsigned char first = bytes[2 * i];
        const unsigned char second = bytes[2 * i + 1];
        colours[i] = little_endian ? md_colour(second, first) : md_colour(first, second);
    }
    return words;
}

std::uint16_t md_word(MdColour colour)
{
    return static_cast<std::uint16_t>((colour.blue & 7U) << 9 | (colour.green & 7U) << 5 | (colour.red & 7U) << 1);
}

// Console: the DAC as measured on the hardware. Linear: round(c * 255 / 7),
// round(c * 255 / 14) and round(127.5 + c * 255 / 14).
const MdLevelTable MD_LEVEL_TABLES[2] = {
    {MdLevels::Console,
     "console",
     {{0, 52, 87, 116, 144, 172, 206, 255}, {0, 29, 52, 70, 87, 101, 116, 130}, {130, 144, 158, 172, 187, 206, 228, 255}}},
    {MdLevels::Linear,
     "linear",
     {{0, 36, 73, 109, 146, 182, 219, 255}, {0, 18, 36, 55, 73, 91, 109, 128}, {128, 146, 164, 182, 200, 219, 237, 255}}},
};

const MdLevelTable *md_level_table(const char *name)
{
    for (const MdLevelTable &table : MD_LEVEL_TABLES) {
        if (std::strcmp(table.name, name) == 0)
            return &table;
    }
    return nullptr;
}

namespace {

const MdLevelTable &table_of(MdLevels levels)
{
    return MD_LEVEL_TABLES[levels == MdLevels::Console ? 0 : 1];
}

} // namespace

unsigned char md_level(MdLevels levels, MdMode mode, unsigned component)
{
    return table_of(levels).levels[static_cast<int>(mode)][component & 7U];
}

unsigned md_nearest_component(MdLevels levels, unsigned char value)
{
    const unsigned char *normal = table_of(levels).levels[0];
    unsigned best = 0;
    for (unsigned c = 1; c < 8; ++c) {
        // The levels rise, so the first of two equal distances is the lower.
        const int distance = value > normal[c] ? value - normal[c] : normal[c] - value;
        const int best_distance = value > normal[best] ? value - normal[best] : normal[best] - value;
        if (distance < best_distance)
            best = c;
    }
    return best;
}

namespace {

bool seek_forward(std::FILE *fp, std::uint64_t offset)
{
#ifdef _WIN32
    if (offset <= static_cast<std::uint64_t>(INT64_MAX) && _fseeki64(fp, static_cast<__int64>(offset), SEEK_CUR) == 0)
        return true;
#else
    if (offset <= static_cast<std::uint64_t>(INT64_MAX) && fseeko(fp, static_cast<off_t>(offset), SEEK_CUR) == 0)
        return true;
#endif
    return false;
}

} // namespace

int md_read_palettes(std::FILE *fp, const MdInput &input, MdPalettes &out, const unsigned char *prefix,
                     std::size_t prefix_size)
{
    out.words = 0;
    std::uint64_t skip_left = input.offset;
    const std::size_t skipped_prefix = skip_left < prefix_size ? static_cast<std::size_t>(skip_left) : prefix_size;
    skip_left -= skipped_prefix;
    if (skip_left > 0 && !seek_forward(fp, skip_left)) {
        // A pipe: the bytes before the offset are read and dropped.
        unsigned char skip[4096];
        while (skip_left > 0) {
            const std::size_t want = skip_left < sizeof skip ? static_cast<std::size_t>(skip_left) : sizeof skip;
            const std::size_t got = std::fread(skip, 1, want, fp);
            skip_left -= got;
            if (got < want)
                break;
        }
        if (std::ferror(fp))
            return -1;
        if (skip_left > 0)
            return 0;
    }

    const int count = input.count < 1 ? 0 : input.count > MD_MAX_PALETTES ? MD_MAX_PALETTES : input.count;
    unsigned char bytes[MD_MAX_PALETTES * MD_PALETTE_COLOURS * 2];
    const std::size_t want = static_cast<std::size_t>(count) * MD_PALETTE_COLOURS * 2;
    std::size_t got = 0;
    for (std::size_t i = skipped_prefix; i < prefix_size && got < want; ++i)
        bytes[got++] = prefix[i];
    while (got < want) {
        const std::size_t n = std::fread(bytes + got, 1, want - got, fp);
        got += n;
        if (n == 0)
            break;
    }
    if (std::ferror(fp))
        return -1;
    out.words = md_colours_of_words(bytes, got, input.little_endian, out.colours);
    return 0;
}

bool md_parse_number(const char *text, std::uint64_t max, std::uint64_t &value)
{
    unsigned base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    if (*text == '\0')
        return false;
    std::uint64_t v = 0;
    for (; *text != '\0'; ++text) {
        unsigned digit;
        if (*text >= '0' && *text <= '9')
            digit = static_cast<unsigned>(*text - '0');
        else if (base == 16 && *text >= 'a' && *text <= 'f')
            digit = static_cast<unsigned>(*text - 'a' + 10);
        else if (base == 16 && *text >= 'A' && *text <= 'F')
            digit = static_cast<unsigned>(*text - 'A' + 10);
        else
            return false;
        if (digit > max || v > (max - digit) / base)
            return false;
        v = v * base + digit;
    }
    value = v;
    return true;
}

const CliOption MD_INPUT_OPTIONS[MD_INPUT_OPTION_COUNT] = {
    {"levels", "TABLE", "console (default) or linear: the levels of a component"},
    {"offset", "N", "start N bytes into INPUT (decimal, or hex after 0x)"},
    {"count", "N", "at most N palettes, 1 to 128 (default 128)"},
    {"little-endian", nullptr, "the colour words are stored low byte first"},
    {"state", nullptr, "Gens save state: --offset=0x112 --count=4 --little-endian"},
};

bool md_apply_input_option(std::size_t index, const char *value, MdInput &input, MdLevels &levels,
                           std::string &problem)
{
    std::uint64_t number = 0;
    switch (index) {
    case 0:
        if (const MdLevelTable *table = md_level_table(value)) {
            levels = table->id;
            return true;
        }
        problem = std::string("invalid --levels '") + value + "': use console or linear";
        return false;
    case 1:
        if (md_parse_number(value, INT64_MAX, number)) {
            input.offset = number;
            return true;
        }
        problem = std::string("invalid --offset '") + value + "': a number of bytes, decimal or 0x hexadecimal";
        return false;
    case 2:
        if (md_parse_number(value, MD_MAX_PALETTES, number) && number >= 1) {
            input.count = static_cast<int>(number);
            return true;
        }
        problem = std::string("invalid --count '") + value + "': from 1 to 128";
        return false;
    case 3:
        input.little_endian = true;
        return true;
    default:
        input.offset = 0x112;
        input.count = 4;
        input.little_endian = true;
        return true;
    }
}

int cli_usage_error(const CliProgram &program, const std::string &problem)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program.name, problem.c_str(), program.name);
    return 2;
}

namespace {

struct CliEntry {
    const CliOption *option;
    bool shared;
    std::size_t index;
};

const CliOption HELP_OPTION{"help", nullptr, "print this help and exit"};
const CliOption VERSION_OPTION{"version", nullptr, "print the version and exit"};

std::vector<CliEntry> cli_entries(const CliProgram &program)
{
    std::vector<CliEntry> entries;
    for (std::size_t i = 0; i < program.option_count; ++i)
        entries.push_back({&program.options[i], false, i});
    for (std::size_t i = 0; i < MD_INPUT_OPTION_COUNT; ++i)
        entries.push_back({&MD_INPUT_OPTIONS[i], true, i});
    entries.push_back({&HELP_OPTION, false, 0});
    entries.push_back({&VERSION_OPTION, false, 0});
    return entries;
}

void print_help(const CliProgram &program, const std::vector<CliEntry> &entries)
{
    std::printf("Usage: %s %s\n%s\n\nOptions:\n", program.name, program.usage, program.summary);
    for (const CliEntry &entry : entries) {
        std::string left = std::string("--") + entry.option->name;
        if (entry.option->value_name != nullptr)
            left += std::string("=") + entry.option->value_name;
        std::printf("  %-20s %s\n", left.c_str(), entry.option->help);
    }
}

} // namespace

int cli_read_options(const CliProgram &program, int argc, char **argv, MdInput &input, MdLevels &levels,
                     CliOwnOption own, void *context)
{
    const std::vector<CliEntry> entries = cli_entries(program);
    std::vector<option> longopts;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        longopts.push_back({entries[i].option->name, entries[i].option->value_name != nullptr ? required_argument
                                                                                              : no_argument,
                            nullptr, static_cast<int>(256 + i)});
    }
    longopts.push_back({nullptr, 0, nullptr, 0});

    opterr = 0;
    optind = 1;
    for (;;) {
        const int got = getopt_long(argc, argv, ":", longopts.data(), nullptr);
        if (got == -1)
            return -1;
        if (got == '?' && optopt > 0 && optopt < 256)
            return cli_usage_error(program, std::string("unknown option '-") + static_cast<char>(optopt) + "'");
        const std::string arg = argv[optind - 1];
        const std::string given = arg.substr(0, arg.find('='));
        if (got == ':')
            return cli_usage_error(program, "option '" + given + "' needs a value");
        if (got == '?' && optopt >= 256)
            return cli_usage_error(program, "option '" + given + "' takes no value");
        if (got < 256 || static_cast<std::size_t>(got - 256) >= entries.size())
            return cli_usage_error(program, "unknown option '" + given + "'");

        const CliEntry &entry = entries[static_cast<std::size_t>(got - 256)];
        std::string problem;
        if (entry.option == &HELP_OPTION || entry.option == &VERSION_OPTION) {
            if (entry.option == &HELP_OPTION)
                print_help(program, entries);
            else
                std::printf("%s (zelvorin) %s\n", program.name, ZELVORIN_VERSION);
            if (std::fflush(stdout) != 0) {
                std::fprintf(stderr, "%s: cannot write to standard output: %s\n", program.name, std::strerror(errno));
                return 1;
            }
            return 0;
        }
        const bool ok = entry.shared ? md_apply_input_option(entry.index, optarg, input, levels, problem)
                                     : own(context, entry.index, optarg, problem);
        if (!ok)
            return cli_usage_error(program, problem);
    }
}
