// palpatch: writes edited palettes back into a ROM as colour words, keeping
// each ROM word's bits outside the colours, and fixes the header checksum;
// the result is the ROM, or an IPS or BPS patch of it.
#ifndef PALPATCH_H
#define PALPATCH_H

#include <cstddef>
#include <cstdint>
#include <string>

// The patches that turn `source` into `target` (the same size).
// IPS: false, with `problem` and where that change stands in `beyond`, for a change past 16 MiB.
bool ips_patch(const std::string &source, const std::string &target, std::string &patch, std::string &problem,
               std::size_t *beyond = nullptr);
std::string bps_patch(const std::string &source, const std::string &target);

// The whole command line of palpatch; returns the exit status.
int palpatch_main(int argc, char **argv);

#endif
