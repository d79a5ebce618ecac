// The rule that tells an .smd dump: bytes 8 and 9 of its header read AA BB,
// both of them, and a known size is the 512-byte header and one or more
// whole 16 KiB blocks; a stream's first bytes decide alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rom_image.h"

namespace {

struct Mark {
    const char *name;
    unsigned char at8, at9;
    bool dump;
};

const Mark MARKS[] = {
    {"both", 0xAA, 0xBB, true},  {"swapped", 0xBB, 0xAA, false}, {"first_alone", 0xAA, 0x00, false},
    {"second_alone", 0x00, 0xBB, false}, {"neither", 0x00, 0x00, false}, {"one_bit_off", 0xAA, 0xBA, false},
};

TEST(SmdDetection, TakesBothMarkBytesAndASizeOfWholeBlocks)
{
    const std::int64_t header = SMD_HEADER, block = SMD_BLOCK;
    const std::int64_t sizes[] = {-1,         header - 1,      header,         header + 1,  header + block - 1,
                                  header + block, header + block + 1, header + 2 * block, header + 3 * block + 2,
                                  header + 64 * block, block * 4};
    for (const Mark &mark : MARKS) {
        // A longer buffer than the head said, with the mark again past it: only the head counts.
        std::vector<unsigned char> head(32, 0x11);
        head[8] = head[10] = mark.at8;
        head[9] = head[11] = mark.at9;
        EXPECT_EQ(rom_may_be_smd(head.data(), 10), mark.dump) << mark.name;
        EXPECT_EQ(rom_may_be_smd(head.data(), head.size()), mark.dump) << mark.name;
        EXPECT_FALSE(rom_may_be_smd(head.data(), 9)) << mark.name << ": a head of 9 bytes shows no byte 9";
        for (const std::int64_t size : sizes) {
            const bool whole_blocks = size < 0 || (size > header && (size - header) % block == 0);
            EXPECT_EQ(rom_is_smd(head.data(), head.size(), size), mark.dump && whole_blocks)
                << mark.name << ", " << size << " bytes";
            EXPECT_EQ(rom_is_smd(head.data(), 10, size), mark.dump && whole_blocks) << mark.name << ", " << size;
        }
        EXPECT_FALSE(rom_is_smd(head.data(), 9, -1)) << mark.name;
    }
}

// A dump of every block count from one to four gives its image back, and
// the image its dump, the header kept as given.
TEST(SmdDetection, DumpsAndImagesGoBothWaysBlockByBlock)
{
    for (std::size_t blocks = 1; blocks <= 4; ++blocks) {
        std::string plain(blocks * SMD_BLOCK, '\0'), header(SMD_HEADER, '\0');
        for (std::size_t i = 0; i < plain.size(); ++i)
            plain[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
        for (std::size_t i = 0; i < header.size(); ++i)
            header[i] = static_cast<char>(i);
        const std::string smd = smd_dump(header, plain);
        ASSERT_EQ(smd.size(), SMD_HEADER + plain.size());
        EXPECT_EQ(smd.substr(0, SMD_HEADER), header);
        for (std::size_t b = 0; b < blocks; ++b)
            for (std::size_t i = 0; i < SMD_BLOCK / 2; ++i) {
                const std::size_t at = SMD_HEADER + b * SMD_BLOCK;
                ASSERT_EQ(smd[at + i], plain[b * SMD_BLOCK + 2 * i + 1]) << "block " << b << ", odd byte " << i;
                ASSERT_EQ(smd[at + SMD_BLOCK / 2 + i], plain[b * SMD_BLOCK + 2 * i]) << "block " << b << ", even byte " << i;
            }
        EXPECT_EQ(smd_plain_image(smd), plain) << blocks << " blocks";
    }
}

} // namespace
