/*
 * Packs a chapter list into one "chpl" box: a fixed prefix, a count byte, then start, title length
 * and title bytes per chapter. An empty list yields no box.
 */
#include "DurudEzovoz/MP4/MP4ChapterBuilder.h"

#include <cmath>

#include "DurudEzovoz/Streaming/BinaryWriter.h"

namespace DurudEzovoz {

std::optional<Bytes> MP4ChapterBuilder::buildNeroChapters(const ChapterList& chapters) const {
    if (chapters.isEmpty())
        return std::nullopt;
    // The count and each title length are single bytes, hence the two limits of 255.
    std::size_t n = std::min<std::size_t>(chapters.count(), 255);
    BinaryWriter w;
    w.writeUInt32(0x01000000);
    w.writeUInt32(0);
    w.writeUInt8(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        const Chapter& c = chapters[i];
        // Starts are stored in units of 100 ns: 90.5 s becomes 905000000, which parseNeroChapters
        // divides back.
        double units = c.start().timeInterval() * 10'000'000.0;
        // Starts beyond the 64-bit field are written as its largest value.
        std::uint64_t v = units >= 18446744073709551615.0 || !std::isfinite(units)
                              ? UINT64_MAX
                              : static_cast<std::uint64_t>(units);
        w.writeUInt64(v);
        const std::string& title = c.title();
        std::size_t t = std::min<std::size_t>(title.size(), 255);
        w.writeUInt8(static_cast<std::uint8_t>(t));
        w.writeData(ByteView(reinterpret_cast<const std::uint8_t*>(title.data()), t));
    }
    return atomBuilder.buildAtom("chpl", w.data());
}

} // namespace DurudEzovoz
