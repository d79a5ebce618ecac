// Outputs that belong together land together or not at all, and a run
// ended by a signal leaves no temporary behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "output_file.h"
#include "png_file.h"
#include "test_support.h"

namespace {

std::string text_of(const std::string &path)
{
    const Bytes b = read_bytes(path);
    return std::string(b.begin(), b.end());
}
void write_text(const std::string &path, const std::string &text) { write_bytes(path, Bytes(text.begin(), text.end())); }

// Each test gets a fresh folder with an old file in art and another in pal, so that a group of
// outputs can span two folders. A test asks for a group to be written and then calls
// expect_untouched, or looks at the files itself when something was meant to change.
class OutputsTogether : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(make_folder(dir_.file("art")), 0);
        ASSERT_EQ(make_folder(dir_.file("pal")), 0);
        write_text(dir_.file("art/hero.png"), "the old art");
        write_text(dir_.file("pal/hero.gpl"), "the old palettes");
        write_text(dir_.file("plain"), "a file, not a folder");
        // The link's target does not exist, so an output of this name can neither replace a file
        // nor follow the link to one.
        ASSERT_EQ(symlink("nowhere/at/all", dir_.file("dangling").c_str()), 0);
    }
    // Covers the two old files and leftover temporaries in the top folder and both subfolders. It
    // does not notice a new finished file, so tests that might create one check for that
    // themselves.
    void expect_untouched()
    {
        EXPECT_EQ(text_of(dir_.file("art/hero.png")), "the old art");
        EXPECT_EQ(text_of(dir_.file("pal/hero.gpl")), "the old palettes");
        for (const std::string folder : {"", "art", "pal"})
            EXPECT_EQ(temporaries_in(dir_.file(folder)), std::vector<std::string>()) << folder;
    }
    ScratchDir dir_;
};

TEST_F(OutputsTogether, AllAreReplacedWhenAllAreWhole)
{
    std::string reason;
    // The third output has no old file to replace and no bytes to write, so the group mixes
    // replacing, creating and an empty file.
    ASSERT_TRUE(output_write_together({{dir_.file("art/hero.png"), "new art"}, {dir_.file("pal/hero.gpl"), "new palettes"},
                                       {dir_.file("pal/new.gpl"), ""}},
                                      reason))
        << reason;
    EXPECT_EQ(text_of(dir_.file("art/hero.png")), "new art");
    EXPECT_EQ(text_of(dir_.file("pal/hero.gpl")), "new palettes");
    EXPECT_EQ(text_of(dir_.file("pal/new.gpl")), "");
    EXPECT_EQ(temporaries_in(dir_.file("art")), std::vector<std::string>());
    EXPECT_EQ(temporaries_in(dir_.file("pal")), std::vector<std::string>());
}

// The first output could be written; the second cannot: neither is replaced.
TEST_F(OutputsTogether, NoneIsReplacedWhenTheSecondCannotBeWritten)
{
    struct Case {
        const char *second;
        const char *reason;
    };
    const Case cases[] = {
        {"missing/hero.gpl", "No such file or directory"},
        {"plain/hero.gpl", "Not a directory"},
        {"dangling", "it is a symbolic link to"},
        {"art/hero.png", "it names the same file as"},
        {"art/../art/hero.png", "it names the same file as"},
        // Written in place after the files are renamed, and failing there: the files are put back.
        {"pal", "Is a directory"},
    };
    // All cases share one folder, so each relies on the one before having left the old files in
    // place; expect_untouched at the end of the loop confirms it.
    for (const Case &c : cases) {
        const std::string second = dir_.file(c.second);
        std::string reason;
        // The first output is the same writable file each time, so the refusal has to come from
        // the second name or from the two naming one file.
        EXPECT_FALSE(output_write_together({{dir_.file("art/hero.png"), "new art"}, {second, "new palettes"}}, reason))
            << c.second;
        // The reason has to open with the second output's name, a colon and a space; the + 2 takes
        // in those two characters.
        EXPECT_EQ(reason.compare(0, second.size() + 2, second + ": "), 0) << reason;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        expect_untouched();
    }
}

