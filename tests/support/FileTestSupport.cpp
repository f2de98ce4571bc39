#include "tests/support/FileTestSupport.h"

#include "KestruneSupport/FileOps.h"

namespace VelmoraTest {

std::set<std::string> folderNames(const std::filesystem::path& folder) {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        out.insert(entry.path().filename().string());
    return out;
}

std::string readText(const std::filesystem::path& file) {
    const auto bytes = KestruneCore::readFile(file);
    return std::string(bytes.begin(), bytes.end());
}

std::filesystem::path fixturesDir() {
    return VELMORA_FIXTURES_DIR;
}

std::filesystem::path sourceDir() {
    return VELMORA_SOURCE_DIR;
}

} // namespace VelmoraTest
