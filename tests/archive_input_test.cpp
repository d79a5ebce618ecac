// Zipped and compressed inputs end to end: each program reads the member of
// a ZIP, gzip, 7z, xz or bzip2 file as it reads the plain file, says which
// member it read, and never patches, searches or draws the archive's bytes.
// The archives are made here by bsdtar (Debian's libarchive-tools).
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "archive_input.h"
#include "test_support.h"

namespace {

// Runs the command-line programs, and archive_member directly, on archives built while the tests
// run, and checks status, messages and outputs. The fixture ArchiveInputs packs one ROM per
// archive kind in a scratch folder and keeps the unpacked ROM under the same file name in a folder
// beside it, so one command line can be run in both and the results compared. Damaged gzip streams
// are put together by hand, byte by byte, while the ZIP, nested and cut archives come from bsdtar.
// The tables of cases hold the exact text of the expected messages, so a reworded message has to
// be changed here too.
std::string text_of(const std::string &path)
{
    const Bytes b = read_bytes(path);
    return std::string(b.begin(), b.end());
}
// Building the Bytes from the iterator range keeps zero bytes, which the ROM and palette strings
// contain.
void write_text(const std::string &path, const std::string &text) { write_bytes(path, Bytes(text.begin(), text.end())); }

// A palette of 16 distinct words, high byte first.
std::string palette_words(unsigned first)
{
    std::string words;
    for (unsigned i = 0; i < 16; ++i) {
        // The mask keeps three bits of each colour. From 0x0222 the words run 0x0222, 0x0468,
        // 0x06AE, and then 0x08F4, which the mask turns into 0x08E4.
        const unsigned w = ((first + i * 0x246U) & 0x0EEEU);
        // The braced list makes a string of exactly two characters, so a high or low byte of zero
        // is kept and the result has 32 bytes.
        words += std::string{static_cast<char>(w >> 8), static_cast<char>(w & 0xFF)};
    }
    return words;
}

// 64 KiB with a SEGA header, the palette at 0x1000 and random bytes about.
std::string rom_with_palette()
{
    std::string rom = random_bytes(0x10000, 11);
    rom.replace(0x100, 4, "SEGA");
    // The 32 bytes replaced are exactly the 16 words put in, so the ROM keeps its size and nothing
    // after the palette moves.
    rom.replace(0x1000, 32, palette_words(0x0222));
    return rom;
}

// One archive kind. The tests rely on the form of these fields: file begins with "game", the raw
// kinds begin with "game.bin", and the second bsdtar option is the format's name. A new row has to
// keep to that.
struct ArchiveCase {
    const char *name;
    const char *file;                 // the archive's name
    std::vector<std::string> bsdtar;  // its options before -cf
};

// The raw kinds store a bare compressed stream with no list of members, so their file names carry
// the member's name before the last extension: game.bin.gz is expected to be read as game.bin.
const ArchiveCase ARCHIVE_CASES[] = {
    {"zip", "game.zip", {"--format", "zip"}},
    {"gzip", "game.bin.gz", {"--format", "raw", "--gzip"}},
    {"sevenzip", "game.7z", {"--format", "7zip"}},
    {"xz", "game.bin.xz", {"--format", "raw", "--xz"}},
    {"bzip2", "game.bin.bz2", {"--format", "raw", "--bzip2"}},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const ArchiveCase &c, std::ostream *os) { *os << c.name; }

class ArchiveInputs : public ::testing::TestWithParam<ArchiveCase> {
protected:
    void SetUp() override
    {
        // The helper is looked up before any file is made, since every archive below depends on
        // it.
        bsdtar_ = find_program("bsdtar");
        REQUIRE_HELPER(!bsdtar_.empty(), "bsdtar (Debian's libarchive-tools)");
        // The plain ROM under the archive's own name in a folder of its own,
        // so that every message and title reads the same.
        ASSERT_EQ(make_folder(dir_.file("plain")), 0);
        // The member has to be on disk before make() runs at the end of SetUp, as bsdtar reads it
        // from there.
        write_text(dir_.file("game.bin"), rom_);
        // Both folders get pal.bin because each program runs with one of them as its working
        // directory and is given the bare name.
        for (const std::string &where : {dir_.path(), dir_.file("plain")})
            write_text(where + "/pal.bin", palette_words(0x0222));
        write_text(dir_.file("plain/") + GetParam().file, rom_);
        // A failed assertion inside make() leaves only make(), but GoogleTest then skips the test
        // body because SetUp had a fatal failure.
        make(GetParam().file, {"game.bin"});
    }

