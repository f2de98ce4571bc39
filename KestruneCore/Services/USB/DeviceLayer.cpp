/*
 * Looks up values in a BlockDevice and decodes the escaped text that udev and the mount table use.
 * It works on data already read and does no device I/O. Text that is not a complete escape is kept
 * as it stands, and mount lines that are too short are skipped, so bad input does not throw.
 */
#include "KestruneCore/Services/USB/DeviceLayer.h"

#include <charconv>
#include <sstream>

namespace KestruneCore {

std::optional<std::string> BlockDevice::property(const std::string& key) const {
    auto it = properties.find(key);
    return it == properties.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::optional<std::string> BlockDevice::attribute(const std::string& key) const {
    auto it = attributes.find(key);
    return it == attributes.end() ? std::nullopt : std::optional<std::string>(it->second);
}

namespace {

std::string decodeOctalEscapes(std::string_view text) {
    const auto octal = [&](std::size_t k) { return text[k] >= '0' && text[k] <= '7'; };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Needs a backslash and three octal digits: \040 gives 0*64 + 4*8 + 0 = 32, a space.
        if (text[i] == '\\' && i + 3 < text.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out +=
                static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += text[i];
    }
    return out;
}

} // namespace

std::string decodeUdevEscapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned value = 0;
        // Comparing the end pointer demands two hex digits: \x2f gives 47, a slash, while \x2g
        // stops after one digit and is copied unchanged.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
            std::from_chars(text.data() + i + 2, text.data() + i + 4, value, 16).ptr == text.data() + i + 4) {
            out += static_cast<char>(value);
            i += 3;
            continue;
        }
        out += text[i];
    }
    return out;
}

std::vector<MountEntry> parseMountInfo(std::string_view text) {
    // id parent major:minor root mount-point options [optional fields…] - fstype source super-options
    std::vector<MountEntry> entries;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string word; fields >> word;)
            f.push_back(word);
        // Optional fields start at index 6 and vary in number, so the dash is searched for. In "29
        // 1 8:17 / /media/My\040Disk rw shared:5 - vfat /dev/sdb1 rw" it is at 7, giving type f[8]
        // and source f[9]. Escapes are decoded only after splitting, so the space in the path does
        // not break the field.
        std::size_t dash = 6;
        while (dash < f.size() && f[dash] != "-")
            ++dash;
        if (f.size() < 5 || dash + 2 >= f.size())
            continue;
        entries.push_back(MountEntry{f[2], decodeOctalEscapes(f[3]), decodeOctalEscapes(f[4]), f[dash + 1],
                                     decodeOctalEscapes(f[dash + 2])});
    }
    return entries;
}

} // namespace KestruneCore
