#pragma once

#include "KestruneCore/Models/AnalyzerVersions.h"
#include "KestruneCore/Models/Fingerprint.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>

namespace KestruneCore {

class AudioDecoder;

// Acoustic fingerprints through libchromaprint. Each call has its own Chromaprint context, so any
// number of threads may fingerprint at once.
class ChromaprintFingerprinter {
public:
    // Mono samples (nominally -1 ... 1) at sampleRate. Never fails: any failure gives a fingerprint
    // without hashes, with the duration, rate and version still filled in.
    Fingerprint fingerprint(std::span<const float> samples, double sampleRate,
                            std::int64_t analyzerVersion) const;

    // The library's one fingerprint configuration, shared by the scan and the fingerprint backfill:
    // the whole file mixed to mono at this rate (the rate of the scan's one shared decode), under
    // AnalyzerVersions::fingerprint. Prints of one recording made this way always compare.
    static constexpr double kLibrarySampleRate = 44100;

    // The library print of a whole file's mono samples at kLibrarySampleRate.
    Fingerprint libraryPrint(std::span<const float> samples) const;

    // Decodes the whole file and makes its library print; nullopt when a read error cut the decode
    // short (nothing measured on part of a file is stored as the file's). Throws the decoder's
    // errors, AnalyserError::cancelled once `stop` is requested.
    std::optional<Fingerprint> printFile(const AudioDecoder& decoder, const std::filesystem::path& url,
                                         std::stop_token stop = {}) const;

    // One track fed in pieces, with the same fingerprint as fingerprint() on the whole signal:
    // construct, process chunk by chunk in order, finish once. Holds less than a block of audio.
    class Stream {
    public:
        Stream(double sampleRate, std::int64_t analyzerVersion);
        ~Stream();
        Stream(Stream&&) noexcept;
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;

        void process(std::span<const float> chunk);
        Fingerprint finish();
        // Audio samples held now.
        std::size_t retainedSamples() const;

    private:
        struct State;
        std::unique_ptr<State> state_;
        Fingerprint fp_;
        bool started_ = false;
    };
    // A stream making the library print (see libraryPrint).
    static Stream libraryStream() { return Stream(kLibrarySampleRate, AnalyzerVersions::fingerprint); }

    // The 16-bit value Chromaprint is fed for one sample: 32767 at or above 1, never -32768.
    static std::int16_t toPCM16(float sample);
};

} // namespace KestruneCore
