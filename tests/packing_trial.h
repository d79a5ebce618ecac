// The fewest palettes of `capacity` colours that hold every set, found by
// trying each way of grouping the sets (0 for no sets): what the packing's
// search is checked against on small cases.
#ifndef PACKING_TRIAL_H
#define PACKING_TRIAL_H

#include <cstddef>
#include <functional>
#include <vector>

#include "palette_packing.h"

inline std::size_t fewest_by_trial(const std::vector<ColourSet> &sets, std::size_t capacity)
{
    std::size_t best = sets.size() + 1;
    std::vector<ColourSet> groups;
    const std::function<void(std::size_t)> place = [&](std::size_t s) {
        if (groups.size() >= best)
            return;
        if (s == sets.size()) {
            best = groups.size();
            return;
        }
        for (std::size_t g = 0; g < groups.size(); ++g) {
            const ColourSet before = groups[g];
            groups[g] |= sets[s];
            if (groups[g].count() <= capacity)
                place(s + 1);
            groups[g] = before;
        }
        groups.push_back(sets[s]);
        place(s + 1);
        groups.pop_back();
    };
    place(0);
    return best;
}

#endif
