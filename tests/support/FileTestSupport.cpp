/*
 * Lists folders, reads files, supplies awkward file names and gives the checkout's paths for tests
 * that work on disk.
 */
#include "tests/support/FileTestSupport.h"

#include "KestruneSupport/FileOps.h"

namespace VelmoraTest {

const std::vector<ByteName>& byteNames() {
    // A lone 0xE9 is not valid UTF-8, and 0xFF occurs in no UTF-8 text, so code that assumes UTF-8
    // names stumbles on these.
    static const std::vector<ByteName> names = {
        {"Latin-1", "caf\xE9 d\xE9j\xE0"},
        {"invalid UTF-8", "\xFF\xFE \xC0\xAF"},
        {"line feed", "two\nlines"},
    };
    return names;
}

// The set sorts the names, since directory iteration has no fixed order.
std::set<std::string> folderNames(const std::filesystem::path& folder) {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        out.insert(entry.path().filename().string());
    return out;
}

std::string readText(const std::filesystem::path& file) {
    const auto bytes = KestruneSupport::readFile(file);
    return std::string(bytes.begin(), bytes.end());
}

std::filesystem::path fixturesDir() {
    return VELMORA_FIXTURES_DIR;
}

std::filesystem::path sourceDir() {
    return VELMORA_SOURCE_DIR;
}

} // namespace VelmoraTest
