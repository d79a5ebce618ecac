// Decoder on an arbitrary stream: first byte the colour count (0 to 40),
// second the number of consecutive calls (1 to 4), the rest the stream.
// Every call is checked against what the decoder promises.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "reference_palette.h"
#include "zelvorin.h"
#include "fuzz_check.h"

namespace {

// Runs read_palette_megadrv several times on one stream and compares each call with a small model
// of it. The model is a byte position and an end-of-file flag, both carried from call to call, so
// a call that leaves the stream wrong is caught at once. Entries are compared with
// reference_entry, and the bytes behind them must stay untouched.
constexpr unsigned kMaxColours = 40;
constexpr std::size_t kCanary = 8;

void check(bool ok, const char *what) { fuzz_check(ok, "the decoder", what); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    const unsigned nColors = data[0] % (kMaxColours + 1);
    const unsigned calls = 1 + data[1] % 4;
    const std::uint8_t *stream = data + 2;
    const std::size_t length = size - 2;

    // fmemopen needs a writable buffer of at least one byte.
    static unsigned char backing[1 << 16];
    // Inputs longer than the static buffer are skipped, not cut.
    if (length > sizeof backing)
        return 0;
    if (length > 0)
        std::memcpy(backing, stream, length);
    std::FILE *fp = length > 0 ? fmemopen(backing, length, "rb") : std::tmpfile();
    check(fp != nullptr, "stream could not be opened");

    unsigned char palette[kMaxColours * 3 + kCanary];
    std::size_t pos = 0;
    bool eof = false;
    for (unsigned call = 0; call < calls; ++call) {
        // Refilled before each call, so entries left over from the last one cannot pass for new
        // ones, and a byte not written differs from a black one.
        std::memset(palette, 0xA5, sizeof palette);
        const int status = read_palette_megadrv(palette, fp, nColors);

        for (std::size_t i = nColors * 3; i < sizeof palette; ++i)
            check(palette[i] == 0xA5, "wrote past nColors entries");

        if (nColors == 0) {
            check(status == 0, "zero colours must succeed");
            check(palette[0] == 0xA5, "zero colours changed the palette");
        } else {
            const std::size_t want = 2 * static_cast<std::size_t>(nColors);
            const std::size_t left = length - pos;
            // With 5 bytes and 2 colours, the first call wants 4 and gets them. The second finds
            // 1, must return 2 and leaves both entries black, because half a word makes no entry.
            const std::size_t got = eof ? 0 : (left < want ? left : want);
            const bool whole = !eof && left >= want;
            check(status == (whole ? 0 : 2), "wrong status");
            for (std::size_t i = 0; i < nColors; ++i) {
                const unsigned char *entry = palette + 3 * i;
                if (i < got / 2) {
                    unsigned char expect[3];
                    reference_entry(stream[pos + 2 * i], stream[pos + 2 * i + 1], expect);
                    check(std::memcmp(entry, expect, 3) == 0, "wrong entry");
                } else {
                    check(entry[0] == 0 && entry[1] == 0 && entry[2] == 0, "tail not black");
                }
            }
            pos += got;
            // A stream that ends exactly with a full read is not yet at end of file; the flag is
            // due on the next call that asks for bytes.
            if (!whole)
                eof = true;
        }
        // Checked for zero colours too, where neither the position nor the indicator may move.
        check(std::ftell(fp) == static_cast<long>(pos), "stream left at the wrong position");
        check((std::feof(fp) != 0) == eof, "wrong end-of-file indicator");
    }
    std::fclose(fp);
    return 0;
}
