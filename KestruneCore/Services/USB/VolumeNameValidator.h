#pragma once

#include <string>
#include <string_view>

#include "KestruneCore/Models/USB/FormatHelperProtocol.h"

namespace KestruneCore {

// Turns a typed volume name into the label a format will write, or says why it cannot be
// used. The rules are as strict as mkfs.vfat and mkfs.exfat, so a name that passes here never
// fails the helper after the stick has been repartitioned. Pure; any thread.
class VolumeNameValidator {
public:
    struct Outcome {
        enum class Case { ok, invalid };
        Case kind = Case::ok;
        std::string text; // ok: the name to use; invalid: the reason

        static Outcome ok(std::string name) { return {Case::ok, std::move(name)}; }
        static Outcome invalid(std::string message) { return {Case::invalid, std::move(message)}; }
        bool isOK() const { return kind == Case::ok; }
        bool operator==(const Outcome&) const = default;
    };

    // Blanks and tabs around the name go; an empty name becomes the product name
    // ("VELMORA" for FAT32, "Velmora" for exFAT).
    Outcome normalise(std::string_view name, FilesystemArg filesystem) const;

private:
    Outcome normaliseFAT32(std::string_view trimmed) const;
    Outcome normaliseExFAT(std::string_view trimmed) const;
};

} // namespace KestruneCore
