// Reading Mega Drive palettes with an offset, a byte order and a count,
// against its definition. The first three bytes choose the offset (0 to
// 255), the count (1 to 128) and, in their top bits, the byte order and
// whether the stream can seek (a file) or not (a pipe); the rest is the input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "mdcolour.h"
#include "reference_palette.h"
#include "fuzz_check.h"

namespace {

void check(bool ok, const char *what) { fuzz_check(ok, "palette reading", what); }

std::FILE *stream_over(const std::uint8_t *bytes, std::size_t size, bool seekable)
{
    if (seekable) {
        std::FILE *fp = std::tmpfile();
        check(fp != nullptr, "no temporary file");
        if (size > 0)
            check(std::fwrite(bytes, 1, size, fp) == size, "cannot fill the temporary file");
        std::rewind(fp);
        return fp;
    }
    int fds[2];
    check(pipe(fds) == 0, "no pipe");
    check(size < 65536 && write(fds[1], bytes, size) == static_cast<ssize_t>(size), "cannot fill the pipe");
    close(fds[1]);
    std::FILE *fp = fdopen(fds[0], "rb");
    check(fp != nullptr, "cannot open the pipe");
    return fp;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 3)
        return 0;
    MdInput input;
    input.offset = data[0];
    input.count = 1 + (data[1] & 0x7F);
    input.little_endian = (data[2] & 0x80) != 0;
    const bool seekable = (data[2] & 0x40) != 0;
    const std::uint8_t *bytes = data + 3;
    const std::size_t length = size - 3;

    std::FILE *fp = stream_over(bytes, length, seekable);
    static MdPalettes palettes;
    palettes.colours.resize(12345);
    check(md_read_palettes(fp, input, palettes) == 0, "a read error on a good stream");
    std::fclose(fp);

    const std::size_t available = length > input.offset ? length - input.offset : 0;
    const std::size_t limit = static_cast<std::size_t>(input.count) * 16;
    const std::size_t words = available / 2 < limit ? available / 2 : limit;
    check(palettes.colours.size() == words, "wrong number of words");
    check(md_palette_count(palettes) == (words + 15) / 16, "wrong number of palettes");
    for (std::size_t i = 0; i < words; ++i) {
        const std::uint8_t *word = bytes + input.offset + 2 * i;
        unsigned char entry[3];
        reference_entry(input.little_endian ? word[1] : word[0], input.little_endian ? word[0] : word[1], entry);
        const MdColour got = palettes.colours[i];
        check(got.red == entry[0] / 8 && got.green == entry[1] / 8 && got.blue == entry[2] / 8, "wrong colour");
        const unsigned whole = input.little_endian ? unsigned(word[1] << 8 | word[0]) : unsigned(word[0] << 8 | word[1]);
        check(md_raw_word(got) == whole, "the word not kept whole");
    }
    return 0;
}
