#include "KestruneCore/Services/USB/VolumeNameValidator.h"

#include <fmt/format.h>

#include "KestruneSupport/Unicode.h"

namespace KestruneCore {

namespace {

constexpr std::string_view kFAT32Forbidden = "*?/\\|,;:+=<>[].\"";
constexpr std::string_view kExFATForbidden = "*?/\\|:;<>\"";
// exFAT stores the label as at most 11 UTF-16 code units.
constexpr std::size_t kExFATMaxCodeUnits = 11;
constexpr std::size_t kFAT32MaxCharacters = 11;

bool isCRLF(std::string_view character) {
    return character == "\r\n";
}

// One scalar below 128, or the CR LF pair (a single user-perceived character).
bool isASCII(std::string_view character) {
    return isCRLF(character) || (character.size() == 1 && static_cast<unsigned char>(character[0]) < 0x80);
}

bool isIn(std::string_view set, std::string_view character) {
    return character.size() == 1 && set.find(character[0]) != std::string_view::npos;
}

// U+0000 to U+001F, or the CR LF pair. DEL and every non-ASCII character pass.
bool isControl(std::string_view character) {
    return isCRLF(character) || (character.size() == 1 && static_cast<unsigned char>(character[0]) < 0x20);
}

} // namespace

VolumeNameValidator::Outcome VolumeNameValidator::normalise(std::string_view name,
                                                            FilesystemArg filesystem) const {
    const std::string trimmed = KestruneSupport::trimmedSpacesAndTabs(name);
    if (trimmed.empty())
        return Outcome::ok(filesystem == FilesystemArg::exfat ? "Velmora" : "VELMORA");
    return filesystem == FilesystemArg::exfat ? normaliseExFAT(trimmed) : normaliseFAT32(trimmed);
}

VolumeNameValidator::Outcome VolumeNameValidator::normaliseFAT32(std::string_view trimmed) const {
    const std::string upper = KestruneSupport::uppercased(trimmed);
    const auto characters = KestruneSupport::graphemeClusters(upper);
    if (characters.size() > kFAT32MaxCharacters)
        return Outcome::invalid(
            fmt::format("FAT32 volume name must be 11 characters or fewer (got {}).", characters.size()));
    for (const auto& c : characters) {
        if (!isASCII(c))
            return Outcome::invalid("FAT32 volume name must be ASCII (rejected non-ASCII character).");
        if (isIn(kFAT32Forbidden, c))
            return Outcome::invalid("Character not allowed in FAT32 volume name: '" + c + "'");
        // mkfs.vfat refuses them too; refusing here keeps a stick from being left blank.
        if (isControl(c))
            return Outcome::invalid("Control characters not allowed in volume name.");
    }
    // mkfs.vfat writes it, but every reader takes it for "no label" and shows none.
    if (upper == "NO NAME")
        return Outcome::invalid("FAT32 volume name cannot be NO NAME: it marks a volume without a name.");
    return Outcome::ok(upper);
}

VolumeNameValidator::Outcome VolumeNameValidator::normaliseExFAT(std::string_view trimmed) const {
    const std::size_t units = KestruneSupport::utf16Length(trimmed);
    if (units > kExFATMaxCodeUnits)
        return Outcome::invalid(
            fmt::format("exFAT volume name must be 11 characters or fewer (got {}).", units));
    for (const auto& c : KestruneSupport::graphemeClusters(trimmed)) {
        if (isIn(kExFATForbidden, c))
            return Outcome::invalid("Character not allowed in exFAT volume name: '" + c + "'");
        if (isControl(c))
            return Outcome::invalid("Control characters not allowed in volume name.");
    }
    return Outcome::ok(std::string(trimmed));
}

} // namespace KestruneCore
