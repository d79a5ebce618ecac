// Emulators' save states: one table row a kind, each told by its header
// and with its own reader. A state yields the 64 colour words of the
// palette memory (4 palettes of 16) and, where the kind keeps it, the
// 68000's work RAM.
#ifndef STATES_H
#define STATES_H

#include <cstddef>
#include <cstdio>
#include <string>

#include "mdcolour.h"

constexpr std::size_t STATE_COLOURS = 64;
constexpr std::size_t STATE_WORK_RAM = 0x10000;
// No state, wrapped or not, is read past this size.
constexpr std::size_t STATE_MAX_BYTES = 64U << 20;

struct StateContents {
    MdColour colours[STATE_COLOURS];
    std::string ram;  // the 68000's work RAM, big-endian words, where the kind keeps it
    const char *kind = nullptr;  // "a GST save state", for messages
};

struct StateKindInfo {
    const char *name;       // "a GST save state"
    const char *told_by;    // for help and README: "GST at 0"
    const char *emulators;  // the emulators that write it
    bool (*is_kind)(const std::string &bytes);
    // Reads a state of the kind; null for a kind that is named and refused.
    bool (*read)(const std::string &bytes, StateContents &out, std::string &problem);
    // Takes the state out of a wrapper; null for a state itself.
    bool (*unwrap)(const std::string &bytes, std::string &inner, std::string &problem);
    const char *refusal;  // why a refused kind is not read
};

struct StateKindList {
    const StateKindInfo *first;
    std::size_t count;
    const StateKindInfo *begin() const { return first; }
    const StateKindInfo *end() const { return first + count; }
};
StateKindList state_kinds();

// The kinds for --help: a line each, the kinds read first.
std::string state_kinds_help();

// The kind whose header starts the bytes, or null.
const StateKindInfo *state_kind_of(const std::string &bytes);

// Reads a save state held whole in `bytes`: unwraps it, tells the kind
// inside and takes its colours. On failure `problem` says why, in words
// about the state ("a GST save state cut short: ...").
bool state_read(const std::string &bytes, StateContents &out, std::string &problem);

// The colour words a state gives as palettes: its 64 colours, or with `ram`
// the words of its work RAM from input.offset (a console address
// 0xFFxxxx counting from RAM's start), at most input.count palettes.
bool state_md_palettes(const std::string &bytes, bool ram, const MdInput &input, MdPalettes &out,
                       std::string &problem);

// The rest of a stream after `bytes`, up to STATE_MAX_BYTES in all; false
// with `problem` set on a read error or a larger stream.
bool state_read_rest(std::FILE *fp, std::string &bytes, std::string &problem);

#endif
