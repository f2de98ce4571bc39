#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace KestruneCore {

// Positions into `rows` in byte order of their paths, equal paths in row order. A folder's paths
// share a long beginning, and each comparison would reach the text through the row: the sixteen
// bytes after the shared beginning, kept beside each position with the text's address, settle most
// comparisons alone.
template <class Row, class Path>
std::vector<std::size_t> orderByPath(const std::vector<Row>& rows, Path path) {
    std::size_t shared = rows.empty() ? 0 : path(rows[0]).size();
    for (const Row& row : rows) {
        const std::string& p = path(row);
        const std::string& first = path(rows[0]);
        shared = std::min(shared, p.size());
        shared = static_cast<std::size_t>(
            std::mismatch(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(shared), p.begin())
                .first -
            first.begin());
    }
    struct Entry {
        // Big-endian, so that numbers order as bytes do; a short path pads with zeros.
        std::array<std::uint64_t, 2> head;
        std::string_view rest; // after the shared beginning
        std::size_t index;
    };
    std::vector<Entry> entries(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string_view rest = std::string_view(path(rows[i])).substr(shared);
        std::array<std::uint64_t, 2> head{};
        for (std::size_t k = 0; k < 16; ++k)
            head[k / 8] = (head[k / 8] << 8) |
                          (k < rest.size() ? static_cast<unsigned char>(rest[k]) : std::uint64_t{0});
        entries[i] = Entry{head, rest, i};
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.head != b.head)
            return a.head < b.head;
        return a.rest < b.rest;
    });
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = entries[i].index;
    return order;
}

} // namespace KestruneCore
