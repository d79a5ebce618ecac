// The buffer helpers against their definitions: codecs, bit tests, the RNC
// signature (on a buffer of exactly the bytes given, so that any over-read
// shows) and file names.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tavcommn.h"
#include "fuzz_check.h"

namespace {

// Runs each helper on the fuzzer's bytes and compares it with a plain second version written here.
// The four checks are independent and all start from the same input, so one input exercises every
// helper its size allows. Any mismatch goes through check, which names the helper and aborts.
void check(bool ok, const char *what) { fuzz_check(ok, "a helper", what); }

// The widening casts come before the shifts, so a top byte of 128 or more does not overflow an
// int.
std::uint32_t le(const std::uint8_t *b)
{
    return b[0] | static_cast<std::uint32_t>(b[1]) << 8 | static_cast<std::uint32_t>(b[2]) << 16 |
           static_cast<std::uint32_t>(b[3]) << 24;
}

void check_codecs(const std::uint8_t *b)
{
    const std::uint32_t value = le(b);
    const std::uint32_t swapped = static_cast<std::uint32_t>(b[3]) | static_cast<std::uint32_t>(b[2]) << 8 |
                                  static_cast<std::uint32_t>(b[1]) << 16 | static_cast<std::uint32_t>(b[0]) << 24;
    check(static_cast<std::uint32_t>(read_long_le_buf(b)) == value, "read_long_le_buf");
    check(static_cast<std::uint32_t>(read_long_be_buf(b)) == swapped, "read_long_be_buf");
    // The reader's result is signed, so the top bit of the last byte must make it negative.
    check((read_long_le_buf(b) < 0) == ((b[3] & 0x80) != 0), "sign of read_long_le_buf");
    check(read_short_le_buf(b) == (b[0] | b[1] << 8), "read_short_le_buf");

    // One spare byte on each side of the four shows a write that starts early or runs on. It also
    // puts the target at an odd offset in the array.
    unsigned char out[6];
    std::memset(out, 0xEE, sizeof out);
    write_long_le_buf(out + 1, value);
    check(std::memcmp(out + 1, b, 4) == 0 && out[0] == 0xEE && out[5] == 0xEE, "write_long_le_buf");
    write_long_be_buf(out + 1, value);
    check(out[1] == b[3] && out[2] == b[2] && out[3] == b[1] && out[4] == b[0], "write_long_be_buf");
    std::memset(out, 0xEE, sizeof out);
    // The cast keeps the low 16 bits, which came from b[0] and b[1]. Bytes 12 34 hex give 0x3412,
    // stored as 12 34 little-endian and 34 12 big-endian. out[3] must stay 0xEE, as two bytes are
    // due.
    write_short_le_buf(out + 1, static_cast<std::uint16_t>(value));
    check(out[1] == b[0] && out[2] == b[1] && out[3] == 0xEE, "write_short_le_buf");
    write_short_be_buf(out + 1, static_cast<std::uint16_t>(value));
    check(out[1] == b[1] && out[2] == b[0] && out[3] == 0xEE, "write_short_be_buf");

    // Runs past both ends on purpose: a bit number below 0 or beyond the width must give 0.
    for (int n = -2; n < 35; ++n) {
        // Bits are numbered over the big-endian value, so bit 0 is the lowest of b[3] and bit 31
        // the highest of b[0].
        const int bit = n >= 0 && n < 32 ? static_cast<int>((swapped >> n) & 1U) : 0;
        check(nth_bit_fourbytes(b, n) == bit, "nth_bit_fourbytes");
        const int byte_bit = n >= 0 && n < 8 ? (b[0] >> n) & 1 : 0;
        check(nth_bit(b[0], n) == byte_bit, "nth_bit");
    }
}

void check_rnc(const std::uint8_t *data, std::size_t size)
{
    static const unsigned char sig[3] = {'R', 'N', 'C'};
    std::size_t same = 0;
    while (same < 3 && same < size && data[same] == sig[same])
        ++same;
    const bool signed_ = same == 3;
    // The caller's duty: a buffer with the signature holds its method byte.
    if (signed_ ? size < 4 : same == size)
        return;
    std::vector<unsigned char> exact(data, data + size);
    // A method byte of 0 must come back as 255, because 0 means that there is no signature.
    const int want = signed_ ? (data[3] == 0 ? 255 : data[3]) : 0;
    check(rnc_compressed_buf(exact.data()) == want, "rnc_compressed_buf");
}

void check_filename(const std::uint8_t *data, std::size_t size)
{
    std::vector<char> path(data, data + size);
    path.push_back('\0');
    // A zero byte inside the input ends the path here, as it does for the helper.
    const std::size_t len = std::strlen(path.data());
    std::size_t start = 0;
    bool slash = false;
    for (std::size_t i = 0; i < len; ++i)
        if (path[i] == '/') {
            start = i + 1;
            slash = true;
        }
    // Backslashes separate folders only in a path without a slash: in a/b\c the name is b\c, but
    // in a\b it is b.
    if (!slash)
        for (std::size_t i = 0; i < len; ++i)
            if (path[i] == '\\')
                start = i + 1;
    // Compares pointers, not text: the result must point into the given path. A path ending in a
    // separator gives its terminating zero.
    check(filename_from_path(path.data()) == path.data() + start, "filename_from_path");
    const char *constant = path.data();
    check(filename_from_path(constant) == path.data() + start, "filename_from_path (const)");
}

void check_stream_readers(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return;
    std::vector<unsigned char> backing(data, data + size);
    std::FILE *fp = fmemopen(backing.data(), size, "rb");
    check(fp != nullptr, "fmemopen");
    std::size_t pos = 0;
    // Goes on past the end to check that missing bytes read as zero. With 6 bytes, the second read
    // has two real bytes and two zeros, and the third is all zeros.
    while (pos <= size + 4) {
        unsigned char four[4] = {0, 0, 0, 0};
        for (std::size_t i = 0; i < 4 && pos + i < size; ++i)
            four[i] = data[pos + i];
        check(static_cast<std::uint32_t>(read_long_le_file(fp)) == le(four), "read_long_le_file");
        pos += 4;
        // Reading exactly to the end does not set the indicator. With 8 bytes it is still clear
        // after the second read and set by the third.
        check((std::feof(fp) != 0) == (pos > size), "end-of-file indicator after read_long_le_file");
    }
    std::fclose(fp);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // check_codecs reads four bytes without a size; the other checks handle any length themselves.
    if (size >= 4)
        check_codecs(data);
    check_rnc(data, size);
    check_filename(data, size);
    check_stream_readers(data, size);
    return 0;
}
