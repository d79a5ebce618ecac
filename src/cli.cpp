/*
 * Gives command-line programs their shared frame: options and help, messages with exit statuses,
 * and an orderly end when memory runs out. The option builders return rows whose handlers write
 * straight into the caller's request, and cli_parse walks the arguments, finds the row for each
 * option and calls its handler at once. cli_run_main wraps a program's main path and first fills
 * the file's static variables, which the out-of-memory report reads from the main path and from a
 * terminate handler alike. cli_parse returns -1 to go on, or else the status to exit with.
 */
#include "cli.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <new>
#include <system_error>
#include <thread>

#include "native_path.h"
#include "palette_input.h"

// Takes digits only: a sign, a space, an empty text or a bare "0x" is refused. `value` is written
// only on success.
bool cli_parse_number(const char *text, std::uint64_t max, std::uint64_t &value)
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
        // Tests before multiplying, so v never overflows or passes max. With max 255 and v 25, a
        // digit 6 gives (255 - 6) / 10 = 24, less than 25, and is refused; a digit 5 gives 25 and
        // passes. The first half keeps max - digit from wrapping below zero.
        if (digit > max || v > (max - digit) / base)
            return false;
        v = v * base + digit;
    }
    value = v;
    return true;
}

static_assert(MD_MAX_PALETTES == 524288, "--count's help gives the limit");

// The handlers hold `md` by reference, so it must outlive the returned rows; the list of table
// names is copied into its handler. A handler returns false with `problem` set, and then leaves
// `md` as it was.
std::vector<CliOption> cli_md_input_options(MdInputOptions &md)
{
    const std::string tables = md_level_table_names();
    return {
        {"levels", "TABLE", "the levels of a component: console (the default), linear,\n"
                            "                       blastem, step34 or step32",
         [&md, tables](const char *value, std::string &problem) {
             if (const MdLevelTable *table = md_level_table(value)) {
                 md.levels = table->id;
                 md.levels_given = true;
                 return true;
             }
             problem = std::string("invalid --levels '") + value + "': use " + tables;
             return false;
         }},
        {"offset", "N", "start N bytes into INPUT (decimal, or hex after 0x)",
         [&md](const char *value, std::string &problem) {
             // The limit is INT64_MAX although the number is unsigned, so an accepted offset also
             // fits a signed 64-bit type.
             std::uint64_t number = 0;
             if (cli_parse_number(value, INT64_MAX, number)) {
                 md.input.offset = number;
                 md.layout_given = true;
                 return true;
             }
             problem = std::string("invalid --offset '") + value + "': a number of bytes, decimal or 0x hexadecimal";
             return false;
         }},
        {"count", "N", "at most N palettes, 1 to 524288 (default: every one)",
         [&md](const char *value, std::string &problem) {
             std::uint64_t number = 0;
             // The parser checks the upper limit alone, so zero is refused here.
             if (cli_parse_number(value, MD_MAX_PALETTES, number) && number >= 1) {
                 md.input.count = static_cast<std::size_t>(number);
                 md.layout_given = true;
                 return true;
             }
             problem = std::string("invalid --count '") + value + "': from 1 to " + std::to_string(MD_MAX_PALETTES);
             return false;
         }},
        {"little-endian", nullptr, "the colour words are stored low byte first",
         [&md](const char *, std::string &) {
             md.input.little_endian = true;
             md.layout_given = true;
             return true;
         }},
        {"state", nullptr, "INPUT must be a save state (one is told by its header)",
         [&md](const char *, std::string &) {
             md.state = true;
             return true;
         }},
        {"ram", nullptr, "a save state's work RAM, from --offset (0xFFxxxx too)",
         [&md](const char *, std::string &) {
             md.ram = true;
             // Work RAM exists only in a save state, so --ram implies --state and the two need not
             // be given together.
             md.state = true;
             return true;
         }},
    };
}

