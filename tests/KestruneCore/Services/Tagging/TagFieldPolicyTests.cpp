/*
 * Checks the rules that decide which proposed tag values are written to a file. A policy answers
 * for one field from two facts, whether a value is proposed and whether one exists; a preset
 * stands for a set of twelve such policies. The list of fields to write comes from applying a set
 * to a request and to the tags read from the file. The tests follow that path from the single
 * decision to the finished list.
 */
#include <gtest/gtest.h>

#include "KestruneCore/Services/Tagging/TagFieldPolicy.h"

using namespace KestruneCore;

namespace {

constexpr auto P = TagFieldPolicy::protectIfPresent;
constexpr auto O = TagFieldPolicy::overwriteAlways;
constexpr auto F = TagFieldPolicy::fillEmptyOnly;

TEST(TagFieldPolicy, OnlyPresenceDecides) {
    struct Case {
        TagFieldPolicy policy;
        bool proposed, existing, write;
    };
    // The twelve rows are all combinations of three policies and two facts. Without a proposal
    // nothing is written, and an absent value is written under each policy. Only where both exist
    // do they part: overwriteAlways writes, the other two do not.
    const Case cases[] = {
        {P, false, false, false}, {O, false, false, false}, {F, false, false, false}, {P, false, true, false},
        {O, false, true, false},  {F, false, true, false},  {P, true, false, true},   {O, true, false, true},
        {F, true, false, true},   {P, true, true, false},   {O, true, true, true},    {F, true, true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shouldWrite(c.policy, c.proposed, c.existing), c.write)
            << toString(c.policy) << " " << c.proposed << c.existing;
    // An empty existing text is a value the file holds; an equal one is still overwritten.
    EXPECT_FALSE(shouldWrite(P, std::optional<std::string>("x"), std::optional<std::string>("")));
    EXPECT_TRUE(shouldWrite(O, std::optional<std::string>("x"), std::optional<std::string>("x")));
}

TEST(SafetyPreset, PoliciesPerPresetAndField) {
    // Rows in request order: title … transcodeSuspected.
    const std::array<TagFieldPolicy, 12> conservative = {P, P, P, P, P, F, F, F, F, F, F, F};
    const std::array<TagFieldPolicy, 12> recommended = {P, P, P, P, P, O, O, O, O, O, O, O};
    const std::array<TagFieldPolicy, 12> aggressive = {O, O, O, O, O, O, O, O, O, O, O, O};
    const std::pair<SafetyPreset, std::array<TagFieldPolicy, 12>> table[] = {
        {SafetyPreset::conservative, conservative},
        {SafetyPreset::recommended, recommended},
        {SafetyPreset::aggressive, aggressive}};
    for (const auto& [preset, expected] : table) {
        const TagFieldPolicySet set = toPolicySet(preset);
        for (std::size_t i = 0; i < 12; ++i)
            EXPECT_EQ(set[kTagFieldsInRequestOrder[i]], expected[i])
                << toString(preset) << " " << tagFieldName(kTagFieldsInRequestOrder[i]);
    }
    // Code that asks for the default policies and code that asks for the recommended preset must
    // get the same decisions.
    EXPECT_EQ(toPolicySet(SafetyPreset::recommended), TagFieldPolicySet::djDefaults());
}

TEST(SafetyPreset, RawValuesNamesAndDescriptions) {
    EXPECT_EQ(kAllSafetyPresets.size(), 3u);
    for (SafetyPreset p : kAllSafetyPresets)
        EXPECT_EQ(safetyPresetFromString(toString(p)), p);
    // Matching is exact, case included, so a capitalised display name is not accepted in place of
    // the raw value.
    EXPECT_FALSE(safetyPresetFromString("Recommended"));
    EXPECT_EQ(displayName(SafetyPreset::conservative), "Conservative");
    EXPECT_EQ(description(SafetyPreset::aggressive),
              "Overwrite every field, including title / artist / album.");
}

TEST(FieldsToWrite, ConservativeKeepsEveryValueTheFileHoldsAnalysisIncluded) {
    ReadTags file;
    file.bpm = 120;
    file.title = "Old";
    file.customFields = {{"LUFS_INTEGRATED", "-7.00"}, {"camelot", "1A"}};
    file.camelotKey = "1A";
    // Makes the loudness text count as a value of the file. Without it the conservative list would
    // contain lufsIntegrated as well.
    file.takeAnalysisValuesFromCustomFields();
    const TagWriteRequest request{.title = "New",
                                  .bpm = 127.5,
                                  .camelotKey = "8A",
                                  .musicalKey = "A minor",
                                  .lufsIntegrated = -8.46,
                                  .qualityGrade = "B",
                                  .transcodeSuspected = false};
    const auto names = [](const std::vector<TagField>& fields) {
        std::vector<std::string> out;
        for (TagField f : fields)
            out.emplace_back(tagFieldName(f));
        return out;
    };
    // The file holds title, tempo, Camelot key and loudness, so of the seven proposed fields three
    // are left. A transcode flag of false is among them, because a proposed false is a value.
    EXPECT_EQ(names(fieldsToWrite(request, file, toPolicySet(SafetyPreset::conservative))),
              (std::vector<std::string>{"musicalKey", "qualityGrade", "transcodeSuspected"}));
    // Tempo, Camelot key and loudness join the list, while the title stays protected. The names
    // come in the order of the fields, with musicalKey before camelotKey, although the request
    // sets them the other way round.
    EXPECT_EQ(names(fieldsToWrite(request, file, toPolicySet(SafetyPreset::recommended))),
              (std::vector<std::string>{"bpm", "musicalKey", "camelotKey", "lufsIntegrated", "qualityGrade",
                                        "transcodeSuspected"}));
    // The title is the one field this preset adds, which makes all seven.
    EXPECT_EQ(names(fieldsToWrite(request, file, toPolicySet(SafetyPreset::aggressive))),
              (std::vector<std::string>{"title", "bpm", "musicalKey", "camelotKey", "lufsIntegrated",
                                        "qualityGrade", "transcodeSuspected"}));
}

} // namespace
