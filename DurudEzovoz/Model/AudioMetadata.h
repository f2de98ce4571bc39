/*
 * Holds the tag content of one file as plain public fields, with no checks when they are set.
 * Single values are optionals, so unset is distinct from zero, while repeatable or named values
 * sit in vectors and maps that are simply empty when absent.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DurudEzovoz/Model/Artwork.h"
#include "DurudEzovoz/Model/SynchronizedLyrics.h"
#include "DurudEzovoz/Model/URL.h"

namespace DurudEzovoz {

// The tag fields; every field is empty unless set. The model imposes no range rule.
struct AudioMetadata {
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::optional<std::string> genre;
    std::optional<std::int64_t> year;
    std::optional<std::int64_t> trackNumber;
    std::optional<std::int64_t> discNumber;
    std::optional<std::string> composer;
    std::optional<std::string> albumArtist;
    std::optional<std::string> publisher;
    std::optional<std::string> copyright;
    std::optional<std::string> encoder;
    std::optional<std::string> comment;
    std::optional<std::int64_t> bpm;
    std::optional<std::string> key;
    std::optional<std::string> language;
    std::optional<std::string> isrc;
    std::optional<Artwork> artwork;
    std::optional<std::string> unsynchronizedLyrics;
    std::vector<SynchronizedLyrics> synchronizedLyrics;
    std::optional<URL> artistURL;
    std::optional<URL> audioSourceURL;
    std::optional<URL> audioFileURL;
    std::optional<URL> publisherURL;
    std::optional<URL> commercialURL;
    // Names are unique in this map and the next, and iteration follows key order rather than the
    // order of insertion.
    std::map<std::string, URL> customURLs;
    std::map<std::string, std::string> customTextFields;
    // Unlike the maps, these two lists may hold several entries with the same owner, and they keep
    // their order.
    std::vector<PrivateData> privateData;
    std::vector<UniqueFileIdentifier> uniqueFileIdentifiers;
    std::optional<std::int64_t> playCount;
    std::optional<std::uint8_t> rating;

    // Has to be declared, because the constructor below would otherwise suppress it; stripMetadata
    // uses it to get an empty record.
    AudioMetadata() = default;
    AudioMetadata(std::optional<std::string> title, std::optional<std::string> artist = std::nullopt,
                  std::optional<std::string> album = std::nullopt,
                  std::optional<Artwork> artwork = std::nullopt);

    bool operator==(const AudioMetadata& o) const;
};

} // namespace DurudEzovoz
