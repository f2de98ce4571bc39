/*
 * Checks emptiness, equality and the JSON form of TrackTags, in which every field is optional.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "KestruneCore/Models/TrackTags.h"

using namespace KestruneCore;

TEST(TrackTags, EmptinessTestsPresence) {
    EXPECT_TRUE(TrackTags::empty().isEmpty());
    // Presence decides: an empty title or a BPM of 0.0 still makes the tags non-empty.
    EXPECT_FALSE(TrackTags{.title = ""}.isEmpty());
    EXPECT_FALSE(TrackTags{.year = 2001}.isEmpty());
    EXPECT_FALSE(TrackTags{.taggedBPM = 0.0}.isEmpty());
    EXPECT_FALSE(TrackTags{.taggedKey = "8A"}.isEmpty());
}

TEST(TrackTags, Equality) {
    EXPECT_NE(TrackTags{}, TrackTags{.taggedKey = "Am"});
    // Composed and decomposed accents are equal, but a dropped accent or another letter case is
    // not.
    EXPECT_EQ((TrackTags{.title = "Sigur R\u00f3s"}), (TrackTags{.title = "Sigur Ro\u0301s"}));
    EXPECT_NE((TrackTags{.title = "Sigur R\u00f3s"}), (TrackTags{.title = "Sigur Ros"}));
    EXPECT_NE((TrackTags{.title = "a"}), (TrackTags{.title = "A"}));
    // One NaN field makes the whole record unequal to itself.
    const TrackTags nan{.taggedBPM = std::nan("")};
    EXPECT_NE(nan, nan);
}

TEST(TrackTags, JsonForm) {
    const TrackTags all{"T", "A", "Al", 1999, "G", 128.5, "Fm"};
    const KestruneSupport::OrderedJson j = all;
    EXPECT_EQ(
        j.dump(),
        R"({"title":"T","artist":"A","album":"Al","year":1999,"genre":"G","taggedBPM":128.5,"taggedKey":"Fm"})");
    EXPECT_EQ(j.get<TrackTags>(), all);
    EXPECT_EQ(KestruneSupport::OrderedJson(TrackTags{}).dump(), "{}");
    // Null and unknown keys are ignored, but a year given as text is an error.
    EXPECT_EQ(KestruneSupport::Json::parse(R"({"title":null,"year":2020,"x":[1]})").get<TrackTags>(),
              TrackTags{.year = 2020});
    EXPECT_THROW(KestruneSupport::Json::parse(R"({"year":"2020"})").get<TrackTags>(), DecodingError);
}
