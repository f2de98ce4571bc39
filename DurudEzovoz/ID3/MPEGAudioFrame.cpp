#include "DurudEzovoz/ID3/MPEGAudioFrame.h"

#include <algorithm>
#include <cstring>

namespace DurudEzovoz {

namespace {

// kbit/s by [MPEG 1 or 2/2.5][layer - 1][index]; index 0 (free format) and 15 are invalid.
constexpr int kBitrates[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};

constexpr int kSampleRates[3] = {44100, 48000, 32000};

constexpr std::uint64_t kSearchWindow = 1 << 20;
constexpr std::uint64_t kFirstWindow = 64 << 10;

bool startsWith(const std::uint8_t* p, std::size_t available, const char* text) {
    std::size_t n = std::strlen(text);
    return available >= n && std::memcmp(p, text, n) == 0;
}

} // namespace

std::optional<MPEGAudioFrameHeader> MPEGAudioFrameHeader::parse(const std::uint8_t* b) {
    if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0)
        return std::nullopt;
    const int versionBits = (b[1] >> 3) & 3; // 0: 2.5, 1: reserved, 2: 2, 3: 1
    const int layerBits = (b[1] >> 1) & 3;   // 0: reserved, 1: III, 2: II, 3: I
    const int bitrateIndex = b[2] >> 4;
    const int rateIndex = (b[2] >> 2) & 3;
    if (versionBits == 1 || layerBits == 0 || rateIndex == 3)
        return std::nullopt;
    MPEGAudioFrameHeader h;
    h.version = versionBits == 3 ? 1 : versionBits == 2 ? 2 : 25;
    h.layer = 4 - layerBits;
    h.bitrateKbps = kBitrates[h.version == 1 ? 0 : 1][h.layer - 1][bitrateIndex];
    if (h.bitrateKbps == 0)
        return std::nullopt;
    h.sampleRate = kSampleRates[rateIndex] / (h.version == 1 ? 1 : h.version == 2 ? 2 : 4);
    h.padding = (b[2] >> 1) & 1;
    return h;
}

std::uint32_t MPEGAudioFrameHeader::frameLength() const {
    const std::uint32_t rate = static_cast<std::uint32_t>(sampleRate);
    const std::uint32_t bits = static_cast<std::uint32_t>(bitrateKbps) * 1000;
    if (layer == 1)
        return (12 * bits / rate + (padding ? 1 : 0)) * 4;
    // MPEG 2 and 2.5 layer III frames carry half the samples of MPEG 1 ones.
    const std::uint32_t factor = (layer == 3 && version != 1) ? 72 : 144;
    return factor * bits / rate + (padding ? 1 : 0);
}

bool containsMPEGAudio(const FileReader& reader, std::uint64_t offset) {
    if (offset >= reader.fileSize())
        return false;
    const std::uint64_t available = reader.fileSize() - offset;
    // The first frame nearly always starts right after the tag: a small window is read first, and
    // the whole one only where that finds none.
    for (const std::uint64_t window : {kFirstWindow, kSearchWindow}) {
        // The window and a little beyond it, so that the frame after the last candidate is seen too.
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(available, window + 4096));
        Bytes data = reader.read(offset, static_cast<std::int64_t>(count));
        const std::size_t candidates = std::min<std::size_t>(count, window);
        for (std::size_t p = 0; p + 4 <= candidates; ++p) {
            auto h = MPEGAudioFrameHeader::parse(data.data() + p);
            if (!h)
                continue;
            const std::uint64_t next = p + h->frameLength();
            if (offset + next == reader.fileSize())
                return true;
            if (next + 4 > data.size())
                continue;
            const std::uint8_t* n = data.data() + next;
            const std::size_t rest = data.size() - next;
            auto following = MPEGAudioFrameHeader::parse(n);
            if ((following && following->version == h->version && following->layer == h->layer &&
                 following->sampleRate == h->sampleRate) ||
                startsWith(n, rest, "TAG") || startsWith(n, rest, "APETAGEX"))
                return true;
        }
        if (count == available)
            break;
    }
    return false;
}

} // namespace DurudEzovoz
