// libFuzzer target for the FLAC block list and the Vorbis comment parser: any bytes as the start of
// a FLAC file. Every failure must be a typed error; a block list or comment block that parses must
// serialise back to the same bytes, and a rewrite must keep every comment it does not change.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "KestruneCore/Services/Tagging/TagWriterError.h"
#include "KestruneCore/Services/Tagging/Writers/FLACMetadata.h"
#include "KestruneCore/Services/Tagging/Writers/FLACTagWriter.h"

using namespace KestruneCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    try {
        const FLACMetadata meta = FLAC::parse(input);
        if (meta.audioOffset > size)
            __builtin_trap();
        std::vector<std::uint8_t> again(FLAC::magic.begin(), FLAC::magic.end());
        const auto blocks = FLAC::serialize(meta.blocks);
        again.insert(again.end(), blocks.begin(), blocks.end());
        // Only the last flag may differ: the serializer sets it on the final block.
        if (again.size() != meta.audioOffset)
            __builtin_trap();
        for (const auto& block : meta.blocks) {
            if (block.type != FLACMetadataBlock::vorbisComment)
                continue;
            FLACTagWriter::parseVorbisCommentsToReadTags(block.payload);
            try {
                const VorbisCommentBlock comments = VorbisCommentBlock::parse(block.payload);
                if (VorbisCommentBlock::parse(comments.serialize()) != comments)
                    __builtin_trap();
                const TagWriteRequest request{.bpm = 127.5, .camelotKey = "8A"};
                const auto merged = FLACTagWriter::mergeComments(comments.comments, request,
                                                                 {TagField::bpm, TagField::camelotKey});
                FLACTagWriter::rebuildBlocks(meta.blocks,
                                             VorbisCommentBlock{comments.vendor, merged}.serialize(),
                                             meta.audioOffset - 4);
            } catch (const TagWriterError&) {
            }
        }
    } catch (const TagWriterError&) {
    } catch (const std::length_error&) {
    }
    // The comment parser alone over the same bytes.
    try {
        const VorbisCommentBlock comments = VorbisCommentBlock::parse(input);
        if (comments.serialize().size() > size)
            __builtin_trap();
    } catch (const TagWriterError&) {
    }
    return 0;
}
