#pragma once

#include "KestruneCore/Models/Track.h"

#include <string>
#include <vector>

namespace KestruneCore {

// The keep-score: an additive score saying which of several copies of one recording is best to
// keep, with a breakdown the user can read.
class QualityScorer {
public:
    struct Component {
        std::string name;
        double points = 0;
        std::string detail;

        bool operator==(const Component&) const = default;
    };

    struct Result {
        double total = 0;
        std::vector<Component> breakdown;

        bool operator==(const Result&) const = default;
    };

    static Result score(const Track& track);

    QualityScorer() = delete;
};

} // namespace KestruneCore
