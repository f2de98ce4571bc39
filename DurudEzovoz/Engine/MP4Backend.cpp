#include "DurudEzovoz/Engine/MP4Backend.h"

#include "DurudEzovoz/Engine/DurudEzovozError.h"

namespace DurudEzovoz::MP4Backend {

// Until the MP4 reader and writer are wired in here, M4A and M4B requests report that clearly.
AudioFileInfo read(const std::filesystem::path&, AudioFormat format) {
    throw DurudEzovozError::unsupportedFormat(format, "reading");
}

void write(const AudioFileInfo&, const std::filesystem::path&, AudioFormat format) {
    throw DurudEzovozError::unsupportedFormat(format, "writing");
}

void stripMetadata(const std::filesystem::path&, AudioFormat format) {
    throw DurudEzovozError::unsupportedFormat(format, "stripping");
}

} // namespace DurudEzovoz::MP4Backend
