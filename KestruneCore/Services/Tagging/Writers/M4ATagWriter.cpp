/*
 * Finds the audio of an MP4 file by walking its top-level atom headers, and fits the movie box
 * planned by the codec into the bytes around that audio. locate defines the payload that is hashed
 * and kept, and bytesAroundAudio builds the new bytes for whichever side of it the movie box lies
 * on.
 */
#include "KestruneCore/Services/Tagging/Writers/M4ATagWriter.h"
#include "KestruneSupport/ReadOnlyFile.h"

#include <cstring>

#include "DurudEzovoz/MP4/MP4Writer.h"

namespace KestruneCore {

namespace {

// The most significant byte comes first: 00 00 01 00 gives 256. A result holds at most 8 bytes.
std::uint64_t bigEndian(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | p[i];
    return v;
}

} // namespace

std::optional<ID3MP4TagWriter::AroundAudio>
M4ATagWriter::bytesAroundAudio(const DurudEzovoz::AudioFileInfo& info, const std::filesystem::path& url,
                               const AudioSpan& audio) const {
    // Without a plan the caller falls back to the codec's modify, which replaces the whole file.
    auto plan = DurudEzovoz::MP4Writer().planModify(info, url);
    if (!plan)
        return std::nullopt;
    DurudEzovoz::FileReader reader(url);
    const std::uint64_t audioEnd = audio.offset + audio.length;
    const std::uint64_t roomEnd = plan->offset + plan->replaces;
    // With the room at 32 to 1032 and the audio at 1040, the movie comes first: the new prefix is
    // bytes 0 to 32, the new movie box, then bytes 1032 to 1040.
    const bool movieFirst = roomEnd <= audio.offset;
    // The room must lie wholly on one side, or the splice would replace audio bytes.
    if (!movieFirst && plan->offset < audioEnd)
        throw TagWriterError::writeFailure(url.string(), "the movie box and the audio data overlap");
    const auto bytes = [&](std::uint64_t from, std::uint64_t to) { return reader.read(from, to - from); };
    const auto spliced = [&](std::uint64_t from, std::uint64_t to) {
        auto out = bytes(from, plan->offset);
        out.insert(out.end(), plan->movie.begin(), plan->movie.end());
        const auto rest = bytes(roomEnd, to);
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
    };
    if (movieFirst)
        return AroundAudio{spliced(0, audio.offset), std::nullopt};
    // The prefix is handed over unchanged, so only the suffix differs and can be written in place
    // if its length stays the same.
    return AroundAudio{bytes(0, audio.offset), spliced(audioEnd, reader.fileSize())};
}

std::optional<M4ATagWriter::AtomRange>
M4ATagWriter::findTopLevelAtom(std::string_view name, const KestruneSupport::ReadOnlyFile& file) {
    // The comparison below reads exactly four bytes of the name.
    if (name.size() != 4)
        return std::nullopt;
    const std::uint64_t count = file.size();
    std::uint64_t offset = 0;
    // The first test keeps count - 8 from wrapping around in files under 8 bytes.
    while (count >= 8 && offset <= count - 8) {
        std::uint8_t h[16] = {};
        if (!file.readAt(offset, h, 8))
            return std::nullopt;
        const std::uint64_t size32 = bigEndian(h, 4);
        std::uint64_t atomSize = 0;
        std::uint64_t header = 8;
        // Size 0 means the atom runs to the end of the file, and 1 means a 64-bit size follows the
        // type. Sizes include the header, so smaller ones are malformed; refusing them also makes
        // each step move forward.
        if (size32 == 0) {
            atomSize = count - offset;
        } else if (size32 == 1) {
            if (count - offset < 16 || !file.readAt(offset + 8, h + 8, 8))
                return std::nullopt;
            atomSize = bigEndian(h + 8, 8);
            header = 16;
            if (atomSize < 16)
                return std::nullopt;
        } else {
            if (size32 < 8)
                return std::nullopt;
            atomSize = size32;
        }
        // Compared as what is left, so that no size, however large, overflows.
        if (atomSize > count - offset)
            return std::nullopt;
        if (std::memcmp(h + 4, name.data(), 4) == 0) {
            // The first match decides: if it is empty, no later atom of that name is tried.
            if (atomSize <= header)
                return std::nullopt;
            return AtomRange{offset + header, atomSize - header};
        }
        offset += atomSize;
    }
    return std::nullopt;
}

AudioSpan M4ATagWriter::locate(const KestruneSupport::ReadOnlyFile& file) {
    const auto mdat = findTopLevelAtom("mdat", file);
    if (!mdat)
        throw TagWriterError::parseFailure("m4a", "no audio data (mdat) found");
    return {mdat->payloadOffset, mdat->payloadLength};
}

} // namespace KestruneCore
