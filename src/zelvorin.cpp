#include "zelvorin.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "tavcommn.h"

int read_palette_megadrv(unsigned char *palette, std::FILE *palfp, unsigned int nColors)
{
    const std::size_t palSize = 2 * static_cast<std::size_t>(nColors);
    std::size_t readed = 0;
    // Zeroed so that an entry filled after a short read is never built from
    // indeterminate bytes; such entries are cleared below anyway.
    unsigned char megapal[4] = {0, 0, 0, 0};

    for (unsigned int colr_idx = 0; colr_idx < nColors && !std::feof(palfp); ++colr_idx) {
        readed += std::fread(megapal, 1, 2, palfp);
        unsigned char *entry = palette + 3 * static_cast<std::size_t>(colr_idx);
        entry[0] = static_cast<unsigned char>(((megapal[1] >> 1) & 7) << 3);
        entry[1] = static_cast<unsigned char>(((megapal[1] >> 5) & 7) << 3);
        entry[2] = static_cast<unsigned char>(((megapal[0] >> 1) & 7) << 3);
    }

    if (readed == palSize)
        return 0;

    const std::size_t ok_entries = readed / 2;
    std::memset(palette + 3 * ok_entries, 0, 3 * (static_cast<std::size_t>(nColors) - ok_entries));
    return 2;
}

int zelvorin_main(int argc, const char *const *argv, std::FILE *out)
{
    std::fprintf(out, "\nSega Megadrive palettes decoder");
    std::fprintf(out, "\n-------------------------------\n");

    if (argc <= 1) {
        std::fprintf(out, "Not enought parameters.\n");
        std::fprintf(out, "Usage:\n");
        std::fprintf(out, "  zelvorin <filename>\n");
        std::fprintf(out, "Input: file name with extension\n");
        std::fprintf(out, "Output: many files\n");
        return 1;
    }

    // Kept whole: a name cut to fit a buffer could open another file.
    const std::string mpfname = argv[1];
    std::FILE *mpalfp = std::fopen(mpfname.c_str(), "rb");
    if (mpalfp == nullptr) {
        std::fprintf(out, "Can't open input file file %s.\n", mpfname.c_str());
        return 1;
    }
    // A pipe cannot seek; it is read from where it stands, which is its start.
    (void)std::fseek(mpalfp, 0, SEEK_SET);

    unsigned char palette[16 * 3];
    char outfname[32];
    bool any_write_failed = false;

    for (int cntr = 0; cntr < MAX_ITEMS; ++cntr) {
        if (std::feof(mpalfp)) {
            std::fprintf(out, "End of input file reached.\n");
            break;
        }
        std::snprintf(outfname, sizeof outfname, "megpal%02d.pal", cntr);

        int err_no = read_palette_megadrv(palette, mpalfp, 16);
        // A failing device or a folder never sets the end-of-file indicator;
        // going on would overwrite files with zeros and report success.
        if (std::ferror(mpalfp)) {
            std::fprintf(out, "Can't read input file %s.\n", mpfname.c_str());
            std::fclose(mpalfp);
            return 1;
        }
        if (err_no != 0)
            std::fprintf(out, "Cannot read enought bytes for whole palette.\n");

        std::fprintf(out, "Writing palette file %s...", outfname);
        err_no = write_palette_rgb(palette, outfname, 16);
        if (err_no == 0) {
            std::fprintf(out, "ok\n");
        } else {
            std::fprintf(out, "error!\n");
            any_write_failed = true;
        }
    }

    std::fclose(mpalfp);
    return any_write_failed ? 1 : 0;
}
