/*
 * Creates the music folder on disk before storing the source that the tests work with, and reads
 * the whole debug log back as text.
 */
#include "tests/support/LibraryStoreFixture.h"

#include <fstream>
#include <sstream>

#include "tests/support/DatabaseTestSupport.h"

namespace VelmoraTest {

LibraryStoreFixture::LibraryStoreFixture() : source(makeSource()) {
    std::filesystem::create_directories(music());
    store.upsertSource(source);
}

std::string LibraryStoreFixture::logText() const {
    std::ifstream in(log.fileURL());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace VelmoraTest
