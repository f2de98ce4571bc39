/*
 * Reads tags from the Vorbis comment block of a FLAC file and writes them by building a new
 * metadata region to stand before untouched audio frames. A write parses the blocks, merges the
 * fields the policy lets through into the old comments, fits the block list around the new payload
 * with padding, and hands the resulting bytes to performGuardedWrite, which changes the file and
 * checks the audio. Reading and writing go by one table of comment keys. The backup journal
 * settles a path before read or write opens it, so that both parse the file as the settling left
 * it.
 */
#include "KestruneCore/Services/Tagging/Writers/FLACTagWriter.h"
#include "KestruneSupport/ReadOnlyFile.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "KestruneCore/Services/Tagging/Writers/GuardedTagWrite.h"
#include "KestruneSupport/AppIdentity.h"
#include "KestruneSupport/NumberFormat.h"
#include "KestruneSupport/Unicode.h"

namespace fs = std::filesystem;

namespace KestruneCore {

namespace {

// The Vorbis comment keys of each field: the key written first, then keys that mean the same
// and are replaced along with it. Reading uses the same rows; `readsField` is false for keys that
// carry a second form of a field (the unrounded tempo) and land among the custom fields only.
struct VorbisKeyRow {
    TagField field;
    std::string_view key;
    std::string_view alias;
    bool readsField;
};

constexpr VorbisKeyRow kVorbisKeys[] = {
    {TagField::title, "TITLE", "", true},
    {TagField::artist, "ARTIST", "", true},
    {TagField::album, "ALBUM", "", true},
    {TagField::year, "DATE", "YEAR", true},
    {TagField::genre, "GENRE", "", true},
    {TagField::bpm, "BPM", "", true},
    {TagField::bpm, CustomTagKey::bpmFloat, "", false},
    {TagField::musicalKey, "INITIALKEY", "KEY", true},
    {TagField::camelotKey, CustomTagKey::camelot, "", true},
    {TagField::lufsIntegrated, CustomTagKey::lufsIntegrated, "", false},
    {TagField::truePeakDB, CustomTagKey::truePeakDB, "", false},
    {TagField::qualityGrade, CustomTagKey::grade, "", false},
    {TagField::transcodeSuspected, CustomTagKey::transcodeSuspected, "", false},
};

// The padding a region that grows is given (as established taggers leave about this much).
constexpr std::size_t kGrowthPadding = 4096;

// Compares exactly, so the key must already be in upper case. Rows that are not for reading are
// passed over, which sends their comments to the custom fields.
const VorbisKeyRow* rowForKey(std::string_view upperKey) {
    for (const auto& row : kVorbisKeys)
        if (row.readsField && (row.key == upperKey || (!row.alias.empty() && row.alias == upperKey)))
            return &row;
    return nullptr;
}

// Takes a key in any letter case and, unlike rowForKey, also matches the rows that are not for
// reading, since a write has to replace those comments too.
bool rowMatches(const VorbisKeyRow& row, std::string_view key) {
    return equalsIgnoringASCIICase(key, row.key) ||
           (!row.alias.empty() && equalsIgnoringASCIICase(key, row.alias));
}

// A comment without "=" and one that starts with "=" both give an empty key, which mergeComments
// leaves alone.
std::string_view commentKey(std::string_view comment) {
    auto eq = comment.find('=');
    return eq == std::string_view::npos ? std::string_view() : comment.substr(0, eq);
}

// The field must be present in the request, because the optionals are dereferenced unchecked. A
// musical key that names no key throws here, while the new bytes are still being built and the
// file is unchanged.
std::string valueText(const VorbisKeyRow& row, const TagWriteRequest& request) {
    if (row.key == CustomTagKey::bpmFloat)
        return KestruneSupport::formatFixed(*request.bpm, 2);
    if (row.field == TagField::musicalKey)
        return musicalKeyForTag({}, *request.musicalKey);
    return *request.text(row.field);
}

// The first four characters as a signed decimal number: "2019-05-01" is 2019, "May 2019" none.
std::optional<std::int64_t> parseYear(std::string_view text) {
    std::string_view head = text.substr(0, 4);
    // std::from_chars accepts a minus sign but no plus sign, so a leading plus is taken off first.
    if (!head.empty() && head[0] == '+')
        head.remove_prefix(1);
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(head.data(), head.data() + head.size(), v);
    // All of the head must be digits after the sign: "99-1" stops at the dash and gives no year,
    // while "99" gives 99.
    if (ec != std::errc() || ptr != head.data() + head.size())
        return std::nullopt;
    return v;
}

// The whole text as a finite number ("." decimal point, exponent allowed).
std::optional<double> parseBPM(std::string_view text) {
    double v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // std::from_chars also reads "inf" and "nan", which the finite test turns away. Trailing text
    // fails as well: "128 bpm" gives nothing, "1.28e2" gives 128.
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

void readField(ReadTags& tags, TagField field, const std::string& value) {
    switch (field) {
    case TagField::title:
        tags.title = value;
        break;
    case TagField::artist:
        tags.artist = value;
        break;
    case TagField::album:
        tags.album = value;
        break;
    case TagField::year:
        tags.year = parseYear(value);
        break;
    case TagField::genre:
        tags.genre = value;
        break;
    case TagField::bpm:
        tags.bpm = parseBPM(value);
        break;
    case TagField::musicalKey:
        tags.musicalKey = value;
        break;
    case TagField::camelotKey:
        tags.camelotKey = value;
        // Kept in both places, because a key that has a reading row does not reach the custom
        // fields by the other branch of parseVorbisCommentsToReadTags.
        tags.customFields[std::string(CustomTagKey::camelot)] = value;
        break;
    default:
        break;
    }
}

std::string hashFrames(const KestruneSupport::ReadOnlyFile& file, const FLACMetadata& meta,
                       const fs::path& url) {
    // Stops a file that ends with its metadata from being given the hash of no bytes at all.
    if (meta.audioOffset >= file.size())
        throw TagWriterError::parseFailure("flac", "no audio frames after the metadata");
    return KestruneSupport::sha256HexOfDescriptor(file.fd(), meta.audioOffset, -1, url);
}

// Opens the file for reading; an open failure is the file being unreadable.
std::unique_ptr<KestruneSupport::ReadOnlyFile> openForReading(const fs::path& url) {
    try {
        return std::make_unique<KestruneSupport::ReadOnlyFile>(url);
    } catch (const std::exception& e) {
        throw TagWriterError::fileNotReadable(url.string(), e.what());
    }
}

} // namespace

ReadTags FLACTagWriter::parseVorbisCommentsToReadTags(std::span<const std::uint8_t> payload) {
    ReadTags tags;
    VorbisCommentBlock block;
    try {
        block = VorbisCommentBlock::parse(payload);
    } catch (const TagWriterError&) {
        // Reading tolerates a broken payload and shows no tags, whereas write lets the same parse
        // error through and refuses the file.
        return tags;
    }
    for (const auto& comment : block.comments) {
        const auto eq = comment.find('=');
        // A comment that is not text, or has no "=", holds no field.
        if (eq == std::string::npos || !KestruneSupport::isValidUTF8(comment))
            continue;
        // Only the first "=" separates, so "COMMENT=a=b" has the value "a=b". When a key comes up
        // more than once, the last comment wins.
        const std::string key = asciiUppercased(std::string_view(comment).substr(0, eq));
        const std::string value = comment.substr(eq + 1);
        if (const VorbisKeyRow* row = rowForKey(key))
            readField(tags, row->field, value);
        else
            tags.customFields[key] = value;
    }
    // Has to follow the loop, since it draws on the custom fields the loop collects.
    tags.takeAnalysisValuesFromCustomFields();
    return tags;
}

// For example, writing the year 2020 over "YEAR=2018", "ARTIST=X", "date=2019" puts "DATE=2020" in
// the first place, keeps the artist and erases the third comment.
std::vector<std::string> FLACTagWriter::mergeComments(const std::vector<std::string>& comments,
                                                      const TagWriteRequest& request,
                                                      const std::vector<TagField>& fields) {
    std::vector<std::string> out = comments;
    for (TagField field : fields) {
        // The scan goes on after a match because a field can own several rows: a tempo writes both
        // its BPM comment and its second form.
        for (const auto& row : kVorbisKeys) {
            if (row.field != field)
                continue;
            std::string written = fmt::format("{}={}", row.key, valueText(row, request));
            bool placed = false;
            for (auto it = out.begin(); it != out.end();) {
                const std::string_view key = commentKey(*it);
                if (key.empty() || !rowMatches(row, key)) {
                    ++it;
                } else if (!placed) {
                    *it++ = written;
                    placed = true;
                } else {
                    it = out.erase(it);
                }
            }
            if (!placed)
                out.push_back(std::move(written));
        }
    }
    return out;
}

std::vector<FLACMetadataBlock> FLACTagWriter::rebuildBlocks(const std::vector<FLACMetadataBlock>& blocks,
                                                            const std::vector<std::uint8_t>& payload,
                                                            std::uint64_t oldRegionSize) {
    std::vector<FLACMetadataBlock> out;
    bool replaced = false;
    for (const auto& b : blocks) {
        if (b.type == FLACMetadataBlock::vorbisComment) {
            out.push_back({false, FLACMetadataBlock::vorbisComment, payload});
            replaced = true;
        } else {
            out.push_back(b);
        }
    }
    // The new block goes behind the first one because FLAC requires STREAMINFO to open the list.
    if (!replaced)
        out.insert(out.begin() + (out.empty() ? 0 : 1),
                   FLACMetadataBlock{false, FLACMetadataBlock::vorbisComment, payload});

    std::int64_t newRegionSize = 0;
    // Each block counts its 4 header bytes with its payload; the "fLaC" marker is left out, as it
    // is in `oldRegionSize`.
    for (const auto& b : out)
        newRegionSize += 4 + static_cast<std::int64_t>(b.payload.size());
    const std::int64_t delta = static_cast<std::int64_t>(oldRegionSize) - newRegionSize;
    if (delta == 0)
        return out;
    for (auto& b : out) {
        if (b.type != FLACMetadataBlock::padding)
            continue;
        // If the comments grow by 60 bytes, delta is -60: padding of 500 shrinks to 440 and the
        // frames keep their offset. Padding of 40 would come to -20, so it is set to 4096 and the
        // frames move. A result of exactly 0 is valid and leaves a bare header.
        const std::int64_t size = static_cast<std::int64_t>(b.payload.size()) + delta;
        // A region that has to grow is rewritten with room for the next write to fit in place.
        b.payload.assign(static_cast<std::size_t>(
                             size < 0 ? kGrowthPadding
                                      : std::min<std::int64_t>(size, FLACMetadataBlock::maximumPayloadSize)),
                         0);
        return out;
    }
    if (delta < 0)
        out.push_back({false, FLACMetadataBlock::padding, std::vector<std::uint8_t>(kGrowthPadding)});
    else if (delta > 0)
        out.push_back({false, FLACMetadataBlock::padding,
                       std::vector<std::uint8_t>(static_cast<std::size_t>(
                           std::min<std::int64_t>(delta, FLACMetadataBlock::maximumPayloadSize)))});
    return out;
}

ReadTags FLACTagWriter::read(const fs::path& url) const {
    backups_->journal().settle(url);
    auto file = openForReading(url);
    const FLACMetadata meta = FLAC::read(*file);
    const FLACMetadataBlock* comments = meta.first(FLACMetadataBlock::vorbisComment);
    return comments ? parseVorbisCommentsToReadTags(comments->payload) : ReadTags{};
}

// Everything from the first frame to the end of the file counts as audio: 10000 bytes with
// metadata up to 8192 give offset 8192 and length 1808. The backup store and the check of a newly
// written file use this same function, so they agree on where the audio lies.
AudioSpan FLACTagWriter::locate(const KestruneSupport::ReadOnlyFile& file) {
    const FLACMetadata meta = FLAC::read(file);
    if (meta.audioOffset >= file.size())
        throw TagWriterError::parseFailure("flac", "no audio frames after the metadata");
    return {meta.audioOffset, file.size() - meta.audioOffset};
}

std::string FLACTagWriter::audioHash(const fs::path& url) const {
    auto file = openForReading(url);
    return hashFrames(*file, FLAC::read(*file), url);
}

TagWriteReceipt FLACTagWriter::write(const TagWriteRequest& request, const fs::path& url,
                                     const ReadTags& existing, const TagFieldPolicySet& policy,
                                     const ReceiptHooks& receipts) const {
    backups_->journal().settle(url);
    auto source = openForReading(url);
    const FLACMetadata meta = FLAC::read(*source);
    if (meta.audioOffset >= source->size())
        throw TagWriterError::parseFailure("flac", "no audio frames after the metadata");
    const std::vector<TagField> fields = fieldsToWrite(request, existing, policy);

    std::vector<std::uint8_t> bytes;
    // With no fields left after the policy, the bytes stay empty and performGuardedWrite throws
    // before it looks at them.
    if (!fields.empty()) {
        // This vendor text is used only for a file without a comment block; otherwise the parsed
        // block replaces it, vendor included.
        VorbisCommentBlock comments{
            fmt::format("{} {}", KestruneSupport::kAppDisplayName, KestruneSupport::kAppVersion), {}};
        // A comment block that cannot be read is refused rather than replaced: every tag in it
        // would be lost.
        if (const FLACMetadataBlock* old = meta.first(FLACMetadataBlock::vorbisComment))
            comments = VorbisCommentBlock::parse(old->payload);
        comments.comments = mergeComments(comments.comments, request, fields);
        const std::vector<std::uint8_t> payload = comments.serialize();
        // Checked here so that the caller gets a TagWriterError with the path; FLAC::serialize
        // would throw a plain std::length_error.
        if (payload.size() > FLACMetadataBlock::maximumPayloadSize)
            throw TagWriterError::writeFailure(
                url.string(),
                fmt::format("the Vorbis comment block would hold {} bytes, more than a FLAC block can",
                            payload.size()));
        bytes.assign(FLAC::magic.begin(), FLAC::magic.end());
        // The marker's 4 bytes are taken off because the region size covers blocks only. When the
        // padding absorbs the change, the new prefix is as long as the old one, which writing it
        // in place depends on.
        const auto blocks = FLAC::serialize(rebuildBlocks(meta.blocks, payload, meta.audioOffset - 4));
        bytes.insert(bytes.end(), blocks.begin(), blocks.end());
    }

    // The audio span reaches the end of the file, so nothing lies behind it and no new suffix is
    // given.
    return performGuardedWrite(GuardedTagWrite{
        .url = url,
        .source = *source,
        .audio = {meta.audioOffset, source->size() - meta.audioOffset},
        .fields = fields,
        .backups = *backups_,
        .receipts = receipts,
        .locate = locate,
        .newPrefix = std::move(bytes),
        .newSuffix = {},
        .replaceWholeFile = {},
        .postHash =
            [&] {
                // Run after a write that did not make a new file. It opens the path afresh and
                // parses again, so the hash starts where the metadata on disk now says the audio
                // does.
                auto written = openForReading(url);
                FLACMetadata after;
                try {
                    after = FLAC::read(*written);
                } catch (const TagWriterError& e) {
                    // Metadata that no longer parses at this point counts as a failed write, not
                    // as a bad source file; performGuardedWrite passes a writeFailure on
                    // unchanged.
                    throw TagWriterError::writeFailure(url.string(),
                                                       std::string("post-write parse: ") + e.what());
                }
                return hashFrames(*written, after, url);
            },
    });
}

} // namespace KestruneCore