// More files than ever were written together before, each in its own
// temporary at once: all are replaced, or with the last failing none is.
TEST_F(OutputsTogether, AHundredFilesAreWrittenTogetherOrNotAtAll)
{
    std::vector<OutputItem> items;
    for (int i = 0; i < 100; ++i)
        items.push_back({dir_.file("art/part" + std::to_string(i) + ".png"), "part " + std::to_string(i)});
    items.push_back({dir_.file("art/hero.png"), "new art"});
    // A folder cannot be replaced by a file, and standing last it makes the group fail with 101
    // files ahead of it.
    items.push_back({dir_.file("pal"), "palettes"});
    std::string reason;
    EXPECT_FALSE(output_write_together(items, reason));
    EXPECT_NE(reason.find("Is a directory"), std::string::npos) << reason;
    expect_untouched();
    // Only hero.png may remain in art: the hundred new files had no old contents to go back to, so
    // undoing them means removing them.
    EXPECT_EQ(regular_files(dir_.file("art")).size(), 1U);

    // With the folder dropped, the same list has to succeed, which shows that the folder alone
    // caused the failure and that the failed attempt left nothing in the way.
    items.pop_back();
    ASSERT_TRUE(output_write_together(items, reason)) << reason;
    for (const OutputItem &item : items)
        EXPECT_EQ(text_of(item.name), item.bytes) << item.name;
    EXPECT_EQ(temporaries_in(dir_.file("art")), std::vector<std::string>());
}

// One new file under two spellings, or through a linked folder, is refused
// as one file before either is written.
TEST_F(OutputsTogether, ANewFileUnderTwoNamesIsRefused)
{
    // The link's target is relative to the folder holding the link, so linked/new.png and
    // art/new.png are one file.
    ASSERT_EQ(symlink("art", dir_.file("linked").c_str()), 0);
    // new.png does not exist yet, so there is no file whose identity could be compared. The names
    // have to be recognised as one through their folders and last parts.
    for (const char *second : {"pal/../art/new.png", "linked/new.png", "art//new.png"}) {
        std::string reason;
        EXPECT_FALSE(output_write_together({{dir_.file("art/new.png"), "one"}, {dir_.file(second), "two"}}, reason))
            << second;
        EXPECT_EQ(reason, dir_.file(second) + ": it names the same file as " + dir_.file("art/new.png") +
                              ", another output of this run");
        struct stat st {};
        // expect_untouched looks only at the old files and at temporaries, so the absence of
        // new.png is checked here.
        EXPECT_NE(stat(dir_.file("art/new.png").c_str(), &st), 0) << second << ": the file was written";
        expect_untouched();
    }
}

// Many temporaries at once, in more than one block of the handler's slots:
// each is made, and the removal an interrupt runs takes every one still
// being written and leaves those already let go.
TEST(Temporaries, AnyNumberAreRemovedAsAnInterruptRemovesThem)
{
    ScratchDir dir;
    std::vector<std::string> names;
    for (int i = 0; i < 150; ++i) {
        std::string name;
        const int fd = native_create_temporary(dir.path() + "/", name);
        ASSERT_GE(fd, 0) << i << ": " << std::strerror(errno);
        // The descriptor is closed at once, so 150 of them do not pile up. The file stays, and its
        // name stays registered for removal.
        native_close(fd);
        names.push_back(name);
    }
    EXPECT_EQ(temporaries_in(dir.path()).size(), names.size());
    for (int i = 0; i < 10; ++i) {
        const std::string kept = dir.file("kept" + std::to_string(i));
        // Takes every fifteenth name, 0, 15 and so on to 135, so that the released entries are
        // spread over the whole list. The file gets its final name before the temporary one is
        // released.
        ASSERT_EQ(std::rename(names[static_cast<std::size_t>(i) * 15].c_str(), kept.c_str()), 0);
        native_release_temporary(names[static_cast<std::size_t>(i) * 15]);
    }
    // The removal is called directly, with no signal sent, so the test can go on and count: 140
    // temporaries go and the 10 renamed files stay.
    native_remove_temporaries();
    EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>());
    EXPECT_EQ(regular_files(dir.path()).size(), 10U);
    // The registrations belong to the whole process, so all names are released before later tests
    // run, the ten from above for a second time.
    for (const std::string &name : names)
        native_release_temporary(name);
}

// A new file whose partner fails after the renames is taken away again.
TEST_F(OutputsTogether, ANewFileGoesWhenItsPartnerFailsLast)
{
    std::string reason;
    // new.png has no earlier version, so putting things back means deleting it, where hero.png in
    // the other tests gets its old contents again.
    EXPECT_FALSE(output_write_together({{dir_.file("art/new.png"), "new art"}, {dir_.file("pal"), "palettes"}}, reason));
    EXPECT_NE(reason.find("Is a directory"), std::string::npos) << reason;
    struct stat st {};
    EXPECT_NE(stat(dir_.file("art/new.png").c_str(), &st), 0) << "the new file stayed";
    expect_untouched();
}

