// The save-state reader on any bytes, bare and inside each wrapper: it
// refuses with a message or gives 64 colours of a kind it names, never
// reads past the bytes given and never allocates past the cap.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "states.h"

namespace {

void check(bool ok, const char *what) { fuzz_check(ok, "the state reader", what); }

std::string le32(std::size_t v)
{
    return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
            static_cast<char>((v >> 24) & 0xFF)};
}

void read_one(const std::string &bytes)
{
    StateContents contents;
    std::string problem;
    if (state_read(bytes, contents, problem)) {
        check(contents.kind != nullptr, "a state read with no kind");
        check(problem.empty(), "a message on success");
        check(contents.ram.empty() || contents.ram.size() == STATE_WORK_RAM, "work RAM of the wrong size");
        for (const MdColour &c : contents.colours)
            check(c.red < 8 && c.green < 8 && c.blue < 8, "a component out of 0 to 7");
    } else {
        check(!problem.empty(), "a refusal without a message");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    read_one(bytes);
    // The same bytes as the state inside RetroArch's block wrapper.
    read_one(std::string("RASTATE\x01", 8) + "MEM " + le32(size) + bytes);
    return 0;
}
