/*
 * Gives the three drive enums their text and JSON forms, decides whether a drive suits Pioneer
 * players, and hashes a drive record. One name table per enum serves both directions, so the names
 * written are the names read back. The hash passes fields one by one through the hashInto
 * overloads, which carry the running value along.
 */
#include "KestruneCore/Models/USB/USBDrive.h"

#include "KestruneCore/Models/ModelCodingImpl.h"

namespace KestruneCore {

namespace {

// These names are also the JSON text, so renaming one makes JSON written under the old name fail
// to decode. The row count is part of the table's type and has to grow with a new case.
constexpr coding::EnumTable<Filesystem, 6> kFilesystemNames = {{
    {Filesystem::fat32, "fat32"},
    {Filesystem::exfat, "exfat"},
    {Filesystem::hfsPlus, "hfsPlus"},
    {Filesystem::apfs, "apfs"},
    {Filesystem::ntfs, "ntfs"},
    {Filesystem::unknown, "unknown"},
}};

constexpr coding::EnumTable<PartitionScheme, 5> kSchemeNames = {{
    {PartitionScheme::mbr, "mbr"},
    {PartitionScheme::gpt, "gpt"},
    {PartitionScheme::apm, "apm"},
    {PartitionScheme::none, "none"},
    {PartitionScheme::unknown, "unknown"},
}};

constexpr coding::EnumTable<USBLinkSpeed, 5> kSpeedNames = {{
    {USBLinkSpeed::usb2, "usb2"},
    {USBLinkSpeed::usb3, "usb3"},
    {USBLinkSpeed::usb3_10, "usb3_10"},
    {USBLinkSpeed::usb3_20, "usb3_20"},
    {USBLinkSpeed::unknown, "unknown"},
}};

// Multiplication binds tighter than xor, so the earlier fields are scaled first and the new one is
// then folded in; the order of calls therefore matters.
template <class T> void hashInto(std::size_t& h, const T& value) {
    h = h * 1099511628211ULL ^ std::hash<T>{}(value);
}

// Uses the path's own hash_value, so it does not need std::hash to support paths. It has to stay
// above the optional overload, whose nested call finds it by ordinary lookup at that point.
void hashInto(std::size_t& h, const std::filesystem::path& value) {
    h = h * 1099511628211ULL ^ std::filesystem::hash_value(value);
}

// Overload resolution prefers this to the general template for optionals. An absent value folds in
// just false, a present one true and then its content, so an absent text differs from an empty
// one.
template <class T> void hashInto(std::size_t& h, const std::optional<T>& value) {
    hashInto(h, value.has_value());
    if (value)
        hashInto(h, *value);
}

} // namespace

std::string toString(Filesystem value) {
    return coding::enumToString(kFilesystemNames, value);
}
std::string toString(PartitionScheme value) {
    return coding::enumToString(kSchemeNames, value);
}
std::string toString(USBLinkSpeed value) {
    return coding::enumToString(kSpeedNames, value);
}
std::optional<Filesystem> filesystemFromString(std::string_view raw) {
    return coding::enumFromString(kFilesystemNames, raw);
}
std::optional<PartitionScheme> partitionSchemeFromString(std::string_view raw) {
    return coding::enumFromString(kSchemeNames, raw);
}
std::optional<USBLinkSpeed> usbLinkSpeedFromString(std::string_view raw) {
    return coding::enumFromString(kSpeedNames, raw);
}

template <class J> void to_json(J& j, Filesystem value) {
    j = toString(value);
}
template <class J> void from_json(const J& j, Filesystem& value) {
    coding::enumFromJSON(j, value, kFilesystemNames, "Filesystem");
}
template <class J> void to_json(J& j, PartitionScheme value) {
    j = toString(value);
}
template <class J> void from_json(const J& j, PartitionScheme& value) {
    coding::enumFromJSON(j, value, kSchemeNames, "PartitionScheme");
}
template <class J> void to_json(J& j, USBLinkSpeed value) {
    j = toString(value);
}
template <class J> void from_json(const J& j, USBLinkSpeed& value) {
    coding::enumFromJSON(j, value, kSpeedNames, "USBLinkSpeed");
}

// Other translation units see only declarations of the JSON templates and link against these
// instantiations; a further enum with JSON support needs its own line.
KESTRUNE_INSTANTIATE_JSON(Filesystem)
KESTRUNE_INSTANTIATE_JSON(PartitionScheme)
KESTRUNE_INSTANTIATE_JSON(USBLinkSpeed)

bool USBDrive::isPioneerCompatible() const {
    // Comparing an empty optional with a value gives false, so a drive whose scheme or filesystem
    // is absent is not compatible.
    return partitionScheme == PartitionScheme::mbr &&
           (filesystem == Filesystem::fat32 || filesystem == Filesystem::exfat) && partitionCount == 1;
}

} // namespace KestruneCore

std::size_t std::hash<KestruneCore::USBDrive>::operator()(const KestruneCore::USBDrive& d) const noexcept {
    using KestruneCore::hashInto;
    // Each call below derives h from its previous value, so reordering the calls changes the
    // result. The value is for use within one run, since std::hash does not promise the same
    // result in another.
    std::size_t h = 14695981039346656037ULL;
    hashInto(h, d.id);
    hashInto(h, d.mountURL);
    hashInto(h, d.volumeName);
    hashInto(h, d.vendor);
    hashInto(h, d.model);
    hashInto(h, d.serial);
    hashInto(h, d.totalCapacityBytes);
    hashInto(h, d.freeCapacityBytes);
    hashInto(h, d.filesystem);
    hashInto(h, d.partitionScheme);
    hashInto(h, d.partitionCount);
    hashInto(h, d.usbLinkSpeed);
    hashInto(h, d.isInternal);
    hashInto(h, d.isWritable);
    hashInto(h, d.logicalSectorSize);
    return h;
}