std::vector<CliOption> cli_palette_input_options(PaletteRequest &request, const char *whose)
{
    // The handlers refer to `request`, which must outlive the rows. `whose` changes nothing but
    // the help of --from, and is compared by its text, not its address.
    std::vector<CliOption> rows = {
        {"from", "FORMAT", (std::string(whose) == "INPUT's" ? "INPUT's format (default: its first line or name, else md)"
                                                            : "the PALETTE files' format (default: as palconv tells)"),
         [&request](const char *value, std::string &problem) {
             // Unlike the other handlers, this one stores the lookup's result even when it is
             // null, so a refused --from clears the format set before.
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
    // Help prints rows in the order of the vector, so the Mega Drive options come after these
    // three.
    rows.insert(rows.end(), std::make_move_iterator(md.begin()), std::make_move_iterator(md.end()));
    return rows;
}

std::string cli_rule_help()
{
    std::string text = "Rules for an 8-bit colour (--rule), each component of v from 0 to 255:\n";
    for (const MdRuleRow &rule : MD_RULES) {
        // A line longer than 159 characters would be cut and lose its line break, so a rule's help
        // has to stay within that.
        char line[160];
        std::snprintf(line, sizeof line, "  %-9s%s\n", rule.name, rule.help);
        text += line;
    }
    return text;
}

// Status 2 marks a wrong command line, and cli_failure's 1 a run that failed, so a script can tell
// them apart.
int cli_usage_error(const CliProgram &program, const std::string &problem)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program.name, problem.c_str(), program.name);
    return 2;
}

int cli_failure(const CliProgram &program, const std::string &message)
{
    std::fprintf(stderr, "%s: %s\n", program.name, message.c_str());
    return 1;
}

namespace {

// Plain pointers and an int, so that reporting needs no allocation. The name is kept as a pointer,
// not copied: the string given to cli_run_main must last as long as the process may report.
const char *main_name = "";
int main_failure_status = 1;
std::terminate_handler before_main = nullptr;

// Rethrows the exception to sort it by type. `thrown` must not be null, as std::rethrow_exception
// requires; the terminate handler tests that first.
bool is_out_of_memory(const std::exception_ptr &thrown)
{
    try {
        std::rethrow_exception(thrown);
    } catch (const std::bad_alloc &) {
        return true;
    } catch (const std::system_error &e) {
        // A thread that cannot be started for want of memory (or of room for its stack).
        return e.code() == std::errc::resource_unavailable_try_again || e.code() == std::errc::not_enough_memory;
    } catch (...) {
        return false;
    }
}

int report_out_of_memory()
{
    // Nothing here may allocate: the message is put out piece by piece.
    std::fputs(main_name, stderr);
    std::fputs(": out of memory: the run needs more than the system gives it, so it stopped and wrote nothing\n", stderr);
    // Needed before std::_Exit, which is not bound to flush open streams.
    std::fflush(stderr);
    return main_failure_status;
}

// Out of memory in a thread of the run ends the whole run as in its main path.
[[noreturn]] void terminate_out_of_memory()
{
    static std::atomic_flag ending = ATOMIC_FLAG_INIT;
    // In a terminate handler this gives the exception nobody caught, or null when std::terminate
    // was called for another reason, which then goes to the earlier handler.
    const std::exception_ptr thrown = std::current_exception();
    if (thrown && is_out_of_memory(thrown)) {
        // test_and_set returns false to the first thread and true to later ones. Several threads
        // may run out of memory together; the later ones wait here, so the clean-up and the
        // message happen once.
        if (ending.test_and_set()) {
            for (;;)
                std::this_thread::sleep_for(std::chrono::seconds(1));  // the first to come ends the process
        }
        // std::_Exit runs no destructors and no atexit functions, so temporary files have to be
        // removed explicitly before it.
        native_remove_temporaries();
        std::_Exit(report_out_of_memory());
    }
    if (before_main != nullptr)
        before_main();
    // A terminate handler must not return, so this stands in case there was no earlier handler or
    // it came back.
    std::abort();
}

} // namespace

int cli_run_main(const char *name, int failure_status, int (*main_path)(int, char **), int argc, char **argv)
{
    main_name = name;
    main_failure_status = failure_status;
    // Comes after the two assignments above, because the handler reads them. It is not put back,
    // so it still serves once the main path has returned.
    before_main = std::set_terminate(terminate_out_of_memory);
    try {
        return main_path(argc, argv);
    } catch (...) {
        if (!is_out_of_memory(std::current_exception()))
            throw;
    }
    // Reached only after out of memory was caught, when the main path's objects have been
    // destroyed; other exceptions have been thrown on unchanged.
    return report_out_of_memory();
}

void cli_note(const CliProgram &program, const std::string &message)
{
    std::fprintf(stderr, "%s: %s\n", program.name, message.c_str());
}

void cli_warning(const CliProgram &program, const std::string &message)
{
    std::fprintf(stderr, "%s: warning: %s\n", program.name, message.c_str());
}

namespace {

enum class Builtin { None, Help, Version };

// Pairs an option with what cli_parse does itself. The two built-in options have no handler, so
// their Builtin value must be looked at before `apply` is called.
struct Row {
    const CliOption *option;
    Builtin builtin;
};

const CliOption HELP_OPTION{"help", nullptr, "print this help and exit", nullptr};
const CliOption VERSION_OPTION{"version", nullptr, "print the version and exit", nullptr};

int print_and_flush(const CliProgram &program, const std::string &text)
{
    std::fputs(text.c_str(), stdout);
    // Output is buffered, so a full disk or a closed pipe may show only at the flush. Without this
    // check --help could lose its text and still return 0.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "%s: cannot write to standard output: %s\n", program.name, std::strerror(errno));
        return 1;
    }
    return 0;
}

int print_help(const CliProgram &program, const std::vector<Row> &rows)
{
    std::string text = std::string("Usage: ") + program.name + " " + program.usage + "\n" + program.summary +
                       "\n\nOptions:\n";
    for (const Row &row : rows) {
        std::string left = std::string("--") + row.option->name;
        if (row.option->value_name != nullptr)
            left += std::string("=") + row.option->value_name;
        // Pads to 20 characters but never cuts: "--levels=TABLE" has 14 and gets 6 spaces. Without
        // the max, resize would shorten a longer option.
        left.resize(std::max<std::size_t>(left.size(), 20), ' ');
        text += "  " + left + " " + row.option->help + "\n";
    }
    if (!program.examples.empty())
        text += "\nExamples:\n";
    for (const std::string &example : program.examples)
        text += "  " + example + "\n";
    return print_and_flush(program, text);
}

bool is_help_word(const std::string &arg)
{
#ifdef _WIN32
    if (arg == "/?")
        return true;
#endif
    return arg == "-h";
}

} // namespace