// The second output changed after the run read it: the first is not replaced either.
TEST_F(OutputsTogether, NoneIsReplacedWhenOneChangedAfterItWasRead)
{
    OutputReplacing replacing;
    // The identity of hero.gpl is taken while the old file still stands there, as a program would
    // take it on reading its input.
    ASSERT_TRUE(native_name_id(dir_.file("pal/hero.gpl").c_str(), replacing.read));
    write_text(dir_.file("other"), "another program's palettes");
    // Both files exist until the rename, so they are certain to have different identities.
    // Afterwards the name leads to a file that was never read.
    ASSERT_EQ(std::rename(dir_.file("other").c_str(), dir_.file("pal/hero.gpl").c_str()), 0);
    std::string reason;
    // Only the second item carries a pointer to what was read, so only it can be found changed;
    // the first has to be held back on its account.
    EXPECT_FALSE(output_write_together(
        {{dir_.file("art/hero.png"), "new art"}, {dir_.file("pal/hero.gpl"), "new palettes", &replacing}}, reason));
    EXPECT_NE(reason.find("it changed after it was read"), std::string::npos) << reason;
    EXPECT_EQ(text_of(dir_.file("art/hero.png")), "the old art");
    // The other program's bytes have to survive, so the old palettes are not expected here and
    // expect_untouched would not fit.
    EXPECT_EQ(text_of(dir_.file("pal/hero.gpl")), "another program's palettes");
    EXPECT_EQ(temporaries_in(dir_.file("art")), std::vector<std::string>());
    EXPECT_EQ(temporaries_in(dir_.file("pal")), std::vector<std::string>());
}

// A ROM with a header and random words.
std::string small_rom(unsigned seed)
{
    std::string rom = random_bytes(0x10000, seed);
    // The text is exactly 16 bytes long and replaces as many, so the ROM stays 64 KiB.
    rom.replace(0x100, 16, "SEGA MEGA DRIVE ");
    return rom;
}

std::string white_palette()
{
    // Sixteen words of 0EEE make 32 bytes, one palette with every component at level 7.
    std::string words;
    for (int i = 0; i < 16; ++i)
        words += "\x0E\xEE";
    return words;
}

struct InputCase {
    const char *label;
    std::string program;
    std::vector<std::string> args;
    // Compared with the whole of standard error, so one extra line fails the case as well.
    const char *message;
};

// An output that names an input of the same run, by its name, by another
// spelling or as a hard link to it: refused before anything is written.
TEST(OutputIsAnInput, IsRefusedBeforeAnythingIsWritten)
{
    const InputCase cases[] = {
        {"palpatch_palette", PALPATCH_BINARY, {"game.bin", "victim.bin", "0x1000=victim.bin"},
         "palpatch: cannot write victim.bin: it is the PALETTE victim.bin, an input of this run, so nothing was written\n"},
        {"palpatch_palette_spelled_otherwise", PALPATCH_BINARY, {"game.bin", "./victim.bin", "0x1000=white.bin", "0x2000=victim.bin"},
         "palpatch: cannot write ./victim.bin: it is the PALETTE victim.bin, an input of this run, so nothing was written\n"},
        {"palpatch_palette_linked", PALPATCH_BINARY, {"game.bin", "link.bin", "0x1000=victim.bin"},
         "palpatch: cannot write link.bin: it is the PALETTE victim.bin, an input of this run, so nothing was written\n"},
        {"palconv_split_part", PALCONV_BINARY, {"--split", "w0.bin", "w%d.bin"},
         "palconv: cannot write w0.bin: it is the INPUT w0.bin, so nothing was written\n"},
        {"palsheet_sheet", PALSHEET_BINARY, {"words.png", "words.png"},
         "palsheet: cannot write words.png: it is the INPUT words.png, so nothing was written\n"},
        {"palsheet_sheet_linked", PALSHEET_BINARY, {"victim.bin", "link.png"},
         "palsheet: cannot write link.png: it is the INPUT victim.bin, so nothing was written\n"},
    };
    for (const InputCase &c : cases) {
        ScratchDir dir;
        write_text(dir.file("game.bin"), small_rom(1));
        write_text(dir.file("white.bin"), white_palette());
        write_text(dir.file("victim.bin"), white_palette());
        // Two palettes give --split more than one part. The pattern w%d.bin names the first part
        // w0.bin, which is the input itself.
        write_text(dir.file("w0.bin"), white_palette() + white_palette());
        // Colour words under a picture's name, so that one file can be both palsheet's input and
        // its sheet.
        write_text(dir.file("words.png"), white_palette());
        // A hard link is the same file under another name with nothing in the name to show it, so
        // comparing paths is not enough to catch these cases.
        ASSERT_EQ(link(dir.file("victim.bin").c_str(), dir.file("link.bin").c_str()), 0);
        ASSERT_EQ(link(dir.file("victim.bin").c_str(), dir.file("link.png").c_str()), 0);
        // Taken after the links are made, since they too belong to what the run has to leave
        // alone.
        const auto before = regular_files(dir.path());
        const RunResult run = run_program(c.program, c.args, dir.path());
        EXPECT_EQ(run.status, 1) << c.label;
        EXPECT_EQ(run.out, "") << c.label;
        EXPECT_EQ(run.err, c.message) << c.label;
        EXPECT_TRUE(regular_files(dir.path()) == before) << c.label << ": a file changed";
        EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>()) << c.label;
    }
}

