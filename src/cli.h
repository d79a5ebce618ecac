// The command line of the companion programs: option rows with their
// handlers, numbers, help and version, and one voice for usage errors and
// failures. The only module of these programs that reads argv or prints.
#ifndef CLI_H
#define CLI_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mdcolour.h"

// One option: --name, or --name=VALUE when value_name is set. `apply`
// takes the value (null for an option without one) and returns false,
// with `problem` saying why, for a value that is not allowed.
struct CliOption {
    const char *name;
    const char *value_name;
    const char *help;
    std::function<bool(const char *value, std::string &problem)> apply;
};

struct CliProgram {
    const char *name;
    const char *usage;    // after the name: "[OPTIONS] INPUT [SHEET]"
    std::string summary;  // what it does, for --help
    // Command lines of its main use, printed last by --help; the suite runs
    // each as written beside sample inputs, so they must work.
    std::vector<std::string> examples{};
};


// The options that describe Mega Drive input, shared by the programs.
std::vector<CliOption> cli_md_input_options(MdInputOptions &md);

struct PaletteRequest;

// The options that say how palette inputs are read: --from (naming whose
// format, "INPUT's"), --rule (and --truncate) and the md input options.
std::vector<CliOption> cli_palette_input_options(PaletteRequest &request, const char *whose);

// The help of --rule: each rule and what it is for.
std::string cli_rule_help();

// A whole decimal number, or hexadecimal after 0x, from 0 to max.
bool cli_parse_number(const char *text, std::uint64_t max, std::uint64_t &value);

// Reads the options of argv in any order among the operands, up to "--";
// a long name may be cut to any prefix that names one option. --help
// (also -h, and /? on Windows) and --version are added to the rows.
// Returns -1 with the operands to go on with, or else the exit status after
// the help or version text (0, or 1 when standard output fails) or a usage
// error (2) has been printed.
int cli_parse(const CliProgram &program, const std::vector<CliOption> &options, int argc, char **argv,
              std::vector<std::string> &operands);

// "NAME: problem" and the hint to try --help on standard error; returns 2.
int cli_usage_error(const CliProgram &program, const std::string &problem);
// "NAME: message" on standard error; returns 1.
int cli_failure(const CliProgram &program, const std::string &message);
// Runs a program's whole main path: running out of memory anywhere in it
// says "NAME: out of memory ..." on standard error and gives
// `failure_status` (1; palfind's is 2, as grep's), never an abort.
int cli_run_main(const char *name, int failure_status, int (*main_path)(int, char **), int argc, char **argv);
// "NAME: message" on standard error, for what the user should know.
void cli_note(const CliProgram &program, const std::string &message);
// "NAME: warning: message" on standard error.
void cli_warning(const CliProgram &program, const std::string &message);

#endif
