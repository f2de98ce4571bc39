#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KestruneCore/Models/QualityGrade.h"
#include "KestruneCore/Models/Track.h"
#include "KestruneSupport/Date.h"
#include "KestruneSupport/UUID.h"

namespace KestruneCore {

// The twelve fields a tag write can carry, in the order of a request and of a policy set.
enum class TagField {
    title,
    artist,
    album,
    year,
    genre,
    bpm,
    camelotKey,
    musicalKey,
    lufsIntegrated,
    truePeakDB,
    qualityGrade,
    transcodeSuspected
};

inline constexpr std::array<TagField, 12> kTagFieldsInRequestOrder = {
    TagField::title,          TagField::artist,     TagField::album,        TagField::year,
    TagField::genre,          TagField::bpm,        TagField::camelotKey,   TagField::musicalKey,
    TagField::lufsIntegrated, TagField::truePeakDB, TagField::qualityGrade, TagField::transcodeSuspected};

// The order in which writers consider the fields and list them in a receipt: the musical key
// comes before the Camelot key here.
inline constexpr std::array<TagField, 12> kTagFieldsInWriteOrder = {
    TagField::title,          TagField::artist,     TagField::album,        TagField::year,
    TagField::genre,          TagField::bpm,        TagField::musicalKey,   TagField::camelotKey,
    TagField::lufsIntegrated, TagField::truePeakDB, TagField::qualityGrade, TagField::transcodeSuspected};

// "title" … "transcodeSuspected": the name in receipts and log lines.
std::string_view tagFieldName(TagField field);

// The keys under which this application stores its own values in a file's free-form fields
// (TXXX frames, "com.apple.iTunes" items, Vorbis comments).
namespace CustomTagKey {
inline constexpr const char* bpmFloat = "BPM_FLOAT";
inline constexpr const char* camelot = "CAMELOT";
inline constexpr const char* lufsIntegrated = "LUFS_INTEGRATED";
inline constexpr const char* truePeakDB = "TRUE_PEAK_DB";
inline constexpr const char* grade = "VELMORA_GRADE";
inline constexpr const char* transcodeSuspected = "VELMORA_TRANSCODE_SUSPECTED";
} // namespace CustomTagKey

// Proposed values for one file; an absent field proposes nothing.
struct TagWriteRequest {
    std::optional<std::string> title{};
    std::optional<std::string> artist{};
    std::optional<std::string> album{};
    std::optional<std::int64_t> year{};
    std::optional<std::string> genre{};
    std::optional<double> bpm{};
    std::optional<std::string> camelotKey{};
    std::optional<std::string> musicalKey{};
    std::optional<double> lufsIntegrated{};
    std::optional<double> truePeakDB{};
    std::optional<std::string> qualityGrade{};
    std::optional<bool> transcodeSuspected{};
    std::map<std::string, std::string> customFields{};

    // The analysis values of a library track; the tag fields stay absent.
    static TagWriteRequest fromTrack(const Track& track);
    // "A" excellent … "F" failed.
    static std::string gradeLetter(QualityGrade grade);

    // Whether any of the twelve fields is present, or else any custom field.
    bool hasAnyField() const;

    // Whether the request proposes a value for the field that can go into a file. A number that
    // is not finite (or a tempo too large for a whole number) proposes nothing: there is no text
    // a tag could hold for it.
    bool proposes(TagField field) const;

    // The values as writers put them into tags: the tempo rounded half away from zero, numbers
    // with two decimals and a full stop whatever the process locale, the flag as "true"/"false".
    std::optional<std::int64_t> wholeBPM() const;
    std::optional<std::string> text(TagField field) const;

    bool operator==(const TagWriteRequest&) const = default;
};

// The values a writer found in a file. Besides the tag fields it carries the analysis values the
// file already holds in its custom fields (keys matched in any letter case), so that the field
// policies can protect them like any other value.
struct ReadTags {
    std::optional<std::string> title{};
    std::optional<std::string> artist{};
    std::optional<std::string> album{};
    std::optional<std::int64_t> year{};
    std::optional<std::string> genre{};
    std::optional<double> bpm{};
    std::optional<std::string> camelotKey{};
    std::optional<std::string> musicalKey{};
    std::map<std::string, std::string> customFields{};
    std::optional<double> lufsIntegrated{};
    std::optional<double> truePeakDB{};
    std::optional<std::string> qualityGrade{};
    std::optional<bool> transcodeSuspected{};

    // The custom field whose key equals `key` ignoring ASCII letter case.
    std::optional<std::string> customValue(std::string_view key) const;
    // Fills the four analysis fields from the custom fields. Text that does not read as a finite
    // number (or as "true"/"false" for the flag) is no value of that field and leaves it absent.
    void takeAnalysisValuesFromCustomFields();

    bool holds(TagField field) const;

    bool operator==(const ReadTags&) const = default;
};

// One completed tag write; one row of the tag write log.
struct TagWriteReceipt {
    KestruneSupport::UUID id{};
    std::filesystem::path fileURL{};
    KestruneSupport::Date writtenAt{};
    std::vector<std::string> changedFields{};
    std::filesystem::path backupPath{};
    std::string preWriteAudioSHA256{};
    std::string postWriteAudioSHA256{};

    bool operator==(const TagWriteReceipt&) const = default;
};

// "bpm,camelotKey": field names as log lines list them.
std::string joinedFieldNames(const std::vector<std::string>& names);

// ASCII-only letter-case helpers for tag keys (Vorbis field names and TXXX descriptions are
// compared this way; other bytes are left alone).
std::string asciiUppercased(std::string_view text);
std::string asciiLowercased(std::string_view text);
bool equalsIgnoringASCIICase(std::string_view a, std::string_view b);

} // namespace KestruneCore