    // Builds an archive in the scratch folder from files already there. With no options given the
    // case's own are used, for example: bsdtar --format zip -cf game.zip game.bin. Running in that
    // folder lets the members be named without a path.
    void make(const std::string &archive, const std::vector<std::string> &members,
              const std::vector<std::string> &options = {})
    {
        std::vector<std::string> args = options.empty() ? GetParam().bsdtar : options;
        // The archive's name has to follow -cf directly, and the members come after it.
        args.insert(args.end(), {"-cf", archive});
        args.insert(args.end(), members.begin(), members.end());
        const RunResult made = run_program(bsdtar_, args, dir_.path());
        ASSERT_EQ(made.status, 0) << made.err;
    }

    // The program on the archive, and on the plain ROM of the same name.
    void expect_same_as_plain(const std::string &program, const std::vector<std::string> &args,
                              const std::vector<std::string> &outputs)
    {
        const std::string archive = GetParam().file;
        const RunResult packed = run_program(program, args, dir_.path());
        const RunResult plain = run_program(program, args, dir_.file("plain"));
        // The messages begin with the program's bare name. Without a slash rfind gives npos, and
        // adding 1 wraps to 0, so the whole string is kept.
        const std::string base = program.substr(program.rfind('/') + 1);
        EXPECT_EQ(packed.status, plain.status);
        EXPECT_EQ(packed.out, plain.out);
        // The one difference allowed is the extra first line naming the member; whatever the plain
        // run says must follow it unchanged.
        EXPECT_EQ(packed.err, base + ": " + archive + ": reading its member game.bin\n" + plain.err);
        for (const std::string &output : outputs) {
            // Two empty outputs would compare equal, so the packed run's output must hold
            // something first.
            EXPECT_FALSE(text_of(dir_.file(output)).empty()) << output;
            EXPECT_EQ(text_of(dir_.file(output)), text_of(dir_.file("plain/" + output))) << output;
        }
    }

