// Outputs that belong together land together or not at all, and a run
// ended by a signal leaves no temporary behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "output_file.h"
#include "test_support.h"

namespace {

std::string text_of(const std::string &path)
{
    const Bytes b = read_bytes(path);
    return std::string(b.begin(), b.end());
}
void write_text(const std::string &path, const std::string &text) { write_bytes(path, Bytes(text.begin(), text.end())); }

std::vector<std::string> temporaries_in(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (const dirent *entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name.compare(0, 5, ".tmp-") == 0)
            names.push_back(name);
    }
    closedir(d);
    return names;
}

class OutputsTogether : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(make_folder(dir_.file("art")), 0);
        ASSERT_EQ(make_folder(dir_.file("pal")), 0);
        write_text(dir_.file("art/hero.png"), "the old art");
        write_text(dir_.file("pal/hero.gpl"), "the old palettes");
        write_text(dir_.file("plain"), "a file, not a folder");
        ASSERT_EQ(symlink("nowhere/at/all", dir_.file("dangling").c_str()), 0);
    }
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
    };
    for (const Case &c : cases) {
        const std::string second = dir_.file(c.second);
        std::string reason;
        EXPECT_FALSE(output_write_together({{dir_.file("art/hero.png"), "new art"}, {second, "new palettes"}}, reason))
            << c.second;
        EXPECT_EQ(reason.compare(0, second.size() + 2, second + ": "), 0) << reason;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        expect_untouched();
    }
}

// The second output changed after the run read it: the first is not replaced either.
TEST_F(OutputsTogether, NoneIsReplacedWhenOneChangedAfterItWasRead)
{
    OutputReplacing replacing;
    ASSERT_TRUE(native_name_id(dir_.file("pal/hero.gpl").c_str(), replacing.read));
    write_text(dir_.file("other"), "another program's palettes");
    ASSERT_EQ(std::rename(dir_.file("other").c_str(), dir_.file("pal/hero.gpl").c_str()), 0);
    std::string reason;
    EXPECT_FALSE(output_write_together(
        {{dir_.file("art/hero.png"), "new art"}, {dir_.file("pal/hero.gpl"), "new palettes", &replacing}}, reason));
    EXPECT_NE(reason.find("it changed after it was read"), std::string::npos) << reason;
    EXPECT_EQ(text_of(dir_.file("art/hero.png")), "the old art");
    EXPECT_EQ(text_of(dir_.file("pal/hero.gpl")), "another program's palettes");
    EXPECT_EQ(temporaries_in(dir_.file("art")), std::vector<std::string>());
    EXPECT_EQ(temporaries_in(dir_.file("pal")), std::vector<std::string>());
}

} // namespace
