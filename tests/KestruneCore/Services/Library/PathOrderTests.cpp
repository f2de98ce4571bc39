/*
 * Checks the row indexes that orderByPath returns for a list of paths, first against hand-written
 * orders, then against a standard stable sort of random paths. Both tests pass plain strings
 * through one helper. They compare indexes, not sorted texts, so two equal paths in the wrong
 * order still fail.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "KestruneCore/Services/Library/PathOrder.h"

using namespace KestruneCore;

namespace {

std::vector<std::size_t> pathOrderOf(const std::vector<std::string>& paths) {
    // The spelled-out return type passes each path by reference; without it the lambda would
    // return a copy.
    return orderByPath(paths, [](const std::string& p) -> const std::string& { return p; });
}

} // namespace

// The order is SQLite's BINARY collation (bytes, unsigned), equal paths in row order; the packed
// sixteen bytes after the shared beginning must never decide otherwise than the whole text would.
TEST(PathOrder, OrdersByBytesAndKeepsRowOrderForEqualPaths) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        // Rows in sorted order, not ranks: "b", "/a", "a" give {1, 2, 0}, since row 1 comes first.
        std::vector<std::size_t> order;
    };
    const std::string deep = "/music/a/very/long/shared/folder/of/the/library/";
    const Case cases[] = {
        {"nothing", {}, {}},
        {"one path", {"/m/a.mp3"}, {0}},
        {"all shared but the last byte", {deep + "b", deep + "a"}, {1, 0}},
        {"a path before the paths it begins", {"/m/ab/c", "/m/ab", "/m/ab0"}, {1, 0, 2}},
        {"bytes above 0x7f after ASCII", {"/m/\xc3\xa9t\xc3\xa9.mp3", "/m/zoo.mp3", "/m/Zoo.mp3"}, {2, 1, 0}},
        {"a zero byte after a shorter path", {"/m/ab\0"s, "/m/ab"}, {1, 0}},
        {"the difference past the packed bytes",
         {deep + "0123456789abcdef-b", deep + "0123456789abcdef-a", deep + "0123456789abcdeg"},
         {1, 0, 2}},
        {"equal paths in row order", {"/m/b", "/m/a", "/m/b", "/m/a"}, {1, 3, 0, 2}},
        {"no shared beginning", {"b", "/a", "a"}, {1, 2, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pathOrderOf(c.paths), c.order) << c.name;
}

TEST(PathOrder, AgreesWithAStableSortOfTheWholeTexts) {
    std::mt19937 random(7);
    // The two bytes of \xc3\xa9 are drawn singly, so paths need not be valid UTF-8. The space ends
    // the \x01 escape, which would otherwise take in the 0.
    const std::string alphabet = "ab/\xc3\xa9\x01 0";
    std::vector<std::string> paths;
    for (int i = 0; i < 2000; ++i) {
        std::string p = "/home/dj/Music/Sets/";
        // 0 to 39 bytes; a zero length leaves the bare folder, one source of equal paths.
        const std::size_t length = random() % 40;
        for (std::size_t k = 0; k < length; ++k)
            p += alphabet[random() % alphabet.size()];
        paths.push_back(std::move(p));
    }
    std::vector<std::size_t> expected(paths.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        expected[i] = i;
    // std::string compares chars as unsigned bytes, and stability keeps equal paths in ascending
    // row order.
    std::stable_sort(expected.begin(), expected.end(),
                     [&](std::size_t a, std::size_t b) { return paths[a] < paths[b]; });
    EXPECT_EQ(pathOrderOf(paths), expected);
}
