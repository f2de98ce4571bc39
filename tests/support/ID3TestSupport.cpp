/*
 * Renders MP3 and picture inputs with ffmpeg and inspects tagged files without going through the
 * codec. runMutagen lets a second ID3 implementation read a file, while id3TagExtent measures the
 * tag so that audioPayloadHash can hash what follows it. Equal hashes before and after a tag edit
 * mean the audio bytes were left alone.
 */
#include "tests/support/ID3TestSupport.h"

#include <fstream>
#include <stdexcept>

#include "KestruneSupport/FileHashing.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempDir.h"

namespace VelmoraTest {

std::filesystem::path makeUntaggedMP3(const std::filesystem::path& out, double seconds) {
    AudioSpec audioSpec;
    audioSpec.seconds = seconds;
    // Besides the tag, the Xing info frame is left out, so the file begins directly with audio
    // frames.
    audioSpec.outputArgs = "-c:a libmp3lame -b:a 128k -id3v2_version 0 -write_xing 0 -map_metadata -1";
    return makeAudio(out, audioSpec);
}

std::vector<std::uint8_t> makeJPEG(const std::filesystem::path& dir, std::size_t minimumSize) {
    auto file = dir / "cover.jpg";
    runFFmpeg("-f lavfi -i color=c=red:s=16x16 -frames:v 1 " + shellQuote(file.string()));
    auto bytes = readBytes(file);
    if (bytes.size() < minimumSize) {
        // Insert COM segments after SOI: still a valid JPEG, of the size a real cover has.
        std::vector<std::uint8_t> out(bytes.begin(), bytes.begin() + 2);
        std::size_t missing = minimumSize - bytes.size();
        std::uint32_t counter = 0;
        while (missing > 0) {
            // The 16-bit segment length counts its own two bytes, so 65000 data bytes are written
            // as 65002, under the 65535 limit. Marker and length add four bytes per segment, so
            // the result ends slightly above minimumSize.
            std::size_t len = std::min<std::size_t>(missing, 65000);
            out.push_back(0xFF);
            out.push_back(0xFE);
            out.push_back(static_cast<std::uint8_t>((len + 2) >> 8));
            out.push_back(static_cast<std::uint8_t>(len + 2));
            for (std::size_t i = 0; i < len; ++i)
                out.push_back(static_cast<std::uint8_t>('a' + (counter++ % 26)));
            missing -= len;
        }
        out.insert(out.end(), bytes.begin() + 2, bytes.end());
        bytes = std::move(out);
    }
    return bytes;
}

std::vector<std::uint8_t> makePNG(const std::filesystem::path& dir) {
    auto file = dir / "cover.png";
    runFFmpeg("-f lavfi -i color=c=blue:s=8x8 -frames:v 1 " + shellQuote(file.string()));
    return readBytes(file);
}

namespace {
std::string python() {
    // The system interpreter carries the Debian mutagen package; a user-installed one may not.
    return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}
} // namespace

bool mutagenAvailable() {
    return runCommand(python() + " -c 'import mutagen' >/dev/null 2>&1") == 0;
}

std::string runMutagen(const std::filesystem::path& file, const std::string& script) {
    // The path travels as an argument, so quotes in a file name cannot break the Python source.
    std::string full = "import sys\nimport mutagen.id3 as m\npath = sys.argv[1]\n" + script;
    int status = 0;
    std::string out = captureCommand(
        python() + " -c " + shellQuote(full) + " " + shellQuote(file.string()) + " 2>&1", &status);
    if (status != 0)
        throw std::runtime_error("mutagen script failed: " + out);
    return out;
}

std::uint64_t id3TagExtent(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    unsigned char h[10] = {};
    if (!in.read(reinterpret_cast<char*>(h), 10) || h[0] != 'I' || h[1] != 'D' || h[2] != '3')
        return 0;
    // Each size byte carries seven bits: 00 00 02 01 gives 2 * 128 + 1 = 257, for an extent of
    // 267. The size excludes the header and the footer.
    std::uint64_t size = (std::uint64_t(h[6] & 0x7F) << 21) | (std::uint64_t(h[7] & 0x7F) << 14) |
                         (std::uint64_t(h[8] & 0x7F) << 7) | (h[9] & 0x7F);
    return 10 + size + ((h[3] == 4 && (h[5] & 0x10)) ? 10 : 0);
}

std::string audioPayloadHash(const std::filesystem::path& file) {
    return KestruneSupport::sha256HexOfFile(file, id3TagExtent(file));
}

} // namespace VelmoraTest
