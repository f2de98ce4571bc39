/*
 * Checks that the container kind is judged from content, first on short headers held in memory,
 * then on files on disk. The in-memory cases go through the span overload of probe() and the
 * others through the path overload. The file cases give content a misleading name, or put a tag in
 * front of it, so that neither the extension nor the first bytes alone yield the right answer.
 */
#include "KestruneCore/Services/Probe/ContainerProber.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

using namespace KestruneCore;
using namespace VelmoraTest;

namespace {

// From a literal with embedded NULs, padded to `size` bytes.
template <std::size_t N> std::vector<std::uint8_t> header(const char (&start)[N], std::size_t size = 12) {
    // N includes the literal's closing NUL, so N - 1 drops it. Taking the length from the array
    // type keeps embedded NULs, where strlen would stop.
    std::vector<std::uint8_t> b(start, start + N - 1);
    // This also cuts: a literal longer than `size` would lose its end. The longest ones here are
    // exactly 12 bytes.
    b.resize(size, 0);
    return b;
}

TEST(ContainerProber, MagicTable) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        ContainerKind kind;
    };
    // The ftyp literal is split in two because a hex escape takes every hex digit that follows,
    // and the "f" would become part of \x20. The 11-byte ID3 case is one byte shorter than the
    // other headers and must be unknown despite its magic.
    const std::vector<Case> cases = {
        {header("\xFF\xFB\x90\x00"), ContainerKind::mp3},
        {header("\xFF\xF3"), ContainerKind::mp3}, // MPEG-2 Layer III
        {header("ID3\x04"), ContainerKind::mp3},
        {header("\xFF\xF1\x50\x80"), ContainerKind::unknown}, // ADTS, MPEG-4
        {header("\xFF\xF9\x50\x80"), ContainerKind::unknown}, // ADTS, MPEG-2
        {header("\xFF\x00"), ContainerKind::unknown},
        {header("\0\0\0\x20"
                "ftypM4A "),
         ContainerKind::mp4},
        {header("FORM\0\0\0\0AIFF"), ContainerKind::aiff},
        {header("FORM\0\0\0\0AIFC"), ContainerKind::aiff},
        {header("OggS"), ContainerKind::ogg},
        {header("RIFF\0\0\0\0WAVE"), ContainerKind::wav},
        {header("RIFF\0\0\0\0AVI "), ContainerKind::unknown},
        {header("RF64\0\0\0\0WAVE"), ContainerKind::unknown},
        {header("fLaC"), ContainerKind::flac},
        {header("ID3", 11), ContainerKind::unknown},
        {{}, ContainerKind::unknown},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(ContainerProber::probe(std::span<const std::uint8_t>(cases[i].bytes)).kind, cases[i].kind)
            << i;
}

TEST(ContainerProber, FilesAreJudgedByContentNotName) {
    TempDir dir;
    AudioSpec audioSpec;
    audioSpec.seconds = 0.5;
    audioSpec.outputArgs = "-c:a aac -f mp4";
    EXPECT_EQ(ContainerProber::probe(makeAudio(dir / "actually-mp4.flac", audioSpec)).kind,
              ContainerKind::mp4);
    audioSpec.outputArgs = "-c:a aac -f adts";
    auto adts = makeAudio(dir / "raw.mp3", audioSpec);
    EXPECT_EQ(ContainerProber::probe(adts).kind, ContainerKind::unknown);

    // ID3-tagged raw AAC is still not MP3.
    auto tag = header("ID3\x03", 10);
    // The size is stored in bytes 6 to 9, seven bits each, so 20 fits in the last one. With the
    // 10-byte header the tag ends at byte 30, the length set next.
    tag[9] = 20; // 20 bytes of tag body
    tag.resize(30, 0);
    auto body = readBytes(adts);
    // The ADTS data starts right at byte 30. In the table above a bare ID3 header counts as mp3,
    // so here the prober has to look at what follows the tag.
    tag.insert(tag.end(), body.begin(), body.end());
    writeBytes(dir / "tagged.aac", tag);
    EXPECT_EQ(ContainerProber::probe(dir / "tagged.aac").kind, ContainerKind::unknown);

    writeBytes(dir / "empty.mp3", {});
    EXPECT_EQ(ContainerProber::probe(dir / "empty.mp3").kind, ContainerKind::unknown);
    // A path that cannot be opened gives unknown, the same answer as an empty file, and no
    // exception.
    EXPECT_EQ(ContainerProber::probe(dir / "missing.mp3").kind, ContainerKind::unknown);
}

} // namespace
