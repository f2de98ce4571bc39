/*
 * Checks how the way of writing a tag is chosen from lengths and unchanged flags alone; no file is
 * opened. Each table row fills one TagWriteLayout, and its name is printed when the choice
 * differs.
 */
#include <gtest/gtest.h>

#include "KestruneCore/Services/Tagging/Writers/TagWriteWay.h"

using namespace KestruneCore;

namespace {

// Every case is a file with 10 bytes of tag before the audio and 20 after it.
TEST(TagWriteWay, ChoosesInPlaceOnlyForOneChangedSideOfKeptLengths) {
    constexpr auto none = std::nullopt;
    struct Case {
        const char* name;
        // None means that side was not built. Its false flag then does not count as a change: a
        // prefix of 10 with no suffix still goes in place.
        std::optional<std::uint64_t> newPrefix;
        std::optional<std::uint64_t> newSuffix;
        bool prefixUnchanged;
        bool suffixUnchanged;
        TagWriteWay expected;
    };
    // In place needs both built lengths to equal the old 10 and 20 and at most one side to differ.
    // With 10 and 20 kept and both flags false, two separate places would change, so a new file is
    // expected; with both flags true the prefix is picked.
    const Case cases[] = {
        {"no bytes built", none, none, false, false, TagWriteWay::byCodec},
        {"no prefix built, a suffix built", none, 20, false, false, TagWriteWay::byCodec},
        {"prefix changes", 10, none, false, false, TagWriteWay::prefixInPlace},
        {"prefix already in place", 10, none, true, false, TagWriteWay::prefixInPlace},
        {"prefix grows", 30, none, false, false, TagWriteWay::newFile},
        {"prefix shrinks", 4, none, false, false, TagWriteWay::newFile},
        {"suffix changes", 10, 20, true, false, TagWriteWay::suffixInPlace},
        {"prefix changes, suffix kept", 10, 20, false, true, TagWriteWay::prefixInPlace},
        {"both sides change", 10, 20, false, false, TagWriteWay::newFile},
        {"nothing changes", 10, 20, true, true, TagWriteWay::prefixInPlace},
        {"suffix grows", 10, 40, true, false, TagWriteWay::newFile},
        {"prefix grows, suffix kept", 30, 20, false, true, TagWriteWay::newFile},
    };
    for (const auto& c : cases) {
        const TagWriteLayout layout{.prefixLength = 10,
                                    .suffixLength = 20,
                                    .newPrefixLength = c.newPrefix,
                                    .newSuffixLength = c.newSuffix,
                                    .prefixUnchanged = c.prefixUnchanged,
                                    .suffixUnchanged = c.suffixUnchanged};
        EXPECT_EQ(chooseTagWriteWay(layout), c.expected) << c.name;
    }
}

} // namespace
