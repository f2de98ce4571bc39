#include <gtest/gtest.h>

#include "fuzz/ChapterReaderCheck.h"
#include "tests/support/FileTestSupport.h"
#include "tests/support/AudioFixtures.h"

// Inputs the chapter fuzzer kept for their coverage (length-prefixed records), and any input on which
// it once found a fault (crash-*): each must still satisfy the fuzzer's checks.
TEST(ChapterFuzzCorpus, EveryKeptInputReadsOrFailsTyped) {
    const auto folder = VelmoraTest::fixturesDir() / "chapters";
    auto corpus = VelmoraTest::readBytes(folder / "fuzz-corpus.bin");
    std::size_t pos = 0, inputs = 0;
    while (pos + 4 <= corpus.size()) {
        std::size_t len = (std::size_t(corpus[pos]) << 24) | (std::size_t(corpus[pos + 1]) << 16) |
                          (std::size_t(corpus[pos + 2]) << 8) | corpus[pos + 3];
        pos += 4;
        ASSERT_LE(pos + len, corpus.size());
        EXPECT_EQ(ChapterFuzz::checkChapterReaders(
                      std::string_view(reinterpret_cast<const char*>(corpus.data() + pos), len)),
                  "")
            << "input " << inputs;
        pos += len;
        ++inputs;
    }
    EXPECT_GT(inputs, 500u);
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind("crash-", 0) != 0)
            continue;
        auto bytes = VelmoraTest::readBytes(entry.path());
        EXPECT_EQ(ChapterFuzz::checkChapterReaders(
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())),
                  "")
            << entry.path().filename();
    }
}
