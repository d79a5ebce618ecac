#include "zelvorin.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "mdcolour.h"
#include "native_path.h"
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
        md_palette_entry(md_colour(megapal[0], megapal[1]), palette + 3 * static_cast<std::size_t>(colr_idx));
    }

    if (readed == palSize)
        return 0;

    const std::size_t ok_entries = readed / 2;
    std::memset(palette + 3 * ok_entries, 0, 3 * (static_cast<std::size_t>(nColors) - ok_entries));
    return 2;
}

namespace {

// Standard output may be full, closed or a pipe nobody reads: the run goes on
// regardless, and the first error is kept for the report at the end.
struct Messages {
    std::FILE *out;
    int error;
};

void say(Messages &m, const char *text)
{
    errno = 0;
    if (std::fputs(text, m.out) == EOF && m.error == 0)
        m.error = errno != 0 ? errno : EIO;
}

void say(Messages &m, const char *before, const char *name, const char *after)
{
    say(m, before);
    say(m, name);
    say(m, after);
}

// One pass of the loop, decoded before any file is written: the input may be
// one of the outputs, under its own name or through a link.
struct Pass {
    unsigned char palette[16 * 3];
    bool short_read;
};

int extract(Messages &m, int argc, const char *const *argv)
{
    say(m, "\nSega Megadrive palettes decoder");
    say(m, "\n-------------------------------\n");

    if (argc <= 1) {
        say(m, "Not enought parameters.\n");
        say(m, "Usage:\n");
        say(m, "  zelvorin <filename>\n");
        say(m, "Input: file name with extension\n");
        say(m, "Output: many files\n");
        return 1;
    }

    // Kept whole: a name cut to fit a buffer could open another file.
    const std::string mpfname = argv[1];
    std::FILE *mpalfp = native_fopen(mpfname.c_str(), "rb");
    if (mpalfp == nullptr) {
        say(m, "Can't open input file file ", mpfname.c_str(), ".\n");
        return 1;
    }
    // A pipe cannot seek; it is read from where it stands, which is its start.
    (void)std::fseek(mpalfp, 0, SEEK_SET);

    Pass passes[MAX_ITEMS];
    int count = 0;
    bool reached_end = false;
    for (; count < MAX_ITEMS; ++count) {
        if (std::feof(mpalfp)) {
            reached_end = true;
            break;
        }
        passes[count].short_read = read_palette_megadrv(passes[count].palette, mpalfp, 16) != 0;
        // A failing device or a folder never sets the end-of-file indicator;
        // going on would overwrite files with zeros and report success.
        if (std::ferror(mpalfp)) {
            say(m, "Can't read input file ", mpfname.c_str(), ".\n");
            std::fclose(mpalfp);
            return 1;
        }
    }
    std::fclose(mpalfp);

    char outfname[32];
    bool any_write_failed = false;
    for (int cntr = 0; cntr < count; ++cntr) {
        std::snprintf(outfname, sizeof outfname, "megpal%02d.pal", cntr);
        if (passes[cntr].short_read)
            say(m, "Cannot read enought bytes for whole palette.\n");
        say(m, "Writing palette file ", outfname, "...");
        if (write_palette_rgb(passes[cntr].palette, outfname, 16) == 0) {
            say(m, "ok\n");
        } else {
            say(m, "error!\n");
            any_write_failed = true;
        }
    }
    if (reached_end)
        say(m, "End of input file reached.\n");
    return any_write_failed ? 1 : 0;
}

} // namespace

int zelvorin_main(int argc, const char *const *argv, std::FILE *out)
{
    Messages m{out, 0};
    int status = extract(m, argc, argv);
    errno = 0;
    if (std::fflush(out) != 0 && m.error == 0)
        m.error = errno != 0 ? errno : EIO;
    if (m.error == 0 && std::ferror(out))
        m.error = EIO;
    if (m.error != 0) {
        std::fprintf(stderr, "zelvorin: cannot write the messages: %s\n", std::strerror(m.error));
        status = 1;
    }
    return status;
}
