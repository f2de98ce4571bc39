#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "DurudEzovoz/ID3/ID3TextEncoding.h"
#include "DurudEzovoz/Model/Bytes.h"

namespace DurudEzovoz {

struct SyncLyricEvent {
    std::string text;
    std::uint32_t timestamp = 0; // milliseconds
    bool operator==(const SyncLyricEvent&) const = default;
};

struct ID3Frame;

namespace ID3Frames {
struct Text {
    std::string id;
    std::string text;
    bool operator==(const Text&) const = default;
};
struct UserDefinedText {
    std::string description;
    std::string value;
    bool operator==(const UserDefinedText&) const = default;
};
struct Url {
    std::string id;
    std::string url;
    bool operator==(const Url&) const = default;
};
struct UserDefinedURL {
    std::string description;
    std::string url;
    bool operator==(const UserDefinedURL&) const = default;
};
struct Comment {
    std::string language;
    std::string description;
    std::string text;
    bool operator==(const Comment&) const = default;
};
struct AttachedPicture {
    std::uint8_t pictureType = 3;
    std::string mimeType;
    std::string description;
    Bytes data;
    bool operator==(const AttachedPicture&) const = default;
};
struct Chapter {
    std::string elementID;
    std::uint32_t startTime = 0;
    std::uint32_t endTime = 0;
    std::vector<ID3Frame> subframes;
    bool operator==(const Chapter& o) const;
};
struct TableOfContents {
    std::string elementID;
    bool isTopLevel = false;
    bool isOrdered = false;
    std::vector<std::string> childElementIDs;
    std::vector<ID3Frame> subframes;
    bool operator==(const TableOfContents& o) const;
};
struct UnsyncLyrics {
    std::string language;
    std::string description;
    std::string text;
    bool operator==(const UnsyncLyrics&) const = default;
};
struct SyncLyrics {
    std::string language;
    std::uint8_t contentType = 1;
    std::string description;
    std::vector<SyncLyricEvent> events;
    bool operator==(const SyncLyrics&) const = default;
};
struct PrivateData {
    std::string owner;
    Bytes data;
    bool operator==(const PrivateData&) const = default;
};
struct UniqueFileID {
    std::string owner;
    Bytes identifier;
    bool operator==(const UniqueFileID&) const = default;
};
struct PlayCounter {
    std::uint64_t count = 0;
    bool operator==(const PlayCounter&) const = default;
};
struct Popularimeter {
    std::string email;
    std::uint8_t rating = 0;
    std::uint64_t playCount = 0;
    bool operator==(const Popularimeter&) const = default;
};
// A frame the codec does not decode, kept as its body (without the 10-byte header). Bodies that were
// unsynchronised or compressed are kept decoded, with only the status flags. An encrypted body, or
// one too damaged to decode, is kept as stored: it keeps every flag as read, in the layout of
// `flagsVersion`, and is only written back into a tag of that version.
struct Unknown {
    std::string id;
    Bytes data;
    std::uint16_t flags = 0;
    ID3Version flagsVersion = ID3Version::v2_4;
    bool operator==(const Unknown& o) const { return id == o.id && data == o.data; }
    // Whether format flags (compression, encryption, unsynchronisation, grouping, data length)
    // still apply to `data`.
    bool isAsStored() const { return (flags & (flagsVersion == ID3Version::v2_4 ? 0x004F : 0x00E0)) != 0; }
};
} // namespace ID3Frames

// One ID3v2 frame.
struct ID3Frame {
    using Payload = std::variant<ID3Frames::Text, ID3Frames::UserDefinedText, ID3Frames::Url,
                                 ID3Frames::UserDefinedURL, ID3Frames::Comment, ID3Frames::AttachedPicture,
                                 ID3Frames::Chapter, ID3Frames::TableOfContents, ID3Frames::UnsyncLyrics,
                                 ID3Frames::SyncLyrics, ID3Frames::PrivateData, ID3Frames::UniqueFileID,
                                 ID3Frames::PlayCounter, ID3Frames::Popularimeter, ID3Frames::Unknown>;
    Payload payload;

    template <typename T>
    requires(!std::is_same_v<std::decay_t<T>, ID3Frame>) ID3Frame(T value) : payload(std::move(value)) {}

    std::string frameID() const;
    template <typename T> const T* as() const { return std::get_if<T>(&payload); }
    template <typename T> T* as() { return std::get_if<T>(&payload); }
    bool operator==(const ID3Frame&) const = default;
};

// The 35 frame identifiers the codec understands; a modify regenerates these from the model and
// carries every other frame over.
enum class ID3FrameID {
    chapter,
    tableOfContents,
    attachedPicture,
    title,
    artist,
    album,
    genre,
    trackNumber,
    yearV23,
    recordingDate,
    comment,
    userDefinedText,
    unsyncLyrics,
    syncLyrics,
    artistURL,
    audioSourceURL,
    userDefinedURL,
    albumArtist,
    composer,
    publisher,
    copyright,
    encodedBy,
    length,
    bpm,
    musicalKey,
    language,
    discNumber,
    isrc,
    audioFileURL,
    publisherURL,
    commercialURL,
    privateData,
    uniqueFileID,
    playCounter,
    popularimeter,
};

std::string_view toString(ID3FrameID id);
std::optional<ID3FrameID> id3FrameIDFromString(std::string_view raw);
const std::vector<ID3FrameID>& allID3FrameIDs();

} // namespace DurudEzovoz