    ScratchDir dir_;
    std::string bsdtar_;
    // The same string is written as game.bin and as the plain copy, so both runs of a test see
    // identical ROM bytes.
    const std::string rom_ = rom_with_palette();
};

TEST_P(ArchiveInputs, PalfindSearchesTheMember)
{
    expect_same_as_plain(PALFIND_BINARY, {GetParam().file, "pal.bin"}, {});
    // Two runs that fail alike would pass the comparison above, so the result itself is checked as
    // well: the palette is found where rom_with_palette() put it.
    const RunResult r = run_program(PALFIND_BINARY, {GetParam().file, "pal.bin"}, dir_.path());
    EXPECT_EQ(r.out, "pal.bin palette 00: 0x001000 colours 0-15\n");
    EXPECT_EQ(r.status, 0);
}

TEST_P(ArchiveInputs, PalfindSearchesTheMemberOnAPipe)
{
    // Standard input carries no file name, so the kind of archive can be told only from the bytes.
    const Bytes archive = read_bytes(dir_.file(GetParam().file));
    const RunResult r = run_program_piped(PALFIND_BINARY, {"-", "pal.bin"}, dir_.path(), archive);
    EXPECT_EQ(r.out, "pal.bin palette 00: 0x001000 colours 0-15\n");
    EXPECT_EQ(r.status, 0);
}

TEST_P(ArchiveInputs, PalconvAndPalsheetReadTheMember)
{
    // The offset counts in the unpacked member: 0x1000 is the palette's place in the ROM, not a
    // place in the archive.
    expect_same_as_plain(PALCONV_BINARY, {"--offset=0x1000", "--count=1", GetParam().file, "out.hex"}, {"out.hex"});
    expect_same_as_plain(PALSHEET_BINARY, {"--offset=0x1000", "--count=2", GetParam().file, "sheet.png"},
                         {"sheet.png"});
    const Bytes archive = read_bytes(dir_.file(GetParam().file));
    const RunResult piped = run_program_piped(PALCONV_BINARY, {"--offset=0x1000", "--count=1", "-", "piped.hex"},
                                              dir_.path(), archive);
    EXPECT_EQ(piped.status, 0) << piped.err;
    // Compares with the out.hex left by the first comparison of this test, so that call has to
    // come earlier.
    EXPECT_EQ(text_of(dir_.file("piped.hex")), text_of(dir_.file("out.hex")));
}

TEST_P(ArchiveInputs, PalpatchWritesAPlainRomOrAPatchAndNeverTheArchive)
{
    // The same patch is asked for twice, as a whole ROM and as an IPS file, with the OUTPUT name's
    // extension making the difference.
    expect_same_as_plain(PALPATCH_BINARY, {GetParam().file, "out.bin", "0x2000=pal.bin"}, {"out.bin"});
    expect_same_as_plain(PALPATCH_BINARY, {GetParam().file, "out.ips", "0x2000=pal.bin"}, {"out.ips"});
    const std::string patched = text_of(dir_.file("out.bin")), words = palette_words(0x0222);
    // Even indexes are high bytes, masked with 0x0E, and odd ones low bytes, masked with 0xEE, so
    // the word 0x0468 is compared as 04 and 68. Bits of the ROM's words outside the colour are
    // left unchecked.
    for (std::size_t i = 0; i < words.size(); ++i)
        EXPECT_EQ(static_cast<unsigned char>(patched[0x2000 + i]) & (i % 2 == 0 ? 0x0EU : 0xEEU),
                  static_cast<unsigned char>(words[i])) << i;

    // "-" as ROM and as OUTPUT: standard input and standard output, not one file.
    const std::string archive = GetParam().file;
    // A redirected file can be read from any position while a pipe can only be read onwards, so
    // both forms of standard input are tried. Each must give the bytes already written to out.bin.
    const RunResult redirected =
        run_program(PALPATCH_BINARY, {"-", "-", "0x2000=pal.bin"}, dir_.path(), dir_.file(archive));
    EXPECT_EQ(redirected.status, 0) << redirected.err;
    EXPECT_EQ(redirected.out, patched);
    const RunResult piped = run_program_piped(PALPATCH_BINARY, {"-", "-", "0x2000=pal.bin"}, dir_.path(),
                                              read_bytes(dir_.file(archive)));
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, patched);

