#include "App/Library/SortKey.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include "KestruneSupport/Unicode.h"

namespace {

struct CollatorDeleter {
    void operator()(UCollator* c) const { ucol_close(c); }
};

UCollator* collator() {
    static std::unique_ptr<UCollator, CollatorDeleter> instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        UCollator* c = ucol_open("", &status);
        if (U_FAILURE(status))
            return std::unique_ptr<UCollator, CollatorDeleter>();
        ucol_setAttribute(c, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
        ucol_setAttribute(c, UCOL_STRENGTH, UCOL_SECONDARY, &status); // case does not count
        return std::unique_ptr<UCollator, CollatorDeleter>(c);
    }();
    return instance.get();
}

std::mutex& collatorMutex() {
    static std::mutex m;
    return m;
}

// The text as UTF-16, invalid bytes passed through leniently; false when it cannot be converted.
bool toUTF16(std::string_view utf8, std::vector<UChar>& text, int32_t& length) {
    UErrorCode status = U_ZERO_ERROR;
    text.resize(utf8.size() + 1);
    u_strFromUTF8Lenient(text.data(), static_cast<int32_t>(text.size()), &length, utf8.data(),
                         static_cast<int32_t>(utf8.size()), &status);
    return U_SUCCESS(status);
}

// Call with the collator's lock held.
std::string sortKeyLocked(UCollator* c, std::string_view utf8) {
    std::vector<UChar> text;
    int32_t length = 0;
    if (!c || !toUTF16(utf8, text, length))
        return std::string(utf8);
    std::string key(64, '\0');
    int32_t needed = ucol_getSortKey(c, text.data(), length, reinterpret_cast<uint8_t*>(key.data()),
                                     static_cast<int32_t>(key.size()));
    if (needed > static_cast<int32_t>(key.size())) {
        key.resize(static_cast<std::size_t>(needed));
        needed = ucol_getSortKey(c, text.data(), length, reinterpret_cast<uint8_t*>(key.data()), needed);
    }
    // The key ends with a NUL that takes no part in comparisons.
    key.resize(needed > 0 ? static_cast<std::size_t>(needed - 1) : 0);
    return key;
}

// The collator's order of two texts, with its lock held; `valid`: both are valid UTF-8.
int collateLocked(UCollator* c, std::string_view a, std::string_view b, bool valid) {
    if (c && valid) {
        UErrorCode status = U_ZERO_ERROR;
        const UCollationResult r = ucol_strcollUTF8(c, a.data(), static_cast<int32_t>(a.size()), b.data(),
                                                    static_cast<int32_t>(b.size()), &status);
        if (U_SUCCESS(status))
            return r == UCOL_LESS ? -1 : (r == UCOL_EQUAL ? 0 : 1);
    }
    // Invalid bytes are read as the sort keys read them.
    std::vector<UChar> ta, tb;
    int32_t la = 0, lb = 0;
    if (!c || !toUTF16(a, ta, la) || !toUTF16(b, tb, lb))
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    const UCollationResult r = ucol_strcoll(c, ta.data(), la, tb.data(), lb);
    return r == UCOL_LESS ? -1 : (r == UCOL_EQUAL ? 0 : 1);
}

// The byte standing for each plain character in a plain key: its rank among them in the collator's
// order, letters of either case sharing one; 0 for characters that are not plain. Digits share one
// byte, and a run of them is followed by its value. Taken from the collator itself, so that the keys
// follow its version of the order.
//
// A Latin-1 letter with one accent (é, Ü, ñ …) weighs as its base letter, then, at the level that
// decides between texts equal but for accents, as its accent; plain characters there weigh `common`.
struct PlainCharacters {
    static constexpr std::uint8_t common = 1;
    struct Accented {
        std::uint8_t base = 0, accent = 0;
    };
    std::array<std::uint8_t, 128> ascii{};
    std::array<Accented, 64> latin1{}; // U+00C0 to U+00FF
    std::uint8_t enDash = 0, emDash = 0, digits = 0;
};

const PlainCharacters& plainCharacters() {
    static const PlainCharacters table = [] {
        PlainCharacters t;
        std::lock_guard lock(collatorMutex());
        UCollator* c = collator();
        if (!c)
            return t;
        struct Candidate {
            std::string text;
            std::string key;
        };
        std::vector<Candidate> candidates;
        for (char ch = 0x20; ch < 0x7f; ++ch)
            if (ch < '1' || ch > '9')
                candidates.push_back({std::string(1, ch), {}});
        candidates.push_back({"\u2013", {}});
        candidates.push_back({"\u2014", {}});
        for (auto& candidate : candidates)
            candidate.key = sortKeyLocked(c, candidate.text);
        // A plain character has one weight per level and the plain letters' secondary weight, so a
        // plain text's order is that of its characters' ranks in turn.
        auto secondary = [](const std::string& key) { return key.substr(key.find('\x01') + 1); };
        const std::string common = secondary(sortKeyLocked(c, "a"));
        const std::string nine = sortKeyLocked(c, "9");
        const std::string zero = sortKeyLocked(c, "0");
        std::erase_if(candidates, [&](const Candidate& x) {
            // Every digit must stand in the same place among the other characters.
            return secondary(x.key) != common || (x.text != "0" && ((x.key < zero) != (x.key < nine)));
        });
        std::sort(candidates.begin(), candidates.end(),
                  [](const Candidate& a, const Candidate& b) { return a.key < b.key; });
        int rank = 0;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (i > 0 && candidates[i].key != candidates[i - 1].key)
                ++rank;
            const auto byte = static_cast<std::uint8_t>(rank + 1);
            const std::string& text = candidates[i].text;
            if (text == "\u2013")
                t.enDash = byte;
            else if (text == "\u2014")
                t.emDash = byte;
            else if (text == "0")
                t.digits = byte;
            else
                t.ascii[static_cast<unsigned char>(text[0])] = byte;
        }

        // The accents' order among themselves, each on the same letter.
        std::vector<Candidate> accents;
        for (const char* mark : {"\u0300", "\u0301", "\u0302", "\u0303", "\u0308", "\u030A", "\u0327"})
            accents.push_back({mark, sortKeyLocked(c, std::string("e") + mark)});
        std::sort(accents.begin(), accents.end(),
                  [](const Candidate& a, const Candidate& b) { return a.key < b.key; });
        auto primary = [](const std::string& key) { return key.substr(0, key.find('\x01')); };
        for (char32_t cp = 0xC0; cp <= 0xFF; ++cp) {
            const std::string letter{static_cast<char>(0xC0 | (cp >> 6)),
                                     static_cast<char>(0x80 | (cp & 0x3F))};
            const std::string parts = KestruneSupport::toNFD(letter);
            if (parts.size() != 3 || static_cast<unsigned char>(parts[0]) >= 0x80 ||
                !t.ascii[static_cast<unsigned char>(parts[0])])
                continue;
            const auto accent = std::find_if(accents.begin(), accents.end(),
                                             [&](const Candidate& a) { return a.text == parts.substr(1); });
            if (accent == accents.end())
                continue;
            // The letter must weigh as its base letter and as the accent on any letter.
            const std::string key = sortKeyLocked(c, letter);
            if (primary(key) != primary(sortKeyLocked(c, parts.substr(0, 1))) ||
                secondary(key) != secondary(accent->key))
                continue;
            // Accents that weigh the same share a byte.
            int rank = 0;
            for (auto it = accents.begin() + 1; it <= accent; ++it)
                rank += it->key != (it - 1)->key ? 1 : 0;
            t.latin1[cp - 0xC0] = {t.ascii[static_cast<unsigned char>(parts[0])],
                                   static_cast<std::uint8_t>(PlainCharacters::common + 1 + rank)};
        }
        return t;
    }();
    return table;
}

