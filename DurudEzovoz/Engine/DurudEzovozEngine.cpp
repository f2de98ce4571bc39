#include "DurudEzovoz/Engine/DurudEzovozEngine.h"

#include "DurudEzovoz/Engine/MP4Backend.h"
#include "DurudEzovoz/Exporter/ChapterExporter.h"
#include "DurudEzovoz/ID3/ID3Error.h"
#include "DurudEzovoz/ID3/ID3Reader.h"
#include "DurudEzovoz/ID3/ID3Writer.h"
#include "DurudEzovoz/ID3/ID3v1Tag.h"
#include "KestruneSupport/TagWriteJournal.h"

namespace DurudEzovoz {

namespace {

std::string wrapped(const std::filesystem::path& file, const std::exception& e) {
    return file.filename().string() + ": " + e.what();
}

// Runs one reader or writer step, turning any failure but the facade's own into `wrap`.
template <typename F, typename Wrap> auto guarded(const std::filesystem::path& file, F&& step, Wrap&& wrap) {
    try {
        return step();
    } catch (const DurudEzovozError&) {
        throw;
    } catch (const std::exception& e) {
        throw wrap(wrapped(file, e));
    }
}

} // namespace

AudioFormat DurudEzovozEngine::detectFormat(const std::filesystem::path& file) const {
    std::optional<AudioFormat> format;
    try {
        format = detectAudioFormat(file);
    } catch (const DurudEzovozError&) {
        throw;
    } catch (const std::exception& e) {
        throw DurudEzovozError::readFailed(wrapped(file, e));
    }
    if (!format)
        throw DurudEzovozError::unknownFormat(file.filename().string());
    return *format;
}

AudioFileInfo DurudEzovozEngine::read(const std::filesystem::path& file) const {
    AudioFormat format = detectFormat(file);
    return guarded(
        file,
        [&] {
            if (!usesID3(format))
                return MP4Backend::read(file, format);
            try {
                return ID3Reader().read(file);
            } catch (const ID3Error& e) {
                // An MP3 without an ID3v2 tag has no tags yet, or only an ID3v1 tag at its end.
                if (e.kind() != ID3Error::Kind::noTag)
                    throw;
                AudioFileInfo info;
                if (auto v1 = ID3v1Tag::read(file))
                    info.metadata = std::move(*v1);
                return info;
            }
        },
        DurudEzovozError::readFailed);
}

void DurudEzovozEngine::validateIfConfigured(const AudioFileInfo& info) const {
    if (!configuration_.validateBeforeWriting)
        return;
    ValidationResult result = AudioValidator().validate(info);
    if (!result.isValid())
        throw DurudEzovozError::validationFailed(result.errors());
}

void DurudEzovozEngine::write(const AudioFileInfo& info, const std::filesystem::path& file) const {
    validateIfConfigured(info);
    AudioFormat format = detectFormat(file);
    guarded(
        file,
        [&] {
            if (usesID3(format))
                ID3Writer().write(info, file, configuration_.id3Version);
            else
                MP4Backend::modify(info, file, format, journal());
        },
        DurudEzovozError::writeFailed);
}

KestruneSupport::TagWriteJournal& DurudEzovozEngine::journal() const {
    return journal_ ? *journal_ : KestruneSupport::TagWriteJournal::shared();
}

void DurudEzovozEngine::modify(const AudioFileInfo& info, const std::filesystem::path& file) const {
    validateIfConfigured(info);
    AudioFormat format = detectFormat(file);
    guarded(
        file,
        [&] {
            // Opening the journal makes its folder, which an unwritable data folder refuses.
            journal().settle(file);
            if (!usesID3(format))
                MP4Backend::modify(info, file, format, journal());
            else if (configuration_.preserveUnknownData)
                // A tag keeps its own version; the configured one is for files without a tag.
                ID3Writer().modify(info, file, configuration_.id3Version, &journal());
            else
                ID3Writer().write(info, file, configuration_.id3Version);
        },
        DurudEzovozError::writeFailed);
}

void DurudEzovozEngine::strip(const std::filesystem::path& file) const {
    AudioFormat format = detectFormat(file);
    guarded(
        file,
        [&] {
            if (usesID3(format))
                ID3Writer().stripTag(file);
            else
                MP4Backend::stripMetadata(file, format);
        },
        DurudEzovozError::writeFailed);
}

ChapterList DurudEzovozEngine::readChapters(const std::filesystem::path& file) const {
    return read(file).chapters;
}

namespace {
// Whether an MP3 simply has no ID3v2 tag (as opposed to one that cannot be read).
bool isUntaggedMP3(const std::filesystem::path& file) {
    try {
        ID3Reader().readRawFrames(file);
    } catch (const ID3Error& e) {
        return e.kind() == ID3Error::Kind::noTag;
    } catch (...) {
    }
    return false;
}
} // namespace

void DurudEzovozEngine::writeChapters(const ChapterList& chapters, const std::filesystem::path& file) const {
    AudioFileInfo info;
    try {
        info = read(file);
    } catch (const DurudEzovozError&) {
        // Only a file without any tag starts from empty metadata: a tag that is there but cannot
        // be read must not be replaced by one holding nothing but chapters.
        if (!(usesID3(detectFormat(file)) && isUntaggedMP3(file)))
            throw;
    }
    info.chapters = chapters;
    modify(info, file);
}

std::string DurudEzovozEngine::exportChapters(const std::filesystem::path& file, ExportFormat format) const {
    return ChapterExporter::exportText(read(file).chapters, format);
}

void DurudEzovozEngine::importChapters(std::string_view text, ExportFormat format,
                                       const std::filesystem::path& file) const {
    writeChapters(ChapterExporter::importChapters(text, format), file);
}

ValidationResult DurudEzovozEngine::validate(const AudioFileInfo& info) const {
    return AudioValidator().validate(info);
}

} // namespace DurudEzovoz
