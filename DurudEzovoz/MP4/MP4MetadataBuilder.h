#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "DurudEzovoz/MP4/MP4AtomBuilder.h"
#include "DurudEzovoz/Model/AudioMetadata.h"
#include "DurudEzovoz/Model/Chapter.h"

namespace DurudEzovoz {

// What a rewrite keeps of the old user data besides the fields it writes: items and boxes the
// model does not hold, copied whole, and the totals stored beside track and disc numbers.
struct MP4CarriedUserData {
    std::vector<Bytes> ilstItems;    // unknown items, in file order, after the written ones
    std::vector<Bytes> metaChildren; // "meta" children other than "hdlr" and "ilst"
    std::vector<Bytes> udtaChildren; // "udta" children other than "meta" and "chpl"
    std::uint16_t trackTotal = 0;
    std::uint16_t discTotal = 0;
};

// Writes the iTunes-style item list and the user data box around it.
class MP4MetadataBuilder {
public:
    // Throws MP4Error::writeFailed for a track number, disc number or tempo outside 0...65535.
    Bytes buildIlst(const AudioMetadata& metadata, const MP4CarriedUserData& carried = {}) const;
    Bytes buildUdta(const AudioMetadata& metadata, const std::optional<ChapterList>& chapters,
                    const MP4CarriedUserData& carried = {}) const;

    // The lyrics item text: LRC for one plain set, TTML otherwise.
    static std::string serializeSynchronizedLyrics(const std::vector<SynchronizedLyrics>& lyrics);

private:
    MP4AtomBuilder atomBuilder;
};

} // namespace DurudEzovoz
