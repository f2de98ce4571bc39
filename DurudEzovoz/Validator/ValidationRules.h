/*
 * Declares a family of stateless audio checks that share one interface and differ only in class
 * name, display name and the body of validate().
 */
#pragma once

#include "DurudEzovoz/Validator/AudioValidator.h"

namespace DurudEzovoz {

// Only name() is defined inline; validate() is just declared, so each type listed needs its own
// out-of-line definition. The expansion already ends in a semicolon, so uses take none.
#define DUREZ_RULE(Type, Name)                                                                               \
    class Type : public ValidationRule {                                                                     \
    public:                                                                                                  \
        std::string name() const override { return Name; }                                                   \
        std::vector<ValidationIssue> validate(const AudioFileInfo& info) const override;                     \
    };

// A further rule must stand above the #undef, which keeps the macro from leaking into including
// files.
DUREZ_RULE(ChapterOrderRule, "Chapter Order")
DUREZ_RULE(ChapterOverlapRule, "Chapter Overlap")
DUREZ_RULE(ChapterTitleRule, "Chapter Title")
DUREZ_RULE(ChapterBoundsRule, "Chapter Bounds")
DUREZ_RULE(ChapterNonNegativeRule, "Chapter Non-Negative")
DUREZ_RULE(MetadataTitleRule, "Metadata Title")
DUREZ_RULE(ArtworkFormatRule, "Artwork Format")
DUREZ_RULE(MetadataYearRule, "Metadata Year")
DUREZ_RULE(LanguageCodeRule, "Language Code")
DUREZ_RULE(RatingRangeRule, "Rating Range")

#undef DUREZ_RULE

} // namespace DurudEzovoz
