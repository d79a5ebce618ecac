// Calls a few functions of the installed library and checks what they give.
#include <tavcommn.h>

#include <cstdio>
#include <cstring>

int main()
{
    int failures = 0;
    const auto expect = [&failures](bool ok, const char *what) {
        if (!ok) {
            std::printf("FAILED: %s\n", what);
            ++failures;
        }
    };

    unsigned char buff[4];
    // The value is stored high byte first, giving 12 34 56 78, and the same four bytes read low
    // byte first must give 0x78563412, so a swapped order in either function shows.
    write_long_be_buf(buff, 0x12345678U);
    expect(buff[0] == 0x12 && buff[3] == 0x78, "write_long_be_buf");
    expect(read_long_le_buf(buff) == 0x78563412, "read_long_le_buf");
    expect(nth_bit_fourbytes(buff, 3) == 1 && nth_bit_fourbytes(buff, 0) == 0, "nth_bit_fourbytes");
    expect(std::strcmp(filename_from_path("dir/sub/name.ext"), "name.ext") == 0, "filename_from_path");
    const unsigned char packed[4] = {'R', 'N', 'C', 0};
    expect(rnc_compressed_buf(packed) == 255, "rnc_compressed_buf");

    const char *name = "consumer-palette.pal";
    unsigned char palette[6] = {0, 8, 16, 24, 32, 56};
    unsigned char back[6] = {};
    // Two colours of three bytes make the 6 bytes that the length check expects. The write has to
    // come first, since both later checks open the same file.
    expect(write_palette_rgb(palette, name, 2) == 0, "write_palette_rgb");
    expect(file_length(name) == 6, "file_length");
    expect(read_palette_rgb(back, name, 2) == 0 && std::memcmp(back, palette, 6) == 0, "read_palette_rgb");
    std::remove(name);

    std::printf(failures == 0 ? "consumer: all checks passed\n" : "consumer: %d checks failed\n", failures);
    // Failures give a fixed 1, not the count, because an exit status keeps only eight bits and 256
    // failures would read as success.
    return failures == 0 ? 0 : 1;
}
