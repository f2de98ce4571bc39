// Feeds arbitrary text to every chapter reader (see ChapterReaderCheck.h for what must hold).
#include <cstdint>
#include <cstdio>
#include <string>
#include <cstdlib>

#include "fuzz/ChapterReaderCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string fault =
        ChapterFuzz::checkChapterReaders(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!fault.empty()) {
        std::fputs((fault + "\n").c_str(), stderr);
        std::abort();
    }
    return 0;
}
