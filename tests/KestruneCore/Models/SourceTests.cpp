/*
 * Checks equality and the JSON form of a Source, starting from one fixed sample record. Names
 * compare by canonical equivalence, while the bookmark compares byte by byte.
 */
#include <gtest/gtest.h>

#include "KestruneCore/Models/Source.h"

using namespace KestruneCore;

namespace {
Source sample() {
    return Source{*KestruneSupport::UUID::parse("0A1B2C3D-0000-4000-8000-00000000000F"),
                  "Crates",
                  {0x00, 0xFF, 0x10, 0x7F},
                  KestruneSupport::Date{1709647629.5},
                  std::nullopt,
                  SourceKind::duplicateSource};
}
} // namespace

TEST(Source, Equality) {
    const Source s = sample();
    EXPECT_EQ(s, sample());
    Source scanned = s;
    scanned.lastScanAt = KestruneSupport::Date{1709647700};
    EXPECT_NE(scanned, s);
    Source byte = s;
    // Flips a single bit, which must be enough to make the records differ.
    byte.bookmarkData[2] ^= 1;
    EXPECT_NE(byte, s);
    Source nfc = s, nfd = s;
    nfc.displayName = "Caf\u00e9";
    nfd.displayName = "Cafe\u0301";
    // The precomposed and the decomposed é count as the same text.
    EXPECT_EQ(nfc, nfd);
}

TEST(Source, JsonForm) {
    Source s = sample();
    const KestruneSupport::OrderedJson j = s;
    // The absent scan date is left out of the JSON, and the four bookmark bytes are written as
    // Base64.
    EXPECT_EQ(j.dump(), R"({"id":"0A1B2C3D-0000-4000-8000-00000000000F","displayName":"Crates",)"
                        R"("bookmarkData":"AP8Qfw==","addedAt":1709647629.5,"kind":"duplicateSource"})");
    EXPECT_EQ(j.get<Source>(), s);
    s.lastScanAt = KestruneSupport::Date{1709647700.25};
    EXPECT_EQ(KestruneSupport::OrderedJson(s).get<Source>(), s);

    KestruneSupport::Json badKind = KestruneSupport::Json(s);
    badKind["kind"] = "Source";
    EXPECT_THROW(badKind.get<Source>(), DecodingError);
    KestruneSupport::Json missing = KestruneSupport::Json(s);
    missing.erase("addedAt");
    EXPECT_THROW(missing.get<Source>(), DecodingError);
    KestruneSupport::Json nullScan = KestruneSupport::Json(s);
    // An explicit null reads as never scanned, but a missing addedAt is an error.
    nullScan["lastScanAt"] = nullptr;
    EXPECT_FALSE(nullScan.get<Source>().lastScanAt);
}
