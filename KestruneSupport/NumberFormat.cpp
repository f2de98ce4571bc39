/*
 * Formats doubles with fmt; the precision is a nested argument, so 2.5 with two decimals gives
 * "2.50".
 */
#include "KestruneSupport/NumberFormat.h"

namespace KestruneSupport {

std::string formatFixed(double value, int decimals) {
    return fmt::format("{:.{}f}", value, decimals);
}

std::string formatShortest(double value) {
    return fmt::format("{}", value);
}

} // namespace KestruneSupport