// On standard output the data stands alone: the same bytes as the file the
// same run writes, and palpatch's report on standard error instead.
TEST(StandardOutput, CarriesTheDataAlone)
{
    ScratchDir dir;
    write_text(dir.file("game.bin"), small_rom(2));
    write_text(dir.file("white.bin"), white_palette());
    struct Case {
        std::string program;
        // The two argument lists differ only in the output, a file's name in one and "-" in the
        // other, so any difference in the bytes comes from where they were sent.
        std::vector<std::string> to_file, to_stdout;
        const char *file;
    };
    const Case cases[] = {
        {PALPATCH_BINARY, {"game.bin", "out.bin", "0x1000=white.bin"}, {"game.bin", "-", "0x1000=white.bin"}, "out.bin"},
        {PALCONV_BINARY, {"--to=gpl", "white.bin", "out.gpl"}, {"--to=gpl", "white.bin", "-"}, "out.gpl"},
        {PALSHEET_BINARY, {"white.bin", "out.png"}, {"white.bin", "-"}, "out.png"},
    };
    for (const Case &c : cases) {
        const RunResult file = run_program(c.program, c.to_file, dir.path());
        ASSERT_EQ(file.status, 0) << file.err;
        const RunResult piped = run_program(c.program, c.to_stdout, dir.path());
        ASSERT_EQ(piped.status, 0) << piped.err;
        // Compared inside EXPECT_TRUE so that a failure prints a size and not the binary contents
        // of a ROM or picture.
        EXPECT_TRUE(piped.out == text_of(dir.file(c.file))) << c.to_stdout[0] << ": " << piped.out.size() << " bytes";
        // What the first run printed on either stream has to be on standard error here: its
        // messages first, then the report that had gone to standard output.
        EXPECT_EQ(piped.err, file.err + file.out) << c.to_stdout[0];
    }
}

// palpatch's ROM through each name of standard output: the log it appends
// to gets the ROM's bytes alone, and the report goes to standard error.
TEST(StandardOutput, PalpatchByEachNameOfItCarriesTheRomAlone)
{
    REQUIRE_PRIVATE_DEV();
    ScratchDir dir;
    write_text(dir.file("game.bin"), small_rom(6));
    write_text(dir.file("white.bin"), white_palette());
    const RunResult file = run_program(PALPATCH_BINARY, {"game.bin", "out.bin", "0x1000=white.bin"}, dir.path());
    ASSERT_EQ(file.status, 0) << file.err;
    const std::string rom = text_of(dir.file("out.bin"));
    for (const char *name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        // The log is emptied for each name because the child appends to it; otherwise the second
        // run would leave two ROMs there.
        write_text(dir.file("log"), "");
        ChildSetup setup;
        setup.private_dev = true;
        setup.append_path = dir.file("log");
        const RunResult run = run_program_with(PALPATCH_BINARY, {"game.bin", name, "0x1000=white.bin"}, dir.path(), setup);
        EXPECT_EQ(run.status, 0) << name << ": " << run.err;
        EXPECT_TRUE(text_of(dir.file("log")) == rom) << name << ": " << text_of(dir.file("log")).size() << " bytes";
        EXPECT_EQ(run.err, file.err + file.out) << name;
    }
}

struct LimitedRun {
    // Stays -1 when the child could not be started or waited for, and is -1 too when a signal
    // ended it. 127 means that its setup or execv failed, and 126 that the limit could not be set.
    int status = -1;
    std::string out, err;
    long peak_kib = 0;  // the child's largest resident size
};

