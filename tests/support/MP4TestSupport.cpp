/*
 * Assembles MP4 boxes from bytes and reads finished files back in three ways: walking the box tree
 * to each sample, decoding with ffmpeg, and dumping the tags with mutagen. sampleLocations
 * descends from moov to each track's stbl and turns its chunk and size tables into byte ranges,
 * which soundSampleHashes then hashes from its own copy of the file. decodedAudioMD5 and
 * mutagenDump throw with the tool's output when it exits with an error.
 */
#include "tests/support/MP4TestSupport.h"

#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "KestruneSupport/FileHashing.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempDir.h"

namespace MP4Test {

Bytes u32(std::uint32_t v) {
    return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}
Bytes u64(std::uint64_t v) {
    return concat({u32(std::uint32_t(v >> 32)), u32(std::uint32_t(v))});
}
Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The size field counts its own four bytes and the four of the type, so a 4-byte payload gives 12.
// Only the 32-bit form is written, and type must be four characters long.
Bytes box(const std::string& type, const Bytes& payload) {
    return concat({u32(std::uint32_t(8 + payload.size())), text(type), payload});
}

namespace {

std::uint32_t be32(const Bytes& b, std::size_t at) {
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
           b[at + 3];
}

// Offsets count from the start of the file; payload is the first byte after the header and end is
// one past the last byte.
struct Box {
    std::string type;
    std::size_t start, payload, end;
};

// Lists the sibling boxes in [from, to) without descending into them. Boxes read before a
// malformed one are still returned.
std::vector<Box> children(const Bytes& b, std::size_t from, std::size_t to) {
    std::vector<Box> out;
    std::size_t p = from;
    while (p + 8 <= to) {
        std::uint64_t size = be32(b, p);
        std::size_t header = 8;
        // Size 1 means that the real size follows the type as 64 bits, making the header 16 bytes.
        // Size 0 means that the box runs to the end of the range.
        if (size == 1) {
            size = (std::uint64_t(be32(b, p + 8)) << 32) | be32(b, p + 12);
            header = 16;
        } else if (size == 0) {
            size = to - p;
        }
        // A size below the header could keep the walk from advancing, and one past the range would
        // reach into foreign bytes.
        if (size < header || p + size > to)
            break;
        out.push_back({std::string(b.begin() + p + 4, b.begin() + p + 8), p, p + header, p + size});
        p += size;
    }
    return out;
}

// The result points into `boxes`, so callers keep each level's vector in a named variable while
// they use it.
const Box* find(const std::vector<Box>& boxes, const std::string& type) {
    for (const auto& b : boxes)
        if (b.type == type)
            return &b;
    return nullptr;
}

} // namespace

std::vector<std::vector<SampleLocation>> sampleLocations(const std::filesystem::path& file) {
    Bytes b = VelmoraTest::readBytes(file);
    std::vector<std::vector<SampleLocation>> tracks;
    auto top = children(b, 0, b.size());
    const Box* moov = find(top, "moov");
    if (!moov)
        throw std::runtime_error("no moov");
    for (const auto& trak : children(b, moov->payload, moov->end)) {
        if (trak.type != "trak")
            continue;
        auto tk = children(b, trak.payload, trak.end);
        const Box* mdia = find(tk, "mdia");
        auto md = children(b, mdia->payload, mdia->end);
        const Box* minf = find(md, "minf");
        auto mi = children(b, minf->payload, minf->end);
        const Box* stbl = find(mi, "stbl");
        auto st = children(b, stbl->payload, stbl->end);
        const Box* stsc = find(st, "stsc");
        const Box* stsz = find(st, "stsz");
        const Box* stco = find(st, "stco");
        const Box* co64 = find(st, "co64");
        std::vector<std::uint64_t> chunks;
        // The payload opens with four bytes of version and flags and a four-byte count, so entries
        // start at 8. Both tables end up as 64-bit file offsets in `chunks`.
        if (stco)
            for (std::uint32_t i = 0, n = be32(b, stco->payload + 4); i < n; ++i)
                chunks.push_back(be32(b, stco->payload + 8 + 4 * i));
        if (co64)
            for (std::uint32_t i = 0, n = be32(b, co64->payload + 4); i < n; ++i)
                chunks.push_back((std::uint64_t(be32(b, co64->payload + 8 + 8 * i)) << 32) |
                                 be32(b, co64->payload + 12 + 8 * i));
        std::vector<std::uint32_t> sizes;
        // A nonzero fixed size applies to every sample, and then no table of sizes follows the
        // count.
        std::uint32_t fixed = be32(b, stsz->payload + 4), count = be32(b, stsz->payload + 8);
        for (std::uint32_t i = 0; i < count; ++i)
            sizes.push_back(fixed ? fixed : be32(b, stsz->payload + 12 + 4 * i));
        std::uint32_t entries = be32(b, stsc->payload + 4);
        std::vector<SampleLocation> samples;
        std::size_t sample = 0;
        for (std::uint32_t e = 0; e < entries; ++e) {
            // Each 12-byte entry gives a first chunk, counted from 1, and the samples per chunk,
            // valid until the next entry's first chunk. With four chunks, entries (1, 4) and (3,
            // 2) put four samples in chunks 1 and 2 and two in chunks 3 and 4, twelve in all.
            std::uint32_t firstChunk = be32(b, stsc->payload + 8 + 12 * e);
            std::uint32_t perChunk = be32(b, stsc->payload + 12 + 12 * e);
            std::uint32_t lastChunk = e + 1 < entries ? be32(b, stsc->payload + 8 + 12 * (e + 1)) - 1
                                                      : static_cast<std::uint32_t>(chunks.size());
            for (std::uint32_t c = firstChunk; c <= lastChunk; ++c) {
                // Chunk numbers start at 1 and the vector at 0; at() throws if the table names a
                // chunk that has no offset.
                std::uint64_t at = chunks.at(c - 1);
                // Samples lie back to back within a chunk, so `at` advances by each size. `sample`
                // carries on across chunks and entries, and its bound ends the walk when the sizes
                // run out.
                for (std::uint32_t k = 0; k < perChunk && sample < sizes.size(); ++k, ++sample) {
                    samples.push_back({at, sizes[sample]});
                    at += sizes[sample];
                }
            }
        }
        tracks.push_back(samples);
    }
    return tracks;
}

std::vector<std::string> soundSampleHashes(const std::filesystem::path& file) {
    Bytes b = VelmoraTest::readBytes(file);
    std::vector<std::string> out;
    auto tracks = sampleLocations(file);
    // The sound track is the one with the most samples in these fixtures.
    const std::vector<SampleLocation>* sound = nullptr;
    // Only one track is hashed; on a tie the first one wins, because the comparison is strict.
    for (const auto& t : tracks)
        if (!sound || t.size() > sound->size())
            sound = &t;
    for (const auto& s : *sound) {
        if (s.offset + s.size > b.size())
            throw std::runtime_error("sample outside the file");
        out.push_back(KestruneSupport::sha256Hex(std::span<const std::uint8_t>(b.data() + s.offset, s.size)));
    }
    return out;
}

std::string decodedAudioMD5(const std::filesystem::path& file) {
    int status = 0;
    // The hash covers decoded audio, so it does not depend on where the samples lie in the file.
    std::string out =
        VelmoraTest::captureCommand("ffmpeg -hide_banner -nostdin -loglevel error -i " +
                                        VelmoraTest::shellQuote(file.string()) + " -map 0:a:0 -f md5 - 2>&1",
                                    &status);
    if (status != 0)
        throw std::runtime_error("ffmpeg md5 failed: " + out);
    return out;
}

std::string mutagenDump(const std::filesystem::path& file) {
    // Sorted keys make dumps of equal tags equal as text, and covers shrink to a hash and format
    // code. Freeform values must be UTF-8, otherwise decoding fails the script and the caller gets
    // an exception.
    static const char* script = R"PY(
import sys, json, hashlib
from mutagen.mp4 import MP4
f = MP4(sys.argv[1])
out = {}
for k, v in (f.tags or {}).items():
    if k == 'covr':
        out[k] = [[hashlib.sha256(bytes(c)).hexdigest(), c.imageformat] for c in v]
    elif k.startswith('----'):
        out[k] = [bytes(x).decode('utf-8') for x in v]
    elif k in ('trkn', 'disk'):
        out[k] = [list(x) for x in v]
    else:
        out[k] = [str(x) for x in v]
out['chapters'] = [[round(c.start, 3), c.title] for c in (f.chapters or [])]
print(json.dumps(out, sort_keys=True))
)PY";
    VelmoraTest::TempDir dir;
    auto scriptPath = dir / "dump.py";
    // The temporary stream closes at the end of this statement, so the script is fully written
    // before Python opens it.
    std::ofstream(scriptPath) << script;
    int status = 0;
    std::string out =
        VelmoraTest::captureCommand("/usr/bin/python3 " + VelmoraTest::shellQuote(scriptPath.string()) + " " +
                                        VelmoraTest::shellQuote(file.string()) + " 2>&1",
                                    &status);
    if (status != 0)
        throw std::runtime_error("mutagen failed: " + out);
    return out;
}

Bytes makeImage(const std::filesystem::path& dir, const std::string& name, const std::string& color,
                int width, int height) {
    // ffmpeg picks the picture format from the extension in `name`.
    auto path = dir / name;
    VelmoraTest::runFFmpeg(fmt::format("-f lavfi -i color=c={}:s={}x{} -frames:v 1 {}", color, width, height,
                                       VelmoraTest::shellQuote(path.string())));
    return VelmoraTest::readBytes(path);
}

} // namespace MP4Test