// Longer runs of digits are split by the collator; no name has them.
constexpr std::size_t kLongestPlainNumber = 200;

// Puts `order` (positions into the keys) in byte order of the keys. Each comparison would reach its
// texts through the positions; a key's first eight bytes, kept beside its position, settle most of
// them alone.
template <class Key> void sortByKey(std::vector<std::size_t>& order, const Key& key) {
    struct Entry {
        std::uint64_t head; // big-endian, so that numbers order as bytes do; a short key pads with zeros
        std::size_t index;
    };
    std::vector<Entry> entries(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::string_view k = key(order[i]);
        std::uint64_t head = 0;
        for (std::size_t b = 0; b < 8; ++b)
            head = (head << 8) | (b < k.size() ? static_cast<unsigned char>(k[b]) : std::uint64_t{0});
        entries[i] = Entry{head, order[i]};
    }
    std::sort(entries.begin(), entries.end(), [&key](const Entry& a, const Entry& b) {
        if (a.head != b.head)
            return a.head < b.head;
        return key(a.index) < key(b.index);
    });
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = entries[i].index;
}

// Appends the plain key of `utf8` to `key` (see plainTextSortKey); false, leaving `key` as it was, for
// any other text. `accents` is room for the second level, reused between calls.
bool appendPlainTextSortKey(std::string_view utf8, std::string& key, std::string& accents) {
    const PlainCharacters& plain = plainCharacters();
    if (plain.digits == 0)
        return false;
    const std::size_t start = key.size();
    auto refuse = [&] {
        key.resize(start);
        return false;
    };
    // The first level's weights, then after a 0 (below every weight) the second level's.
    accents.clear();
    const std::size_t n = utf8.size();
    for (std::size_t i = 0; i < n;) {
        const auto ch = static_cast<unsigned char>(utf8[i]);
        const auto next = i + 1 < n ? static_cast<unsigned char>(utf8[i + 1]) : 0;
        accents.push_back(static_cast<char>(PlainCharacters::common));
        if (ch >= '0' && ch <= '9') {
            // A number's value counts, not its spelling: leading zeros take no part.
            std::size_t end = i;
            while (end < n && utf8[end] >= '0' && utf8[end] <= '9')
                ++end;
            std::size_t first = i;
            while (first + 1 < end && utf8[first] == '0')
                ++first;
            if (end - first > kLongestPlainNumber)
                return refuse();
            key.push_back(static_cast<char>(plain.digits));
            key.push_back(static_cast<char>(end - first));
            key.append(utf8.substr(first, end - first));
            i = end;
        } else if (ch < 0x80) {
            if (plain.ascii[ch] == 0)
                return refuse();
            key.push_back(static_cast<char>(plain.ascii[ch]));
            ++i;
        } else if (ch == 0xC3 && next >= 0x80 && next <= 0xBF) {
            const PlainCharacters::Accented letter = plain.latin1[next - 0x80];
            if (letter.base == 0)
                return refuse();
            key.push_back(static_cast<char>(letter.base));
            accents.push_back(static_cast<char>(letter.accent));
            i += 2;
        } else if (ch == 0xE2 && next == 0x80 && i + 2 < n &&
                   (static_cast<unsigned char>(utf8[i + 2]) == 0x93 ||
                    static_cast<unsigned char>(utf8[i + 2]) == 0x94)) {
            const std::uint8_t byte =
                static_cast<unsigned char>(utf8[i + 2]) == 0x93 ? plain.enDash : plain.emDash;
            if (byte == 0)
                return refuse();
            key.push_back(static_cast<char>(byte));
            i += 3;
        } else {
            return refuse();
        }
    }
    key.push_back('\0');
    key += accents;
    return true;
}

} // namespace

