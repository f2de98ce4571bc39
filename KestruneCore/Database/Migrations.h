#pragma once

namespace KestruneCore {

class Migrator;

// The library database's schema, as the ordered list of migrations that build it.
class Migrations {
public:
    Migrations() = delete;

    // Registers the ten migrations, "v1" to "v10-track-listing", in order. Runs nothing.
    static void registerIn(Migrator& migrator);
};

} // namespace KestruneCore