    // The archive's bytes are kept from before the run, to show that naming it as both ROM and
    // OUTPUT is refused without changing it.
    const std::string before = text_of(dir_.file(archive));
    const RunResult r = run_program(PALPATCH_BINARY, {archive, archive, "0x2000=pal.bin"}, dir_.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "palpatch: " + archive +
                         ": is the archive the ROM was read from; name a ROM or a patch (.ips, .bps) as OUTPUT\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(text_of(dir_.file(archive)), before);
}

TEST_P(ArchiveInputs, PaletteFilesInAnArchiveAreToldByTheMembersName)
{
    write_text(dir_.file("hero.gpl"), "GIMP Palette\nName: hero\n#\n  0   0   0\n 36  72 108\n252 252 252\n");
    std::string archive = GetParam().file;
    // The packed name must still tell the format for the raw kinds, whose member is named after
    // the archive: game.bin.gz becomes hero.bin.gz and then hero.gpl.gz. For game.zip only the
    // first step applies, giving hero.zip, since the ZIP lists hero.gpl itself.
    archive.replace(0, 4, "hero");
    if (archive.find(".bin") != std::string::npos)
        archive.replace(archive.find(".bin"), 4, ".gpl");
    make(archive, {"hero.gpl"});
    // The unpacked palette is converted first, because its messages and its hero.hex are what the
    // packed run is measured against.
    const RunResult plain = run_program(PALCONV_BINARY, {"hero.gpl", "hero.hex"}, dir_.path());
    ASSERT_EQ(plain.status, 0) << plain.err;
    const RunResult r = run_program(PALCONV_BINARY, {archive, "packed.hex"}, dir_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "palconv: " + archive + ": reading its member hero.gpl\n" + plain.err);
    EXPECT_EQ(text_of(dir_.file("packed.hex")), text_of(dir_.file("hero.hex")));
}

// One gzip member holding `data` in a stored deflate block, so that a byte of
// the data can be damaged without the deflate stream seeing it.
std::string stored_gzip(const std::string &data)
{
    // CRC-32 as gzip uses it, worked out a bit at a time with the reflected polynomial: the
    // register starts as all ones and is inverted at the end.
    unsigned long crc = 0xFFFFFFFFUL;
    for (const char c : data) {
        crc ^= static_cast<unsigned char>(c);
        // The subtraction gives a mask of all ones when the lowest bit is set and zero otherwise,
        // so the polynomial is applied only for a set bit.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320UL & (0UL - (crc & 1UL)));
    }
    crc ^= 0xFFFFFFFFUL;
    // Gzip stores its numbers lowest byte first: 0x12345678 becomes 78 56 34 12.
    const auto le32 = [](unsigned long v) {
        return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF),
                           static_cast<char>(v >> 16 & 0xFF), static_cast<char>(v >> 24 & 0xFF)};
    };
    const std::size_t n = data.size();  // at most 65535, one block
    // The length is given because the header holds zero bytes, at which a plain C string would
    // end. Its flags byte is zero, so no file name is stored.
    std::string gz("\x1F\x8B\x08\0\0\0\0\0\0\xFF", 10);
    // The head of a final stored block: a marker byte, the 16-bit length, and the complement of
    // that length. For 32 bytes of data it is 01 20 00 DF FF.
    gz += std::string{'\x01', static_cast<char>(n & 0xFF), static_cast<char>(n >> 8),
                      static_cast<char>(~n & 0xFF), static_cast<char>(~n >> 8 & 0xFF)};
    // The trailer is the CRC and then the length, four bytes each, so 32 bytes of data make a
    // stream of 10 + 5 + 32 + 8 = 55 bytes.
    return gz + data + le32(crc) + le32(n);
}

std::string flipped(std::string bytes, std::size_t at)
{
    // Exclusive-or with a nonzero value changes the byte whatever it was. The position must lie
    // inside the string, as this index is not checked.
    bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
    return bytes;
}

// One gzip stream and what reading it must give. The damaged cases need bytes too, because its
// size sets the offset on the command line.
struct GzipCase {
    const char *name;
    std::string gz;
    std::string problem;  // after "p.gz: ", "" when read
    std::string bytes;    // what it holds
};

// Objects at namespace scope in one source file are initialised in the order they are written, so
// this has to stay above ZEROS_FIRST and GZIP_CASES, which copy it.
const std::string PALETTE = palette_words(0x0222);
// 1024 zero bytes fill two 512-byte tar blocks, the mark that ends a tar archive, and the palette
// follows them.
const std::string ZEROS_FIRST = std::string(1024, '\0') + PALETTE;