// The program run in cwd with its address space limited to `limit` bytes
// (none when 0), set for the child alone; its output is kept outside cwd.
LimitedRun run_limited(const std::string &program, const std::vector<std::string> &args, const std::string &cwd,
                       rlim_t limit, int resource = RLIMIT_AS)
{
    ScratchDir logs;
    const std::string out = logs.file("out"), err = logs.file("err");
    const pid_t pid = fork();
    if (pid == 0) {
        // These are opened before the limit is set, so a small limit on descriptors or memory
        // cannot make them fail.
        const int in = open("/dev/null", O_RDONLY);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit ends the child without running the exit handlers or flushing the stdio buffers it
        // inherited from the test process.
        if (chdir(cwd.c_str()) != 0 || in < 0 || o < 0 || e < 0)
            _exit(127);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        // With core files limited to nothing, a child that crashes leaves none in cwd, where the
        // folder comparisons would count it as written.
        const struct rlimit no_core {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        // `limit` is in the unit of `resource`: bytes for the default, descriptors for
        // RLIMIT_NOFILE. Setting the hard limit too keeps the program from raising it again.
        if (limit != 0) {
            const struct rlimit space {limit, limit};
            if (setrlimit(resource, &space) != 0)
                _exit(126);
        }
        // execv wants an array of pointers ended by a null one. They point into the strings of
        // program and args, which live until the program takes over.
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const std::string &arg : args)
            argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    LimitedRun run;
    int status = 0;
    struct rusage usage {};
    // wait4 reports the usage of this child alone. getrusage for all children would give the
    // largest of any waited for so far, and an earlier test could spoil the peak.
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
        return run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = text_of(out);
    run.err = text_of(err);
    run.peak_kib = usage.ru_maxrss;
    return run;
}

// A ROM of `size` bytes that takes no room on disc: a header, then holes.
void sparse_rom(const std::string &path, off_t size)
{
    write_text(path, std::string(0x100, '\0') + "SEGA MEGA DRIVE ");
    // truncate extends the file from 0x110 bytes to `size`, and the added part reads as zeros.
    ASSERT_EQ(truncate(path.c_str(), size), 0);
}

// Each program, given work that needs far more memory than the limit its
// run is given: a message and its failure status, nothing written.
TEST(OutOfMemory, EveryProgramSaysSoAndWritesNothing)
{
#ifdef UNDER_ADDRESS_SANITIZER
    GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer";
#endif
    ScratchDir dir;
    sparse_rom(dir.file("huge.bin"), 200 << 20);
    write_text(dir.file("words.bin"), random_bytes(16U << 20, 7));
    write_text(dir.file("white.bin"), white_palette());
    PngImage picture;
    picture.width = picture.height = 4096;
    picture.pixels.assign(std::size_t{4096} * 4096 * 3, 0);
    std::string png, problem;
    ASSERT_TRUE(png_encode(picture, png, problem)) << problem;
    write_text(dir.file("picture.png"), png);
    // Lets go of the 48 MiB of pixels, 4096 * 4096 * 3 bytes, which are not needed once the PNG is
    // on disc.
    picture = PngImage();

    struct Case {
        const char *name;
        std::string program;
        std::vector<std::string> args;
        int status;
    };
    // palfind reports a failure with status 2, the other programs with 1.
    const Case cases[] = {
        {"palpatch", PALPATCH_BINARY, {"huge.bin", "out.bin", "0x1000=white.bin"}, 1},
        {"palconv", PALCONV_BINARY, {"words.bin", "out.hex"}, 1},
        {"palsheet", PALSHEET_BINARY, {"words.bin", "out.png"}, 1},
        {"palfind", PALFIND_BINARY, {"--all", "words.bin", "words.bin"}, 2},
        {"palfit", PALFIT_BINARY, {"picture.png", "art.png"}, 1},
    };
    const auto before = regular_files(dir.path());
    for (const Case &c : cases) {
        // The limit is 64 MiB. huge.bin is 200 MiB and cannot fit, while words.bin with 16 MiB and
        // the picture's 48 MiB of pixels would fit alone, so there memory runs out over what is
        // held beside them.
        const LimitedRun run = run_limited(c.program, c.args, dir.path(), rlim_t{64} << 20);
        EXPECT_EQ(run.status, c.status) << c.name << " " << c.args[0] << ": " << run.err;
        EXPECT_EQ(run.err, std::string(c.name) + ": out of memory: the run needs more than the system gives it, "
                                                 "so it stopped and wrote nothing\n")
            << c.args[0];
        EXPECT_EQ(run.out, "") << c.name;
        EXPECT_TRUE(regular_files(dir.path()) == before) << c.name << " wrote a file";
        EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>()) << c.name;
    }
}

// palpatch holds the ROM as read and as patched, and little besides.
TEST(OutOfMemory, PalpatchHoldsTheRomAtMostTwice)
{
#ifdef UNDER_ADDRESS_SANITIZER
    GTEST_SKIP() << "AddressSanitizer's shadow memory counts in the resident size";
#endif
    ScratchDir dir;
    constexpr long rom_mib = 128;
    sparse_rom(dir.file("big.bin"), rom_mib << 20);
    write_text(dir.file("white.bin"), white_palette());
    // A limit of 0 sets none, so the peak shows what palpatch takes when nothing holds it back.
    const LimitedRun run = run_limited(PALPATCH_BINARY, {"big.bin", "out.bin", "0x1000=white.bin"}, dir.path(), 0);
    ASSERT_EQ(run.status, 0) << run.err;
    // Twice the ROM is 256 MiB; a third copy fails this.
    EXPECT_LT(run.peak_kib, (5 * rom_mib / 2 + 16) << 10) << "peak " << run.peak_kib << " KiB for a ROM of " << rom_mib << " MiB";
}

