#include "KestruneCore/Models/USB/SpeedTestResult.h"

#include "KestruneCore/Models/ModelCodingImpl.h"

namespace KestruneCore {

namespace {
constexpr coding::EnumTable<SpeedVerdict, 4> kVerdictNames = {{
    {SpeedVerdict::excellent, "excellent"},
    {SpeedVerdict::good, "good"},
    {SpeedVerdict::sluggish, "sluggish"},
    {SpeedVerdict::fail, "fail"},
}};

// The write figure when it is below the read figure, otherwise the read figure (so a NaN
// write figure yields the read figure, as the comparison is false).
double slower(double write, double read) {
    return write < read ? write : read;
}
} // namespace

std::string toString(SpeedVerdict value) {
    return coding::enumToString(kVerdictNames, value);
}
std::optional<SpeedVerdict> speedVerdictFromString(std::string_view raw) {
    return coding::enumFromString(kVerdictNames, raw);
}

SpeedTestResult::SpeedTestResult(double seqRead, double seqWrite, double randRead, double randWrite,
                                 KestruneSupport::Date at)
    : sequentialReadMBs(seqRead), sequentialWriteMBs(seqWrite), random4KReadMBs(randRead),
      random4KWriteMBs(randWrite),
      verdict(verdictFor(slower(seqWrite, seqRead), slower(randWrite, randRead))), measuredAt(at) {}

SpeedVerdict SpeedTestResult::verdictFor(double seq, double rand) {
    if (seq >= 200 && rand >= 150)
        return SpeedVerdict::excellent;
    if (seq >= 100 && rand >= 100)
        return SpeedVerdict::good;
    if (seq >= 30)
        return SpeedVerdict::sluggish;
    return SpeedVerdict::fail;
}

} // namespace KestruneCore
