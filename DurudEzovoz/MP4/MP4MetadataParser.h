#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DurudEzovoz/MP4/MP4Atom.h"
#include "DurudEzovoz/Model/AudioMetadata.h"
#include "DurudEzovoz/Model/AudioTimestamp.h"
#include "DurudEzovoz/Streaming/FileReader.h"

namespace DurudEzovoz {

// The ID3v1 genre names that the MP4 "gnre" item indexes (code - 1).
struct ID3v1Genre {
    static std::optional<std::string> name(int index);
};

// Reads the iTunes-style item list ("moov.udta.meta.ilst") and the movie duration.
class MP4MetadataParser {
public:
    // Throws MP4Error::atomNotFound("moov") and the reader's errors.
    AudioMetadata parseMetadata(const std::vector<MP4Atom>& atoms, const FileReader& reader) const;
    std::optional<AudioTimestamp> parseDuration(const std::vector<MP4Atom>& atoms,
                                                const FileReader& reader) const;

    // Item types that fill a metadata field; every other item is carried over unchanged on a write.
    static bool isModelledItem(std::string_view type);
    // The free-form item's "mean:name" key when it reads as one the model can hold.
    static std::optional<std::string> reverseDNSKey(const MP4Atom& item, const FileReader& reader);
    // The total stored with a "trkn" or "disk" number (offset 12 of the value), 0 when absent.
    static std::uint16_t readPairTotal(const MP4Atom& item, const FileReader& reader);
};

} // namespace DurudEzovoz