int cli_parse(const CliProgram &program, const std::vector<CliOption> &options, int argc, char **argv,
              std::vector<std::string> &operands)
{
    // The rows point at the caller's options, and the candidates below point into `rows`, so
    // neither vector may change during the loop. The built-ins stand last and so end the help's
    // list.
    std::vector<Row> rows(options.size());
    std::transform(options.begin(), options.end(), rows.begin(),
                   [](const CliOption &option) { return Row{&option, Builtin::None}; });
    rows.push_back({&HELP_OPTION, Builtin::Help});
    rows.push_back({&VERSION_OPTION, Builtin::Version});

    operands.clear();
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i] != nullptr ? argv[i] : "";
        // A lone "-" and an empty argument are operands, and after "--" so is everything, even
        // "-h". Past this test an argument has at least two characters, or is a help word, so
        // arg[1] can be read.
        if (options_end || arg == "-" || arg.empty() || (arg[0] != '-' && !is_help_word(arg))) {
            operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_end = true;
            continue;
        }
        if (is_help_word(arg))
            return print_help(program, rows);
        if (arg[1] != '-')
            return cli_usage_error(program, std::string("unknown option '-") + arg[1] + "'");

        // "--count=5" splits into given "--count", name "count" and value "5". Without an equals
        // sign substr takes the whole argument.
        const std::size_t equals = arg.find('=');
        const std::string given = arg.substr(0, equals);
        const std::string name = given.substr(2);
        const Row *row = nullptr;
        std::vector<const Row *> candidates;
        for (const Row &candidate : rows) {
            // An exact name wins at once, even if it also begins a longer one. Otherwise a prefix
            // will do if it fits a single row: with the rows built above, "--lev" means --levels,
            // while "--l" also fits --little-endian and is refused as ambiguous.
            if (name == candidate.option->name) {
                row = &candidate;
                break;
            }
            if (!name.empty() && std::strncmp(candidate.option->name, name.c_str(), name.size()) == 0)
                candidates.push_back(&candidate);
        }
        if (row == nullptr && candidates.size() == 1)
            row = candidates[0];
        if (row == nullptr && candidates.size() > 1) {
            std::string names;
            for (const Row *candidate : candidates)
                names += std::string(names.empty() ? "" : ", ") + "--" + candidate->option->name;
            std::string problem = "ambiguous option '" + given + "': it could be ";
            problem += names;
            return cli_usage_error(program, problem);
        }
        if (row == nullptr)
            return cli_usage_error(program, "unknown option '" + given + "'");

        const bool takes_value = row->option->value_name != nullptr;
        std::string value;
        if (takes_value && equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (takes_value) {
            if (i + 1 >= argc || argv[i + 1] == nullptr)
                return cli_usage_error(program, "option '" + given + "' needs a value");
            // Takes the next argument whatever it looks like, even one that starts with a dash,
            // and moves `i` so that it is not parsed again.
            value = argv[++i];
        } else if (equals != std::string::npos) {
            return cli_usage_error(program, "option '" + given + "' takes no value");
        }

        if (row->builtin == Builtin::Help)
            return print_help(program, rows);
        if (row->builtin == Builtin::Version)
            return print_and_flush(program, std::string(program.name) + " (zelvorin) " + ZELVORIN_VERSION + "\n");
        std::string problem;
        // Applied in the order given, so a repeated option overrides the earlier one, and when a
        // later argument is wrong the earlier ones have already changed the request. A flag's
        // handler gets a null value.
        if (!row->option->apply(takes_value ? value.c_str() : nullptr, problem))
            return cli_usage_error(program, problem);
    }
    return -1;
}