// The damaged positions add up from the layout: 10 bytes of header and 5 of block head put the
// data at 15, so 22 is a data byte, 47 the first CRC byte and 51 the first length byte. Damaged
// data and a damaged CRC give the same message, since either way the two disagree.
const GzipCase GZIP_CASES[] = {
    {"Whole", stored_gzip(PALETTE), "", PALETTE},
    {"DamagedData", flipped(stored_gzip(PALETTE), 10 + 5 + 7), "cannot read the gzip archive: incorrect data check", PALETTE},
    {"DamagedCrc", flipped(stored_gzip(PALETTE), 10 + 5 + 32), "cannot read the gzip archive: incorrect data check", PALETTE},
    {"DamagedLength", flipped(stored_gzip(PALETTE), 10 + 5 + 32 + 4), "cannot read the gzip archive: incorrect length check", PALETTE},
    {"SeveralMembers", stored_gzip(PALETTE.substr(0, 10)) + stored_gzip(PALETTE.substr(10)), "", PALETTE},
    {"ZerosFirst", stored_gzip(ZEROS_FIRST), "", ZEROS_FIRST},
};

void PrintTo(const GzipCase &c, std::ostream *os) { *os << c.name; }

// These streams are made without bsdtar, so the cases run where that helper is missing.
class GzipChecks : public ::testing::TestWithParam<GzipCase> {};

TEST_P(GzipChecks, TheWholeStreamOrAMessage)
{
    ArchiveMember member;
    std::string problem;
    const bool read = archive_member(GetParam().gz, "p.gz", member, problem);
    EXPECT_EQ(read, GetParam().problem.empty()) << problem;
    if (read) {
        EXPECT_EQ(member.bytes, GetParam().bytes);
        // The stream stores no name, so the member takes the file's name without .gz.
        EXPECT_EQ(member.name, "p");
    } else {
        EXPECT_EQ(problem, "p.gz: " + GetParam().problem);
    }

    ScratchDir dir;
    write_text(dir.file("p.gz"), GetParam().gz);
    // The palette is the last 32 bytes held, so the offset is 0 for PALETTE and 1024 for
    // ZEROS_FIRST.
    const RunResult r = run_program(PALCONV_BINARY, {"--offset=" + std::to_string(GetParam().bytes.size() - 32),
                                                     "--count=1", "p.gz", "o.hex"}, dir.path());
    if (read) {
        EXPECT_EQ(r.status, 0) << r.err;
    } else {
        EXPECT_EQ(r.status, 1);
        // The message must be all of standard error, with no line before it saying that a member
        // is being read.
        EXPECT_EQ(r.err, "palconv: p.gz: " + GetParam().problem + "\n");
        EXPECT_TRUE(regular_files(dir.path(), "p.gz").empty());
    }
}

// The last argument turns each case's name into the test's suffix; GoogleTest wants these unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, GzipChecks, ::testing::ValuesIn(GZIP_CASES),
                         [](const ::testing::TestParamInfo<GzipCase> &info) { return std::string(info.param.name); });

// A stream whose first block is zeros is the stream, not an empty tar.
TEST_P(ArchiveInputs, AStreamStartingWithZerosIsReadWhole)
{
    // Index 1 is the value after --format. ZIP and 7z keep a list of members, so the question of a
    // bare stream does not arise for them.
    if (GetParam().bsdtar[1] != "raw")
        GTEST_SKIP() << "an archive of members";
    // Skipping 8 characters drops "game.bin" and leaves the extension, so game.bin.gz gives
    // zeros.gz. The skip above makes sure that the name has that form.
    const std::string file = std::string("zeros") + (GetParam().file + 8);
    write_text(dir_.file("zeros"), ZEROS_FIRST);
    make(file, {"zeros"});
    ArchiveMember member;
    std::string problem;
    ASSERT_TRUE(archive_member(text_of(dir_.file(file)), file, member, problem)) << problem;
    EXPECT_EQ(member.bytes, ZEROS_FIRST);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ArchiveInputs, ::testing::ValuesIn(ARCHIVE_CASES),
                         [](const ::testing::TestParamInfo<ArchiveCase> &info) { return std::string(info.param.name); });

