#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "KestruneCore/Models/Source.h"
#include "KestruneCore/Services/Library/PersistenceController.h"
#include "KestruneSupport/DebugLog.h"
#include "tests/support/TempDir.h"

namespace VelmoraTest {

// A library store in a folder of the test holding one library folder (its files go in music()), and
// a debug log beside it.
struct LibraryStoreFixture : ::testing::Test {
    TempDir dir;
    KestruneSupport::DebugLog log{KestruneSupport::DebugLog::Options{dir / "logs", {}, false}};
    KestruneCore::PersistenceController store{dir / "library.sqlite"};
    KestruneCore::Source source;

    LibraryStoreFixture();
    std::filesystem::path music() const { return dir / "music"; }
    // What the debug log holds so far.
    std::string logText() const;
};

} // namespace VelmoraTest
