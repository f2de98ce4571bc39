/*
 * Runs a list of rules over the information about an audio file and gathers what they find.
 * validate() calls the rules in list order and joins their issues into one result, without
 * stopping at an error. Errors alone decide whether that result is valid.
 */
#include "DurudEzovoz/Validator/AudioValidator.h"

#include "DurudEzovoz/Validator/ValidationRules.h"

namespace DurudEzovoz {

// A missing title reads "[WARNING] Audio file has no title. (metadata.title)"; without a context
// the parentheses are left out.
std::string ValidationIssue::description() const {
    std::string s = severity == ValidationSeverity::error ? "[ERROR] " : "[WARNING] ";
    s += message;
    if (context)
        s += " (" + *context + ")";
    return s;
}

std::vector<ValidationIssue> ValidationResult::errors() const {
    std::vector<ValidationIssue> out;
    for (const auto& i : issues)
        if (i.severity == ValidationSeverity::error)
            out.push_back(i);
    return out;
}

std::vector<ValidationIssue> ValidationResult::warnings() const {
    std::vector<ValidationIssue> out;
    for (const auto& i : issues)
        if (i.severity == ValidationSeverity::warning)
            out.push_back(i);
    return out;
}

// Warnings do not count, so a result with warnings only, or with no issues, is valid.
bool ValidationResult::isValid() const {
    for (const auto& i : issues)
        if (i.severity == ValidationSeverity::error)
            return false;
    return true;
}

const ValidationResult ValidationResult::valid{};

AudioValidator::AudioValidator() : rules_(defaultRules()) {}

// The order here is the order of the issues in a default result. Each call creates new rule
// objects.
std::vector<std::shared_ptr<const ValidationRule>> AudioValidator::defaultRules() {
    return {std::make_shared<ChapterOrderRule>(),       std::make_shared<ChapterOverlapRule>(),
            std::make_shared<ChapterTitleRule>(),       std::make_shared<ChapterBoundsRule>(),
            std::make_shared<ChapterNonNegativeRule>(), std::make_shared<MetadataTitleRule>(),
            std::make_shared<ArtworkFormatRule>(),      std::make_shared<MetadataYearRule>(),
            std::make_shared<LanguageCodeRule>(),       std::make_shared<RatingRangeRule>()};
}

ValidationResult AudioValidator::validate(const AudioFileInfo& info) const {
    ValidationResult result;
    for (const auto& rule : rules_) {
        auto found = rule->validate(info);
        result.issues.insert(result.issues.end(), found.begin(), found.end());
    }
    return result;
}

} // namespace DurudEzovoz
