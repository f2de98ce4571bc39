#pragma once

#include <filesystem>

#include "DurudEzovoz/Engine/AudioFormat.h"
#include "DurudEzovoz/Model/AudioFileInfo.h"

namespace KestruneSupport {
class TagWriteJournal;
}

namespace DurudEzovoz::MP4Backend {

// The engine's calls into the MP4 side for M4A and M4B files. The MP4 reader and writer implement
// these in MP4Backend.cpp; any error they throw is wrapped by the engine into its own, except a
// DurudEzovozError, which passes unchanged.
AudioFileInfo read(const std::filesystem::path& file, AudioFormat format);
void write(const AudioFileInfo& info, const std::filesystem::path& file, AudioFormat format);
// A movie box that fits its room goes in place through the journal.
void modify(const AudioFileInfo& info, const std::filesystem::path& file, AudioFormat format,
            KestruneSupport::TagWriteJournal& journal);
void stripMetadata(const std::filesystem::path& file, AudioFormat format);

} // namespace DurudEzovoz::MP4Backend
