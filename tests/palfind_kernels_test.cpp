// palfind's processor kernels from the command line: --kernel and
// PALFIND_KERNEL force a row of the table, a row this processor lacks or an
// unknown name is a usage error, and every case of the suite that runs
// palfind passes with each row this processor has.
#include <gtest/gtest.h>

#include <ostream>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "search_kernels.h"
#include "test_support.h"

// A kernel row printed by its name, so that the tests' names stay the same
// from one build to the next (its address would not).
inline void PrintTo(const SearchKernel *kernel, std::ostream *os) { *os << kernel->name; }

namespace {

std::string palfind_binary() { return PALFIND_BINARY; }

// PALFIND_KERNEL set for the children of one test, and unset after it.
class KernelVariable {
public:
    explicit KernelVariable(const std::string &value) { setenv("PALFIND_KERNEL", value.c_str(), 1); }
    ~KernelVariable() { unsetenv("PALFIND_KERNEL"); }
    KernelVariable(const KernelVariable &) = delete;
    KernelVariable &operator=(const KernelVariable &) = delete;
};

// A line of 16 colours, none found in a ROM of zeros.
Bytes a_line()
{
    Bytes words;
    for (unsigned i = 1; i <= 16; ++i) {
        const unsigned w = (0x0222U * i) & 0x0EEEU;
        words.push_back(static_cast<unsigned char>(w >> 8));
        words.push_back(static_cast<unsigned char>(w & 0xFF));
    }
    return words;
}

std::string names_of(bool present_only)
{
    std::vector<std::string> names;
    for (const SearchKernel &row : search_kernels())
        if (!present_only || row.present())
            names.push_back(row.name);
    std::string text = names.front();
    for (std::size_t n = 1; n < names.size(); ++n)
        text += (n + 1 == names.size() ? " or " : ", ") + names[n];
    return text;
}

TEST(PalfindKernels, AnUnknownRowIsAUsageErrorThatNamesTheRows)
{
    const ScratchDir dir;
    write_bytes(dir.file("rom.bin"), Bytes(64, 0));
    write_bytes(dir.file("a.bin"), a_line());
    const std::string use = "': use " + names_of(false) + "\nTry 'palfind --help'.\n";
    RunResult r = run_program(palfind_binary(), {"--kernel=sse9", "rom.bin", "a.bin"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "palfind: invalid --kernel 'sse9" + use);
    EXPECT_EQ(r.out, "");
    {
        const KernelVariable variable("AVX2");  // names are as the table gives them
        r = run_program(palfind_binary(), {"rom.bin", "a.bin"}, dir.path());
    }
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "palfind: invalid PALFIND_KERNEL 'AVX2" + use);
    {
        const KernelVariable variable("sse9");  // --kernel wins over the variable
        r = run_program(palfind_binary(), {"--kernel=scalar", "rom.bin", "a.bin"}, dir.path());
    }
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "");
}

TEST(PalfindKernels, ARowThisProcessorLacksIsAUsageError)
{
    const auto lacking = std::find_if(search_kernels().begin(), search_kernels().end(),
                                      [](const SearchKernel &row) { return !row.present(); });
    if (lacking == search_kernels().end())
        GTEST_SKIP() << "this processor has every row of the table";
    const ScratchDir dir;
    write_bytes(dir.file("rom.bin"), Bytes(64, 0));
    write_bytes(dir.file("a.bin"), a_line());
    const std::string why = std::string("': this processor lacks ") + lacking->needs + "; use " + names_of(true) +
                            "\nTry 'palfind --help'.\n";
    RunResult r = run_program(palfind_binary(), {std::string("--kernel=") + lacking->name, "rom.bin", "a.bin"},
                              dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("palfind: invalid --kernel '") + lacking->name + why);
    {
        const KernelVariable variable(lacking->name);
        r = run_program(palfind_binary(), {"rom.bin", "a.bin"}, dir.path());
    }
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("palfind: invalid PALFIND_KERNEL '") + lacking->name + why);
}

class PalfindEveryKernel : public ::testing::TestWithParam<const SearchKernel *> {};

// The suite's own cases that run palfind, run again by this test binary
// with PALFIND_KERNEL naming the row: what they check holds for each row.
TEST_P(PalfindEveryKernel, PassesTheCasesThatRunPalfind)
{
    if (!GetParam()->present())
        GTEST_SKIP() << "this processor lacks " << GetParam()->needs;
    if (std::getenv("PALFIND_KERNEL") != nullptr)
        GTEST_SKIP() << "PALFIND_KERNEL is set: a run of this test's own";
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    const ScratchDir dir;
    const KernelVariable variable(GetParam()->name);
    const RunResult r = run_program(self,
                                    {"--gtest_filter=*Palfind*:RomTools.*:*RepeatedColours*:UniformLines.*:"
                                     "CommandLineNumbers.ReachThePrograms-*PalfindEveryKernel*:*PalfindKernels*",
                                     "--gtest_brief=1"},
                                    dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ]"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("[  FAILED  ]"), std::string::npos) << r.out;
}

std::vector<const SearchKernel *> kernel_rows()
{
    std::vector<const SearchKernel *> rows;
    for (const SearchKernel &row : search_kernels())
        rows.push_back(&row);
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Kernels, PalfindEveryKernel, ::testing::ValuesIn(kernel_rows()),
                         [](const ::testing::TestParamInfo<const SearchKernel *> &info) {
                             std::string name = info.param->name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

} // namespace
