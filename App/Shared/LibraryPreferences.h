#pragma once

#include <functional>
#include <set>
#include <string>

#include <QObject>

#include "KestruneCore/Services/Analysis/Grader.h"
#include "KestruneCore/Services/Devices/DeviceProfileCatalog.h"
#include "KestruneSupport/DebugLog.h"
#include "KestruneSupport/KeyValueStore.h"

// The user's choices every tab grades and checks by: the players the tracks are checked against
// (over the device catalogue), the grading floors and the duplicate finder's threshold. Stored in
// the settings, so that the grades shown after a restart are the ones the user chose. Lives on the
// GUI thread.
class LibraryPreferences : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kSelectedDeviceProfileIDsKey = "velmora.selectedDeviceProfileIDs";
    static constexpr const char* kDefaultDeviceProfileID = "preset.universal-dj";
    static constexpr const char* kLossyFloorKbpsKey = "velmora.grading.lossyFloorKbps";
    static constexpr const char* kLosslessMinSampleRateKey = "velmora.grading.losslessMinSampleRate";
    static constexpr const char* kLosslessMinBitDepthKey = "velmora.grading.losslessMinBitDepth";
    static constexpr const char* kFingerprintEnabledKey = "velmora.grading.fingerprintEnabled";
    static constexpr const char* kDuplicateMatchThresholdKey = "velmora.duplicateMatchThreshold";

    // `settings` may be null (nothing is stored); `loadCatalog` null loads the bundled catalogue.
    LibraryPreferences(KestruneSupport::KeyValueStore* settings,
                       std::function<KestruneCore::DeviceProfileCatalog()> loadCatalog,
                       KestruneSupport::DebugLog& log, QObject* parent = nullptr);

    const KestruneCore::GradingSettings& gradingSettings() const { return gradingSettings_; }
    void setGradingSettings(const KestruneCore::GradingSettings& settings);
    double duplicateMatchThreshold() const { return duplicateMatchThreshold_; }
    void setDuplicateMatchThreshold(double value);

    const KestruneCore::DeviceProfileCatalog& deviceCatalog() const { return deviceCatalog_; }
    // Why the catalogue could not be loaded; empty when it loaded.
    const std::string& deviceCatalogError() const { return deviceCatalogError_; }
    const std::set<std::string>& selectedDeviceProfileIDs() const { return selectedDeviceProfileIDs_; }
    void setSelectedDeviceProfileIDs(std::set<std::string> ids);
    // The selected players' profiles, for the compatibility checks.
    std::vector<KestruneCore::DeviceProfile> selectedProfiles() const;

signals:
    void gradingSettingsChanged();
    void duplicateMatchThresholdChanged();
    void selectedDeviceProfileIDsChanged();

private:
    void restoreStored();

    KestruneSupport::KeyValueStore* settings_;
    KestruneCore::GradingSettings gradingSettings_;
    double duplicateMatchThreshold_ = 0.85;
    KestruneCore::DeviceProfileCatalog deviceCatalog_;
    std::string deviceCatalogError_;
    std::set<std::string> selectedDeviceProfileIDs_;
};
