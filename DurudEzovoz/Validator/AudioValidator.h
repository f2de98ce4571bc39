/*
 * Declares the pieces of a validation run: the rule interface, the issues that rules return, the
 * result that collects them and the validator that holds the rules. A rule reads the file
 * information through a const reference and reports only by its return value.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DurudEzovoz/Model/AudioFileInfo.h"

namespace DurudEzovoz {

enum class ValidationSeverity { warning, error };

struct ValidationIssue {
    ValidationSeverity severity = ValidationSeverity::error;
    std::string message;
    // Where the issue lies, such as "chapter[2]" or "metadata.title".
    std::optional<std::string> context;

    // "[ERROR] message (context)"
    std::string description() const;
    bool operator==(const ValidationIssue&) const = default;
};

struct ValidationResult {
    std::vector<ValidationIssue> issues;

    std::vector<ValidationIssue> errors() const;
    std::vector<ValidationIssue> warnings() const;
    bool isValid() const;
    static const ValidationResult valid;
    bool operator==(const ValidationResult&) const = default;
};

class ValidationRule {
public:
    virtual ~ValidationRule() = default;
    virtual std::string name() const = 0;
    virtual std::vector<ValidationIssue> validate(const AudioFileInfo& info) const = 0;
};

class AudioValidator {
public:
    AudioValidator(); // the default rules
    // The given rules replace the defaults, and an empty list finds no issues. No pointer may be
    // null, since validate() dereferences each one.
    explicit AudioValidator(std::vector<std::shared_ptr<const ValidationRule>> rules)
        : rules_(std::move(rules)) {}

    static std::vector<std::shared_ptr<const ValidationRule>> defaultRules();
    const std::vector<std::shared_ptr<const ValidationRule>>& rules() const { return rules_; }
    ValidationResult validate(const AudioFileInfo& info) const;

private:
    std::vector<std::shared_ptr<const ValidationRule>> rules_;
};

} // namespace DurudEzovoz
