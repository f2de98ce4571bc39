/*
 * Keeps the user's choices in memory in front of an optional key-value store. The constructor
 * loads the device catalogue and then puts stored values over the defaults. Afterwards each setter
 * updates its member, writes to the store if there is one and emits its signal last, so a directly
 * connected slot already reads the new value.
 */
#include "App/Shared/LibraryPreferences.h"

#include <cmath>

using namespace KestruneCore;

LibraryPreferences::LibraryPreferences(KestruneSupport::KeyValueStore* settings,
                                       std::function<DeviceProfileCatalog()> loadCatalog,
                                       KestruneSupport::DebugLog& log, QObject* parent)
    : QObject(parent), settings_(settings) {
    // A catalogue that cannot be loaded is logged and shown in Settings; it is never
    // replaced silently by an empty one.
    try {
        deviceCatalog_ = loadCatalog ? loadCatalog() : DeviceProfileCatalog::loadBundled();
    } catch (const std::exception& e) {
        // The catalogue stays default-constructed and construction goes on, so the stored
        // selection is still restored below and a failed load does not erase it.
        deviceCatalogError_ = e.what();
        log.log("library", "device catalogue failed to load", {{"error", e.what()}});
    }
    // An empty list returned by the store counts as a choice and is kept; the default player is
    // used only when no list is returned or there is no store.
    if (auto stored = settings_ ? settings_->stringList(kSelectedDeviceProfileIDsKey) : std::nullopt)
        selectedDeviceProfileIDs_ = std::set<std::string>(stored->begin(), stored->end());
    else
        selectedDeviceProfileIDs_ = {kDefaultDeviceProfileID};
    restoreStored();
}

// A stored value out of its range (edited by hand, or from a damaged file) leaves the default in
// place, so that no grade is computed from a nonsensical floor.
void LibraryPreferences::restoreStored() {
    if (!settings_)
        return;
    const auto positive = [this](const char* key, std::int64_t& target) {
        // The range is checked on the double because casting one that does not fit the integer is
        // undefined. 0, NaN and 2e7 leave the default, while 320.9 becomes 320.
        if (auto v = settings_->number(key); v && std::isfinite(*v) && *v >= 1 && *v <= 1e7)
            target = static_cast<std::int64_t>(*v);
    };
    positive(kLossyFloorKbpsKey, gradingSettings_.lossyFloorKbps);
    positive(kLosslessMinSampleRateKey, gradingSettings_.losslessMinSampleRate);
    positive(kLosslessMinBitDepthKey, gradingSettings_.losslessMinBitDepth);
    if (auto v = settings_->boolean(kFingerprintEnabledKey))
        gradingSettings_.fingerprintEnabled = *v;
    // NaN fails both comparisons, so it needs no check of its own; 0 and 1 are accepted.
    if (auto v = settings_->number(kDuplicateMatchThresholdKey); v && *v >= 0 && *v <= 1)
        duplicateMatchThreshold_ = *v;
}

// The ranges applied by restoreStored() are not checked here, so callers must keep to them: a
// floor of 0 would take effect now but be ignored when read back.
void LibraryPreferences::setGradingSettings(const GradingSettings& settings) {
    gradingSettings_ = settings;
    if (settings_) {
        settings_->setNumber(kLossyFloorKbpsKey, static_cast<double>(settings.lossyFloorKbps));
        settings_->setNumber(kLosslessMinSampleRateKey, static_cast<double>(settings.losslessMinSampleRate));
        settings_->setNumber(kLosslessMinBitDepthKey, static_cast<double>(settings.losslessMinBitDepth));
        settings_->setBool(kFingerprintEnabledKey, settings.fingerprintEnabled);
    }
    emit gradingSettingsChanged();
}

void LibraryPreferences::setDuplicateMatchThreshold(double value) {
    duplicateMatchThreshold_ = value;
    if (settings_)
        settings_->setNumber(kDuplicateMatchThresholdKey, value);
    emit duplicateMatchThresholdChanged();
}

void LibraryPreferences::setSelectedDeviceProfileIDs(std::set<std::string> ids) {
    selectedDeviceProfileIDs_ = std::move(ids);
    if (settings_)
        settings_->setStringList(
            kSelectedDeviceProfileIDsKey,
            std::vector<std::string>(selectedDeviceProfileIDs_.begin(), selectedDeviceProfileIDs_.end()));
    emit selectedDeviceProfileIDsChanged();
}

// Resolved against the catalogue on each call, with the ids passed in sorted order and not in the
// order of selection.
std::vector<DeviceProfile> LibraryPreferences::selectedProfiles() const {
    return deviceCatalog_.profiles(
        std::vector<std::string>(selectedDeviceProfileIDs_.begin(), selectedDeviceProfileIDs_.end()));
}
