#include "KestruneCore/Services/Conversion/ConversionPlanner.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "KestruneCore/Services/Devices/DeviceCompatibilityChecker.h"

namespace KestruneCore::ConversionPlanner {

namespace {

constexpr std::array<AudioCodec, 4> kLosslessTargets = {AudioCodec::flac, AudioCodec::alac, AudioCodec::wav,
                                                        AudioCodec::aiff};

bool isLosslessCodec(AudioCodec c) {
    return c == AudioCodec::wav || c == AudioCodec::aiff || c == AudioCodec::flac || c == AudioCodec::alac;
}

bool isNativeDecodableLossy(AudioCodec c) {
    return c == AudioCodec::opus || c == AudioCodec::mp3 || c == AudioCodec::aac;
}

template <class T> std::set<T> intersection(const std::vector<std::set<T>>& sets) {
    if (sets.empty())
        return {};
    std::set<T> out = sets.front();
    for (std::size_t i = 1; i < sets.size(); ++i) {
        std::set<T> next;
        std::set_intersection(out.begin(), out.end(), sets[i].begin(), sets[i].end(),
                              std::inserter(next, next.begin()));
        out = std::move(next);
    }
    return out;
}

template <class F> auto common(const std::vector<DeviceProfile>& profiles, F member) {
    std::vector<std::decay_t<decltype(member(profiles.front()))>> sets;
    for (const DeviceProfile& p : profiles)
        sets.push_back(member(p));
    return intersection(sets);
}

// The track's own value when every profile lists it; else the listed value closest from below
// (or the lowest above). An unknown value is treated as CD quality. No shared value: no plan.
std::optional<std::int64_t> listedValue(const std::set<std::int64_t>& listed, std::optional<std::int64_t> own,
                                        std::int64_t unknownAs) {
    if (own && listed.count(*own))
        return own;
    return pickHighest(listed, own.value_or(unknownAs));
}

} // namespace

std::optional<std::int64_t> pickHighest(const std::set<std::int64_t>& values, std::int64_t limit) {
    if (values.empty())
        return std::nullopt;
    auto it = values.upper_bound(limit);
    if (it == values.begin())
        return *values.rbegin();
    return *std::prev(it);
}

ContainerKind preferredContainer(AudioCodec codec) {
    switch (codec) {
    case AudioCodec::aiff:
        return ContainerKind::aiff;
    case AudioCodec::flac:
        return ContainerKind::flac;
    case AudioCodec::alac:
    case AudioCodec::aac:
        return ContainerKind::mp4;
    default:
        return ContainerKind::wav;
    }
}

std::optional<ConversionKind> plan(const Track& track, std::optional<ContainerProber::ProbedContainer> probed,
                                   const std::vector<DeviceProfile>& targetProfiles) {
    if (targetProfiles.empty())
        return std::nullopt;
    std::optional<ContainerKind> probedKind;
    if (probed)
        probedKind = probed->kind;
    const Compatibility compat = DeviceCompatibilityChecker::check(track, probedKind, targetProfiles);
    const bool downMix = track.channels && *track.channels > 2;
    if (compat.ok && !downMix)
        return std::nullopt;

    std::optional<ContainerKind> mismatch;
    bool codecProblem = false, rateProblem = false, depthProblem = false;
    for (const IncompatReason& r : compat.reasons) {
        switch (r.kind) {
        case IncompatReason::Kind::drmLocked:
        case IncompatReason::Kind::unparseable:
            return std::nullopt;
        case IncompatReason::Kind::containerMismatch:
            mismatch = r.actualContainer;
            break;
        case IncompatReason::Kind::codecUnsupported:
            codecProblem = true;
            break;
        case IncompatReason::Kind::sampleRateUnsupported:
            rateProblem = true;
            break;
        case IncompatReason::Kind::bitDepthUnsupported:
            depthProblem = true;
            break;
        }
    }

    const auto codecs = common(targetProfiles, [](const DeviceProfile& p) { return p.codecs; });
    const auto rates = common(targetProfiles, [](const DeviceProfile& p) { return p.sampleRates; });

    if (codecProblem) {
        if (!track.codec)
            return std::nullopt;
        if (isNativeDecodableLossy(*track.codec)) {
            if (!codecs.count(AudioCodec::aac))
                return std::nullopt;
            ConversionPlan lossy{ContainerKind::mp4, std::nullopt,    std::nullopt,
                                 std::nullopt,       AudioCodec::aac, 320000};
            if (!track.sampleRate || !rates.count(*track.sampleRate)) {
                lossy.targetSampleRate = listedValue(rates, track.sampleRate, 44100);
                if (!lossy.targetSampleRate)
                    return std::nullopt;
            }
            return ConversionKind::convert(lossy);
        }
        if (!isLosslessCodec(*track.codec))
            return std::nullopt;
    } else if (mismatch && !rateProblem && !depthProblem && !downMix) {
        return ConversionKind::remux(*mismatch);
    }

    if (!track.codec || !isLosslessCodec(*track.codec))
        return std::nullopt;
    // The source's own format when the players take it (only rate, depth or channels are the
    // problem): a WAV stays a WAV. Otherwise the first lossless format they all list.
    auto target = std::find_if(kLosslessTargets.begin(), kLosslessTargets.end(),
                               [&](AudioCodec c) { return c == *track.codec && codecs.count(c) > 0; });
    if (target == kLosslessTargets.end())
        target = std::find_if(kLosslessTargets.begin(), kLosslessTargets.end(),
                              [&](AudioCodec c) { return codecs.count(c) > 0; });
    if (target == kLosslessTargets.end())
        return std::nullopt;
    // Integer output only: a listed 32 stands for floating point, which none of the targets writes.
    auto depths = common(targetProfiles, [](const DeviceProfile& p) { return p.bitDepths; });
    depths.erase(32);
    ConversionPlan lossless;
    lossless.targetContainer = preferredContainer(*target);
    lossless.targetSampleRate = listedValue(rates, track.sampleRate, 44100);
    lossless.targetBitDepth = listedValue(depths, track.bitDepth, 16);
    if (!lossless.targetSampleRate || !lossless.targetBitDepth)
        return std::nullopt;
    lossless.targetChannelCount = downMix ? std::optional<std::int64_t>(2) : track.channels;
    return ConversionKind::convert(lossless);
}

} // namespace KestruneCore::ConversionPlanner
