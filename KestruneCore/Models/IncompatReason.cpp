/*
 * Builds each kind of reason through its own factory, which starts from a default record and sets
 * only the fields that kind uses. The rest must keep their defaults, because equality and ordering
 * compare every field, used or not.
 */
#include "KestruneCore/Models/IncompatReason.h"

namespace KestruneCore {

IncompatReason IncompatReason::containerMismatch(ContainerKind actual, std::string claimedExtension) {
    IncompatReason r;
    r.kind = Kind::containerMismatch;
    r.actualContainer = actual;
    r.claimedExtension = std::move(claimedExtension);
    return r;
}

IncompatReason IncompatReason::codecUnsupported(AudioCodec codec) {
    IncompatReason r;
    r.kind = Kind::codecUnsupported;
    r.codec = codec;
    return r;
}

IncompatReason IncompatReason::sampleRateUnsupported(std::int64_t hertz) {
    IncompatReason r;
    r.kind = Kind::sampleRateUnsupported;
    r.value = hertz;
    return r;
}

IncompatReason IncompatReason::bitDepthUnsupported(std::int64_t bits, bool isFloat) {
    IncompatReason r;
    r.kind = Kind::bitDepthUnsupported;
    r.value = bits;
    r.isFloat = isFloat;
    return r;
}

IncompatReason IncompatReason::drmLocked() {
    IncompatReason r;
    r.kind = Kind::drmLocked;
    return r;
}

IncompatReason IncompatReason::unparseable() {
    // The default kind is already unparseable.
    return IncompatReason{};
}

const Compatibility& Compatibility::compatible() {
    // Built once, on the first call; all callers share this constant by reference.
    static const Compatibility value{true, {}};
    return value;
}

} // namespace KestruneCore