// Which member of a ZIP is read, and what is refused.
struct MemberCase {
    const char *name;
    std::vector<std::string> members;
    std::string chosen;   // "" when refused
    std::string problem;  // after "in.zip: "
};

// A sole member is read whatever its name, while among several exactly one must have a ROM
// extension, in either case of letters, as game.GEN shows. Two candidates are refused with both
// names listed.
const MemberCase MEMBER_CASES[] = {
    {"RomAmongOthers", {"notes.txt", "game.md", "art.png"}, "game.md", ""},
    {"OnlyMember", {"notes.txt"}, "notes.txt", ""},
    {"GenesisExtension", {"notes.txt", "game.GEN"}, "game.GEN", ""},
    {"SeveralRoms", {"a.bin", "b.smd", "notes.txt"}, "", "the ZIP archive holds several ROMs: a.bin, b.smd; unpack the one to read"},
    {"NoRom", {"a.txt", "b.png"}, "", "no member of the ZIP archive is named as a ROM (.bin, .md, .gen, .smd or .68k): a.txt, b.png"},
    {"Empty", {}, "", "an empty ZIP archive"},
};

void PrintTo(const MemberCase &c, std::ostream *os) { *os << c.name; }

class ArchiveMembers : public ::testing::TestWithParam<MemberCase> {};

