#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "KestruneCore/Models/USB/HiddenDriveIdentity.h"
#include "KestruneCore/Services/USB/Observable.h"

namespace KestruneCore {

// The drives the user has hidden, by identity (vendor, model, capacity), kept in
// "excluded-drives.json" in the application's data folder. Confined to the thread that uses
// it (the GUI thread); every change is written at once, atomically.
class HiddenDrivesStore {
public:
    using HiddenSet = std::unordered_set<HiddenDriveIdentity>;
    // Where a failed save is reported; the system log unless a caller (a test) says otherwise.
    using FailureSink = std::function<void(std::string_view line)>;

    // The process-wide store on the default file, created on first use.
    static HiddenDrivesStore& shared();

    // Reads the file once. A missing or unreadable file, or one that is not a JSON array, starts
    // the store empty and leaves the file alone; an entry that is not an identity is skipped and
    // the others are kept.
    explicit HiddenDrivesStore(std::optional<std::filesystem::path> url = std::nullopt,
                               FailureSink failureSink = {});

    // "excluded-drives.json" in the data folder ($XDG_DATA_HOME/<app id>/); a private
    // temporary folder when that cannot be created.
    static std::filesystem::path defaultURL();

    const HiddenSet& hidden() const { return hidden_.value(); }
    [[nodiscard]] Observable<HiddenSet>::Subscription subscribe(Observable<HiddenSet>::Observer observer) {
        return hidden_.subscribe(std::move(observer));
    }
    const std::filesystem::path& storeURL() const { return storeURL_; }

    // No save when nothing changes.
    void hide(const HiddenDriveIdentity& identity);
    void restore(const HiddenDriveIdentity& identity);
    bool isHidden(const HiddenDriveIdentity& identity) const { return hidden().contains(identity); }
    // Always tells the observers and always saves.
    void clearAll();

private:
    void load();
    void save();

    std::filesystem::path storeURL_;
    FailureSink failureSink_;
    Observable<HiddenSet> hidden_;
};

} // namespace KestruneCore