// Each palette file is closed once read: 40 of them under a limit of 30 descriptors.
TEST(Descriptors, PalpatchClosesEachPaletteFile)
{
    ScratchDir dir;
    write_text(dir.file("game.bin"), small_rom(4));
    std::vector<std::string> args = {"game.bin", "out.bin"};
    for (int i = 0; i < 40; ++i) {
        const std::string name = "p" + std::to_string(i) + ".bin";
        write_text(dir.file(name), white_palette());
        char patch[32];
        // Each palette takes 32 bytes, so the patches lie end to end: "0x1000=p0.bin",
        // "0x1020=p1.bin" and so on, the last ending at 0x1500.
        std::snprintf(patch, sizeof patch, "0x%X=", 0x1000 + 32 * i);
        args.push_back(patch + name);
    }
    // 30 descriptors are fewer than the 40 palette files, so a run that kept each one open would
    // fail before the last.
    const LimitedRun run = run_limited(PALPATCH_BINARY, args, dir.path(), 30, RLIMIT_NOFILE);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string out = text_of(dir.file("out.bin"));
    ASSERT_EQ(out.size(), 0x10000U);
    std::size_t white = 0;
    for (std::size_t at = 0x1000; at < 0x1000 + 40 * 32; at += 2)
        white += (static_cast<unsigned char>(out[at]) & 0x0E) == 0x0E && (static_cast<unsigned char>(out[at + 1]) & 0xEE) == 0xEE;
    EXPECT_EQ(white, 40U * 16);
}

// Failures of the system's calls, injected by strace: each reported with
// its errno, status 1, and neither an output nor a temporary left.
TEST(InjectedFaults, AreReportedAndLeaveNothing)
{
    const std::string strace = find_program("strace");
    REQUIRE_HELPER(!strace.empty(), "strace (Debian's strace), to inject faults,");
    ScratchDir dir;
    write_text(dir.file("game.bin"), small_rom(5));
    write_text(dir.file("white.bin"), white_palette());
    write_text(dir.file("pal.gpl"), "GIMP Palette\n1 2 3\n4 5 6\n");
    struct Case {
        std::vector<std::string> trace;  // strace's options
        std::string program;
        std::vector<std::string> args;
        const char *output;
        std::string err;
    };
    // An inject rule makes the named system call fail with the given errno without carrying it
    // out; when=1 picks the first such call and when=2 the second. With -P only calls on pal.gpl
    // are counted, so reads made while the program is loaded do not use up the number.
    const Case cases[] = {
        {{"-e", "inject=fcntl:error=EBADF"}, PALCONV_BINARY, {"--to=hex", "white.bin", "out.hex"}, "out.hex",
         "palconv: cannot write out.hex: Bad file descriptor\n"},
        {{"-e", "inject=rename:error=EIO"}, PALCONV_BINARY, {"--to=hex", "white.bin", "out.hex"}, "out.hex",
         "palconv: cannot write out.hex: Input/output error\n"},
        {{"-e", "inject=write:error=ENOSPC:when=1"}, PALCONV_BINARY, {"--to=hex", "white.bin", "out.hex"}, "out.hex",
         "palconv: cannot write out.hex: No space left on device\n"},
        {{"-e", "inject=rename:error=EIO"}, PALSHEET_BINARY, {"white.bin", "out.png"}, "out.png",
         "palsheet: cannot write out.png: Input/output error\n"},
        {{"-e", "inject=fcntl:error=EBADF"}, PALPATCH_BINARY, {"--checksum=keep", "game.bin", "out.bin", "0x1000=white.bin"},
         "out.bin", "palpatch: cannot write out.bin: Bad file descriptor\n"},
        {{"-e", "inject=rename:error=EIO"}, PALPATCH_BINARY, {"--checksum=keep", "game.bin", "out.bin", "0x1000=white.bin"},
         "out.bin", "palpatch: cannot write out.bin: Input/output error\n"},
        // The palette file's second read fails: its first bytes are not decoded as if they were all.
        {{"-P", "pal.gpl", "-e", "trace=read", "-e", "inject=read:error=EIO:when=2"}, PALCONV_BINARY,
         {"--to=hex", "pal.gpl", "out.hex"}, "out.hex", "palconv: cannot read pal.gpl: Input/output error\n"},
        {{"-P", "pal.gpl", "-e", "trace=read", "-e", "inject=read:error=EIO:when=2"}, PALPATCH_BINARY,
         {"--checksum=keep", "game.bin", "out.bin", "0x1000=pal.gpl"}, "out.bin",
         "palpatch: cannot read pal.gpl: Input/output error\n"},
    };
    for (const Case &c : cases) {
        // LeakSanitizer cannot run under a tracer.
        std::vector<std::string> args = {"-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0"};
        // strace takes the first argument that is no option as the program to run, so its own
        // options have to come before the program, and the program's arguments last.
        args.insert(args.end(), c.trace.begin(), c.trace.end());
        args.push_back(c.program);
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult run = run_program(strace, args, dir.path());
        const std::string shown = c.trace.back() + " " + c.args.back();
        EXPECT_EQ(run.status, 1) << shown;
        // strace says where a path it was given leads; only the program's own lines are compared.
        std::string err;
        for (std::size_t at = 0, end; at < run.err.size(); at = end + 1) {
            end = run.err.find('\n', at);
            const std::string line = run.err.substr(at, end - at + 1);
            // Drops the lines that open with strace's own path and a colon, and those that hold a
            // warning; what remains has to equal the program's message exactly.
            if (line.compare(0, strace.size() + 2, strace + ": ") != 0 && line.find(": warning: ") == std::string::npos)
                err += line;
        }
        EXPECT_EQ(err, c.err) << shown;
        struct stat st {};
        // The cases share one folder and reuse output names such as out.hex, so a file left behind
        // by one would also show up in the next.
        EXPECT_NE(stat(dir.file(c.output).c_str(), &st), 0) << shown << ": " << c.output << " was written";
        EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>()) << shown;
    }
}