TEST_P(ArchiveMembers, TheOneRomOrTheOnlyMemberOrAMessage)
{
    const std::string bsdtar = find_program("bsdtar");
    REQUIRE_HELPER(!bsdtar.empty(), "bsdtar (Debian's libarchive-tools)");
    ScratchDir dir;
    std::vector<std::string> args = {"--format", "zip", "-cf", "in.zip"};
    for (const std::string &member : GetParam().members) {
        // Each member's contents include its own name, so the bytes returned show which one was
        // read, not just which was reported.
        write_text(dir.file(member), "bytes of " + member);
        args.push_back(member);
    }
    // With no file named bsdtar will not create an archive, so an empty list of names is passed to
    // get a ZIP without members.
    if (GetParam().members.empty())
        args.insert(args.end(), {"-T", "/dev/null"});
    ASSERT_EQ(run_program(bsdtar, args, dir.path()).status, 0);
    ArchiveMember member;
    std::string problem;
    const bool read = archive_member(text_of(dir.file("in.zip")), "in.zip", member, problem);
    EXPECT_EQ(read, !GetParam().chosen.empty()) << problem;
    if (read) {
        EXPECT_EQ(member.name, GetParam().chosen);
        EXPECT_EQ(member.bytes, "bytes of " + GetParam().chosen);
    } else {
        EXPECT_EQ(problem, "in.zip: " + GetParam().problem);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ArchiveMembers, ::testing::ValuesIn(MEMBER_CASES),
                         [](const ::testing::TestParamInfo<MemberCase> &info) { return std::string(info.param.name); });

// An archive inside an archive is named as one, with what to unpack, by
// every program and whatever the outer kind: never read as a save state's
// ZIP or searched as a ROM.
TEST(ArchiveInArchive, IsNamedWithTheArchiveToUnpack)
{
    const std::string bsdtar = find_program("bsdtar");
    REQUIRE_HELPER(!bsdtar.empty(), "bsdtar (Debian's libarchive-tools)");
    ScratchDir dir;
    write_text(dir.file("pal.bin"), palette_words(0x0222));
    write_text(dir.file("game.bin"), rom_with_palette());
    // The order matters: inner.zip must exist before it is packed into outer.zip and inner.zip.gz,
    // and game.zip before roms.zip.
    for (const std::vector<std::string> &made :
         {std::vector<std::string>{"--format", "zip", "-cf", "inner.zip", "pal.bin"},
          {"--format", "zip", "-cf", "outer.zip", "inner.zip"},
          {"--format", "raw", "--gzip", "-cf", "inner.zip.gz", "inner.zip"},
          {"--format", "zip", "-cf", "game.zip", "game.bin"},
          {"--format", "zip", "-cf", "roms.zip", "game.zip"}})
        ASSERT_EQ(run_program(bsdtar, made, dir.path()).status, 0) << made[3];
    // Palfind is tried with the nested archive as its palette and as its ROM, and ends with status
    // 2 where the other programs end with 1.
    const struct {
        const char *program;
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {PALCONV_BINARY, {"outer.zip", "o.hex"}, 1,
         "palconv: outer.zip: its member inner.zip is itself a ZIP archive, which is not unpacked in turn; unpack "
         "inner.zip from outer.zip and give what it holds\n"},
        {PALCONV_BINARY, {"inner.zip.gz", "o.hex"}, 1,
         "palconv: inner.zip.gz: its member inner.zip is itself a ZIP archive, which is not unpacked in turn; unpack "
         "inner.zip from inner.zip.gz and give what it holds\n"},
        {PALSHEET_BINARY, {"outer.zip", "o.png"}, 1,
         "palsheet: outer.zip: its member inner.zip is itself a ZIP archive, which is not unpacked in turn; unpack "
         "inner.zip from outer.zip and give what it holds\n"},
        {PALFIND_BINARY, {"game.bin", "outer.zip"}, 2,
         "palfind: outer.zip: its member inner.zip is itself a ZIP archive, which is not unpacked in turn; unpack "
         "inner.zip from outer.zip and give what it holds\n"},
        {PALFIND_BINARY, {"roms.zip", "pal.bin"}, 2,
         "palfind: roms.zip: its member game.zip is itself a ZIP archive, which is not unpacked in turn; unpack "
         "game.zip from roms.zip and give what it holds\n"},
    };
    for (const auto &c : cases) {
        const RunResult r = run_program(c.program, c.args, dir.path());
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // Seven are the inputs: pal.bin, game.bin, inner.zip, outer.zip, inner.zip.gz, game.zip and
    // roms.zip.
    EXPECT_EQ(regular_files(dir.path()).size(), 7U) << "an output was written";
}

TEST(ArchiveDamage, ACutArchiveIsAMessageAndNoSearch)
{
    const std::string bsdtar = find_program("bsdtar");
    REQUIRE_HELPER(!bsdtar.empty(), "bsdtar (Debian's libarchive-tools)");
    ScratchDir dir;
    write_text(dir.file("game.bin"), rom_with_palette());
    write_text(dir.file("pal.bin"), palette_words(0x0222));
    ASSERT_EQ(run_program(bsdtar, {"--format", "raw", "--gzip", "-cf", "game.bin.gz", "game.bin"}, dir.path()).status, 0);
    // The ROM is 64 KiB of mostly random bytes, which hardly shrink, so 20000 bytes end the stream
    // well before its trailer.
    write_text(dir.file("cut.gz"), text_of(dir.file("game.bin.gz")).substr(0, 20000));
    for (const char *program : {PALFIND_BINARY, PALCONV_BINARY, PALSHEET_BINARY}) {
        // The second operand is a palette to look for in palfind's case and an output name for the
        // others. Comparing through std::string compares the text of the paths, not the pointers.
        const RunResult r = run_program(program, {"cut.gz", program == std::string(PALFIND_BINARY) ? "pal.bin" : "o.png"},
                                        dir.path());
        EXPECT_EQ(r.status, program == std::string(PALFIND_BINARY) ? 2 : 1) << program;
        // Only the start of the message is fixed; the reason after it may vary.
        EXPECT_NE(r.err.find("cut.gz: cannot read the gzip archive: "), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

} // namespace
