#pragma once

#include <vector>

#include "KestruneCore/Database/DatabasePool.h"
#include "KestruneCore/Models/Source.h"
#include "KestruneSupport/UUID.h"

namespace KestruneCore {

// The library's sources in table source.
class SourceRepository {
public:
    explicit SourceRepository(DatabasePool& dbPool) : dbPool_(dbPool) {}

    // Saves over the row with the same id, or adds one.
    void upsert(const Source& source);
    // Every source, in no particular order; unusable stored texts fall back as SourceRecord says.
    std::vector<Source> list();
    // Removes the source; its tracks and their rows go with it, except those another source lists.
    // An unknown id changes nothing.
    void remove(const KestruneSupport::UUID& id);

private:
    DatabasePool& dbPool_;
};

} // namespace KestruneCore
