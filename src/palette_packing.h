// Packing the colour sets of tiles into palettes: the fewest palettes of a
// given size such that each set lies wholly in one of them.
#ifndef PALETTE_PACKING_H
#define PALETTE_PACKING_H

#include <bitset>
#include <cstddef>
#include <vector>

// One bit for each of the 512 console colours.
using ColourSet = std::bitset<512>;

struct Packing {
    std::vector<ColourSet> palettes;
    std::vector<std::size_t> palette_of;  // by set, in the order given
    // The search went through every smaller count of palettes, so none fewer would do.
    bool fewest = false;
};

// Packs `sets` into at most `max_palettes` palettes of `capacity` colours.
// An exact search over the distinct sets runs within a budget of steps;
// past it, the sets are packed by overloading palettes and moving out the
// sets that cost least. Returns false when no packing was found.
bool pack_colour_sets(const std::vector<ColourSet> &sets, std::size_t max_palettes, std::size_t capacity,
                      Packing &packing);
// The same where the first palettes are `fixed`: filled already, never
// changed, each kept. A set that lies wholly in one may take it (the first
// such); the others are packed into the palettes left up to `max_palettes`,
// and `fewest` speaks of those.
bool pack_colour_sets(const std::vector<ColourSet> &sets, const std::vector<ColourSet> &fixed,
                      std::size_t max_palettes, std::size_t capacity, Packing &packing);

#endif