std::string localizedStandardSortKey(std::string_view utf8) {
    std::lock_guard lock(collatorMutex());
    return sortKeyLocked(collator(), utf8);
}

std::optional<std::string> plainTextSortKey(std::string_view utf8) {
    std::string key, accents;
    key.reserve(utf8.size() + 8);
    if (!appendPlainTextSortKey(utf8, key, accents))
        return std::nullopt;
    return key;
}

std::vector<int> localizedStandardRanks(const std::vector<std::string>& texts) {
    const std::size_t n = texts.size();
    // The keys side by side in one buffer: one allocation for all, and neighbours in memory.
    std::string arena;
    std::size_t textBytes = 0;
    for (const std::string& text : texts)
        textBytes += text.size();
    arena.reserve(2 * textBytes + 2 * n);
    std::vector<std::pair<std::size_t, std::size_t>> spans(n); // offset, length
    std::vector<std::size_t> plain, other;
    std::vector<bool> valid(n, true); // plain texts are ASCII and dashes
    std::string accents;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = arena.size();
        if (appendPlainTextSortKey(texts[i], arena, accents)) {
            spans[i] = {at, arena.size() - at};
            plain.push_back(i);
        } else {
            other.push_back(i);
            valid[i] = KestruneSupport::isValidUTF8(texts[i]);
        }
    }
    {
        std::lock_guard lock(collatorMutex());
        for (std::size_t i : other) {
            const std::size_t at = arena.size();
            arena += sortKeyLocked(collator(), texts[i]);
            spans[i] = {at, arena.size() - at};
        }
    }
    const auto keys = [&arena, &spans](std::size_t i) {
        return std::string_view(arena).substr(spans[i].first, spans[i].second);
    };
    sortByKey(plain, keys);
    sortByKey(other, keys);

    // The two runs are each in order; the collator decides between them.
    std::vector<int> ranks(n);
    std::lock_guard lock(collatorMutex());
    UCollator* c = collator();
    std::size_t p = 0, o = 0;
    std::optional<std::pair<bool, std::size_t>> previous; // (plain, index)
    int rank = -1;
    while (p < plain.size() || o < other.size()) {
        const bool takePlain =
            o == other.size() ||
            (p < plain.size() && collateLocked(c, texts[plain[p]], texts[other[o]], valid[other[o]]) <= 0);
        const std::size_t i = takePlain ? plain[p++] : other[o++];
        const bool same = previous && (previous->first == takePlain
                                           ? keys(previous->second) == keys(i)
                                           : collateLocked(c, texts[previous->second], texts[i],
                                                           valid[previous->second] && valid[i]) == 0);
        if (!same)
            ++rank;
        ranks[i] = rank;
        previous = std::make_pair(takePlain, i);
    }
    return ranks;
}