// Standard output appended to an input: refused, the input as it was.
TEST(OutputIsAnInput, StandardOutputOnItIsRefused)
{
    const std::string gpl = "GIMP Palette\nName: hero\n#\n  0   0   0\n 52  87 116\n255 255 255\n";
    struct Case {
        const char *label;
        std::string program;
        std::vector<std::string> args;
        // The file that standard output is appended to. Its name is not among the outputs in args,
        // where the output is "-".
        const char *victim;
        bool victim_on_stdin;
        const char *message;
    };
    const Case cases[] = {
        {"palconv", PALCONV_BINARY, {"--to=gpl", "h5.gpl", "-"}, "h5.gpl", false,
         "palconv: cannot write -: it is the INPUT h5.gpl, so nothing was written\n"},
        {"palconv_stdin", PALCONV_BINARY, {"--to=gpl", "--from=gpl", "-", "-"}, "h5.gpl", true,
         "palconv: cannot write -: it is the INPUT -, so nothing was written\n"},
        {"palpatch_rom", PALPATCH_BINARY, {"g4.bin", "-", "0x1000=hero.gpl"}, "g4.bin", false,
         "palpatch: cannot write -: it is the ROM g4.bin, an input of this run, so nothing was written\n"},
        {"palpatch_palette", PALPATCH_BINARY, {"g4.bin", "-", "0x1000=hero.gpl"}, "hero.gpl", false,
         "palpatch: cannot write -: it is the PALETTE hero.gpl, an input of this run, so nothing was written\n"},
    };
    for (const Case &c : cases) {
        ScratchDir dir;
        write_text(dir.file("h5.gpl"), gpl);
        write_text(dir.file("hero.gpl"), gpl);
        write_text(dir.file("g4.bin"), small_rom(3));
        const auto before = regular_files(dir.path());
        ChildSetup setup;
        // "-" gives no path to compare, so the clash can only be found from the file that
        // descriptor 1 is open on. Opening it for appending leaves its contents in place, so the
        // comparison below shows whether a byte was added.
        setup.append_path = dir.file(c.victim);
        if (c.victim_on_stdin)
            setup.stdin_path = dir.file(c.victim);
        const RunResult run = run_program_with(c.program, c.args, dir.path(), setup);
        EXPECT_EQ(run.status, 1) << c.label;
        EXPECT_EQ(run.err, c.message) << c.label;
        EXPECT_TRUE(regular_files(dir.path()) == before) << c.label << ": a file changed";
    }
}

