/*
 * Provides one shared default configuration, built on first use from the member initialisers.
 */
#include "DurudEzovoz/Engine/Configuration.h"

namespace DurudEzovoz {

const Configuration& Configuration::defaultConfiguration() {
    static const Configuration value{};
    return value;
}

} // namespace DurudEzovoz
