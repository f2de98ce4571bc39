/*
 * Forwards the engine's MP4 calls to a reader or writer created for each call. The format argument
 * is ignored, so M4A and M4B take the same path, and only modify hands a journal on.
 */
#include "DurudEzovoz/Engine/MP4Backend.h"

#include "DurudEzovoz/MP4/MP4Reader.h"
#include "DurudEzovoz/MP4/MP4Writer.h"

namespace DurudEzovoz::MP4Backend {

AudioFileInfo read(const std::filesystem::path& file, AudioFormat) {
    return MP4Reader().read(file);
}

void write(const AudioFileInfo& info, const std::filesystem::path& file, AudioFormat) {
    MP4Writer().write(info, file);
}

void modify(const AudioFileInfo& info, const std::filesystem::path& file, AudioFormat,
            KestruneSupport::TagWriteJournal& journal) {
    MP4Writer().modify(info, file, &journal);
}

void stripMetadata(const std::filesystem::path& file, AudioFormat) {
    MP4Writer().stripMetadata(file);
}

} // namespace DurudEzovoz::MP4Backend