// palfit's file outputs renamed, then a signal while standard output is
// written: the signal waits until the files are put back, then ends the run.
class SignalAfterRenames : public ::testing::Test {
protected:
    void SetUp() override
    {
        PngImage picture;
        picture.width = picture.height = 352;
        picture.indexed = true;
        // i stops at 14, so i * 18 reaches 252 at most and 255 - i * 18 falls no lower than 3:
        // both fit a byte, and the 15 colours all differ.
        for (unsigned char i = 0; i < 15; ++i)
            picture.palette.push_back({static_cast<unsigned char>(i * 18), static_cast<unsigned char>(255 - i * 18), 0x24});
        std::uint32_t seed = 12345;
        for (int i = 0; i < picture.width * picture.height; ++i) {
            // A fixed seed gives the same noise on each run. The colour is taken from bits 16 and
            // up, since the low bits of such a generator repeat after short periods.
            seed = seed * 1103515245U + 12345U;
            // Noise hardly compresses: 352 * 352 = 123904 pixels of nearly four bits each carry
            // about 60 KB, far more than the 4096-byte pipe asked for below.
            picture.pixels.push_back(static_cast<unsigned char>((seed >> 16) % 15));
        }
        std::string png, problem;
        ASSERT_TRUE(png_encode(picture, png, problem)) << problem;
        write_text(dir_.file("noise.png"), png);
        write_text(dir_.file("tp.bin"), "oldtiles\n");
        write_text(dir_.file("mp.bin"), "oldmap\n");
    }
    // palfit with standard output on the pipe's end `out`, every signal at
    // its default and none blocked.
    pid_t start(int out, int other)
    {
        // Empties the stdio buffers before the fork, so the child does not inherit text that is
        // still waiting to be written.
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_RDWR);
            if (null < 0 || chdir(dir_.path().c_str()) != 0 || dup2(null, 0) < 0 || dup2(out, 1) < 0 ||
                dup2(null, 2) < 0)
                _exit(127);
            // `other` is the pipe's reading end. If the child kept it open, the pipe would still
            // have a reader after the test closed its own end, and palfit would wait on it without
            // end.
            if (other >= 0)
                close(other);
            // A signal that is ignored stays ignored across exec, and so does the mask of blocked
            // ones set below. Without these steps palfit would start with whatever the test
            // process had.
            for (const int s : {SIGPIPE, SIGTERM})
                signal(s, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            const std::string program = PALFIT_BINARY;
            // The picture goes to standard output while tiles and map go to files, so one run has
            // both kinds of output. The closing null is cast because execl takes its arguments
            // without declared types.
            execl(program.c_str(), program.c_str(), "noise.png", "-", "--tiles=tp.bin", "--map=mp.bin",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        return pid;
    }
    void expect_nothing_replaced(int wstatus)
    {
        // The run has to die by a signal as its parent sees it; an ordinary exit with a failure
        // status does not pass.
        EXPECT_TRUE(WIFSIGNALED(wstatus)) << "status " << wstatus;
        for (const auto &[name, old] : {std::pair{"tp.bin", "oldtiles\n"}, std::pair{"mp.bin", "oldmap\n"}}) {
            const std::string now = text_of(dir_.file(name));
            EXPECT_TRUE(now == old) << name << " holds " << now.size() << " bytes";
        }
        EXPECT_EQ(temporaries_in(dir_.path()), std::vector<std::string>());
    }
    ScratchDir dir_;
};

TEST_F(SignalAfterRenames, BrokenPipeLeavesTheFiles)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With the reading end closed before palfit starts, its first write to standard output meets a
    // broken pipe.
    close(fds[0]);
    // -1 says there is no other end for the child to close, as the reading end is already gone.
    const pid_t pid = start(fds[1], -1);
    close(fds[1]);
    ASSERT_GT(pid, 0);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGPIPE) << "status " << wstatus;
    expect_nothing_replaced(wstatus);
}

// SIGTERM once tp.bin is renamed, palfit held writing a full pipe; then the
// reader goes.
TEST_F(SignalAfterRenames, TerminationLeavesTheFiles)
{
    // The old file's inode is noted now, because a changed inode under the same name is how the
    // loop below sees that the rename has happened.
    struct stat old_tiles {};
    ASSERT_EQ(stat(dir_.file("tp.bin").c_str(), &old_tiles), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The smallest pipe: the picture cannot fit in it.
    ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    const pid_t pid = start(fds[1], fds[0]);
    // The test gives up its writing end, so that palfit alone holds the pipe open for writing.
    close(fds[1]);
    ASSERT_GT(pid, 0);
    bool renamed = false;
    int wstatus = 0;
    // Up to 60000 looks with a millisecond between them, so the test waits about a minute at least
    // before it gives up.
    for (int tries = 0; tries < 60000 && !renamed; ++tries) {
        struct stat now {};
        renamed = stat(dir_.file("tp.bin").c_str(), &now) == 0 && now.st_ino != old_tiles.st_ino;
        // palfit ended before any rename was seen. This waitpid has already collected it, which
        // matters for the clean-up below.
        if (!renamed && waitpid(pid, &wstatus, WNOHANG) == pid)
            break;
        if (!renamed)
            usleep(1000);
    }
    if (!renamed) {
        close(fds[0]);
        // Gives 0 only while the child still runs. If the loop collected it already, this fails
        // with -1 and no signal is sent to a process number that may by now belong to another
        // process.
        if (waitpid(pid, &wstatus, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
        }
        FAIL() << "tp.bin was never renamed; status " << wstatus;
    }
    // The order matters: palfit is held in its write when SIGTERM arrives, and closing the reader
    // afterwards ends that write, so the run can put the files back and finish.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    close(fds[0]);
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    // Either signal is accepted here, as closing the reader can raise SIGPIPE besides the SIGTERM
    // already sent.
    expect_nothing_replaced(wstatus);
}

} // namespace
