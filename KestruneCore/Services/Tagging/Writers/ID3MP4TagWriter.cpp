/*
 * Reads and changes tags through the codec's engine for the two formats that share it, while
 * Format tells where the application's own keys and the musical key are kept. A write checks that
 * the content fits the format, locates the audio, reads the tags again and merges the chosen
 * fields into them. The result goes to performGuardedWrite, either as new bytes around the audio
 * from bytesAroundAudio or, without those, as a call to the codec's modify. Both read and write
 * settle the journal for the path before they open the file.
 */
#include "KestruneCore/Services/Tagging/Writers/ID3MP4TagWriter.h"
#include "KestruneSupport/ReadOnlyFile.h"

#include <array>

#include "DurudEzovoz/Engine/AudioFormat.h"
#include "KestruneCore/Services/Tagging/Writers/GuardedTagWrite.h"
#include "KestruneSupport/NumberFormat.h"

namespace fs = std::filesystem;

using DurudEzovoz::AudioFileInfo;
using DurudEzovoz::AudioMetadata;

namespace KestruneCore {

namespace {

// The key without a reverse-DNS prefix ("com.apple.iTunes:CAMELOT" gives "CAMELOT").
std::string withoutPrefix(const std::string& key) {
    // Only the first colon splits, so a name may hold colons itself: "com.apple.iTunes:a:b" gives
    // "a:b".
    auto colon = key.find(':');
    return colon == std::string::npos ? key : key.substr(colon + 1);
}

} // namespace

ID3MP4TagWriter::ID3MP4TagWriter(Format format, std::shared_ptr<TagBackupStore> backups)
    : format_(std::move(format)), backups_(std::move(backups)) {}

DurudEzovoz::DurudEzovozEngine ID3MP4TagWriter::engine() const {
    DurudEzovoz::Configuration configuration;
    configuration.id3Version = DurudEzovoz::ID3Version::v2_3;
    configuration.validateBeforeWriting = false;
    configuration.preserveUnknownData = true;
    configuration.id3PaddingSize = 2048;
    // The engine gets the address of the backup store's own journal, so the store has to outlive
    // it; backups_ holds the store for as long as this writer lives.
    return DurudEzovoz::DurudEzovozEngine(configuration, &backups_->journal());
}

std::unique_ptr<KestruneSupport::ReadOnlyFile> ID3MP4TagWriter::open(const fs::path& url) const {
    try {
        return std::make_unique<KestruneSupport::ReadOnlyFile>(url);
    } catch (const std::exception& e) {
        throw TagWriterError::fileNotReadable(url.string(), e.what());
    }
}

void ID3MP4TagWriter::requireContentAsNamed(const fs::path& url,
                                            const KestruneSupport::ReadOnlyFile& file) const {
    std::array<std::uint8_t, 12> head{};
    // Only the bytes really read are judged, so the zeros that fill up the array for a shorter
    // file never count as content.
    const std::size_t got = file.readAt(0, head);
    const auto holds = DurudEzovoz::detectAudioFormatFromMagicBytes(DurudEzovoz::ByteView(head.data(), got));
    // Content of no recognised format is let through here; the codec's read decides about it
    // later.
    if (!holds)
        return;
    // The codec goes by the content, but the payload this writer proves unchanged, the backup's
    // restore and the undo go by the name: an MP4 named .mp3 would be rewritten as MP4 and then
    // checked as an MP3. So such a file is refused with its real cause.
    const std::string family = DurudEzovoz::usesID3(*holds) ? "mp3" : "m4a";
    // Whatever does not use ID3 counts as "m4a", so this check tells only the two families apart.
    if (family == format_.name)
        return;
    // The extension comes with its dot, so ".MP3" is reported as "mp3". An empty one is passed on
    // as it is, because substr(1) throws on an empty string.
    const std::string ext = url.extension().string();
    throw TagWriterError::contentMismatch(url.string(), asciiLowercased(ext.empty() ? ext : ext.substr(1)),
                                          std::string(toString(*holds)));
}

// Opens the file anew and locates the audio again, so after a write it hashes the payload where it
// now lies, even if a longer tag has moved it.
std::string ID3MP4TagWriter::hashFile(const fs::path& url) const {
    const auto file = open(url);
    const AudioSpan audio = audioSpan(*file);
    return KestruneSupport::sha256HexOfDescriptor(file->fd(), audio.offset,
                                                  static_cast<std::int64_t>(audio.length), url);
}

std::string ID3MP4TagWriter::audioHash(const fs::path& url) const {
    return hashFile(url);
}

ReadTags ID3MP4TagWriter::read(const fs::path& url) const {
    backups_->journal().settle(url);
    // A FIFO, folder or missing file is not a tag the codec failed to understand: say what it is.
    if (auto reason = KestruneSupport::unreadableFileReason(url))
        throw TagWriterError::fileNotReadable(url.string(), *reason);
    AudioMetadata m;
    try {
        m = engine().read(url).metadata;
    } catch (const std::exception& e) {
        throw TagWriterError::parseFailure(format_.name, e.what());
    }
    ReadTags tags;
    tags.title = m.title;
    tags.artist = m.artist;
    tags.album = m.album;
    tags.genre = m.genre;
    tags.year = m.year;
    if (m.bpm)
        tags.bpm = static_cast<double>(*m.bpm);
    // With a custom key configured, the codec's own key field is ignored and the value comes from
    // the passes over the custom fields below.
    if (!format_.musicalKeyCustomKey)
        tags.musicalKey = m.key;
    // Fields under the writer's own prefix come last so that they win over a foreign item that
    // ends in the same name.
    const auto take = [&](bool own) {
        // Without a prefix every entry counts as the writer's own, so the first pass takes nothing
        // and the second takes all.
        for (const auto& [key, value] : m.customTextFields) {
            const bool isOwn = format_.customKeyPrefix.empty() || key.starts_with(format_.customKeyPrefix);
            if (isOwn != own)
                continue;
            const std::string name = format_.customKeyPrefix.empty() ? key : withoutPrefix(key);
            // With the prefix "com.apple.iTunes:", an item "other:CAMELOT" holding 8A is stored in
            // the first pass and then overwritten by "com.apple.iTunes:CAMELOT" holding 9A in the
            // second.
            tags.customFields[name] = value;
            if (equalsIgnoringASCIICase(name, CustomTagKey::camelot))
                tags.camelotKey = value;
            if (format_.musicalKeyCustomKey && equalsIgnoringASCIICase(name, format_.musicalKeyCustomKey))
                tags.musicalKey = value;
        }
    };
    take(false);
    take(true);
    // Has to follow both passes, since only then does customFields hold the values that win.
    tags.takeAnalysisValuesFromCustomFields();
    return tags;
}

// The merge starts from tags read here, not from `existing`, which together with the policy only
// decides which fields are written. Whatever is not chosen goes back as the codec read it.
TagWriteReceipt ID3MP4TagWriter::write(const TagWriteRequest& request, const fs::path& url,
                                       const ReadTags& existing, const TagFieldPolicySet& policy,
                                       const ReceiptHooks& receipts) const {
    backups_->journal().settle(url);
    const auto source = open(url);
    // Comes before audioSpan, which would otherwise look for the payload by the wrong format's
    // rules and fail with a misleading cause.
    requireContentAsNamed(url, *source);
    const AudioSpan audio = audioSpan(*source);
    const auto codec = engine();
    AudioFileInfo info;
    try {
        info = codec.read(url);
    } catch (const std::exception& e) {
        throw TagWriterError::parseFailure(format_.name, e.what());
    }

    // A reference into info, so the changes below reach both bytesAroundAudio and codec.modify,
    // which are given info as a whole.
    AudioMetadata& m = info.metadata;
    // One value per key: an entry of the same name in another letter case is replaced, not kept
    // beside the new one.
    const auto setCustom = [&](const char* name, std::string value) {
        for (auto it = m.customTextFields.begin(); it != m.customTextFields.end();) {
            const bool ours =
                format_.customKeyPrefix.empty() || it->first.starts_with(format_.customKeyPrefix);
            const std::string itName = format_.customKeyPrefix.empty() ? it->first : withoutPrefix(it->first);
            // erase returns the entry after the removed one, which keeps the walk valid. An entry
            // under a foreign prefix stays, even if its name matches.
            it = ours && equalsIgnoringASCIICase(itName, name) ? m.customTextFields.erase(it) : std::next(it);
        }
        m.customTextFields[format_.customKeyPrefix + name] = std::move(value);
    };

    // The dereferences in the switch rely on this list naming only fields for which the request
    // has a value.
    const std::vector<TagField> fields = fieldsToWrite(request, existing, policy);
    for (TagField f : fields) {
        switch (f) {
        case TagField::title:
            m.title = request.title;
            break;
        case TagField::artist:
            m.artist = request.artist;
            break;
        case TagField::album:
            m.album = request.album;
            break;
        case TagField::year:
            m.year = request.year;
            break;
        case TagField::genre:
            m.genre = request.genre;
            break;
        case TagField::bpm:
            // The tempo is stored twice: whole in the codec's field and with two decimals as a
            // custom field, where 127.5 becomes "127.50".
            m.bpm = request.wholeBPM();
            setCustom(CustomTagKey::bpmFloat, KestruneSupport::formatFixed(*request.bpm, 2));
            break;
        case TagField::musicalKey:
            // A text that names no key throws here, while only the metadata in memory has changed.
            if (format_.musicalKeyCustomKey)
                setCustom(format_.musicalKeyCustomKey, musicalKeyForTag(url, *request.musicalKey));
            else
                m.key = musicalKeyForTag(url, *request.musicalKey);
            break;
        case TagField::camelotKey:
            setCustom(CustomTagKey::camelot, *request.camelotKey);
            break;
        case TagField::lufsIntegrated:
            setCustom(CustomTagKey::lufsIntegrated, *request.text(f));
            break;
        case TagField::truePeakDB:
            setCustom(CustomTagKey::truePeakDB, *request.text(f));
            break;
        case TagField::qualityGrade:
            setCustom(CustomTagKey::grade, *request.text(f));
            break;
        case TagField::transcodeSuspected:
            setCustom(CustomTagKey::transcodeSuspected, *request.text(f));
            break;
        }
    }

    std::optional<AroundAudio> around;
    // With nothing to write no bytes are planned, so the refusal of the empty write comes from
    // performGuardedWrite and no planning error can take its place.
    if (!fields.empty()) {
        try {
            around = bytesAroundAudio(info, url, audio);
        } catch (const TagWriterError&) {
            // Passed on unchanged, so that a precise cause from the subclass is not wrapped in a
            // general write failure.
            throw;
        } catch (const std::exception& e) {
            throw TagWriterError::writeFailure(url.string(), e.what());
        }
    }
    // The source is passed by reference and two of the lambdas capture locals, so all of them are
    // valid only until this call returns.
    return performGuardedWrite(GuardedTagWrite{
        .url = url,
        .source = *source,
        .audio = audio,
        .fields = fields,
        .backups = *backups_,
        .receipts = receipts,
        .locate = [this](const KestruneSupport::ReadOnlyFile& file) { return audioSpan(file); },
        .newPrefix = around ? std::optional(std::move(around->prefix)) : std::nullopt,
        .newSuffix = around ? std::move(around->suffix) : std::nullopt,
        // The codec builds the new file beside the old one and renames it over.
        .replaceWholeFile = [&] { codec.modify(info, url); },
        .postHash = [&] { return hashFile(url); },
    });
}

} // namespace KestruneCore
