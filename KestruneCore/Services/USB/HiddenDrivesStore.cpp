/*
 * Keeps a set of drive identities in memory and mirrors it in a JSON file. The constructor settles
 * the path and the failure sink and then loads the file once; from then on the set in memory
 * leads. A change copies the set, edits the copy, puts it into the observable and then rewrites
 * the whole file. A failed save goes to the sink and does not undo the change in memory.
 */
#include "KestruneCore/Services/USB/HiddenDrivesStore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "KestruneSupport/DataFolder.h"
#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/FileReplace.h"
#include "KestruneSupport/Json.h"
#include "KestruneSupport/SystemLog.h"

namespace fs = std::filesystem;

namespace KestruneCore {

namespace {

constexpr const char* kFileName = "excluded-drives.json";

// One key per line with a blank on each side of the colon, two-blank indents.
std::string render(const std::vector<HiddenDriveIdentity>& identities) {
    if (identities.empty())
        return "[]\n";
    std::string out = "[\n";
    for (std::size_t i = 0; i < identities.size(); ++i) {
        const auto& id = identities[i];
        out += "  {\n";
        // dump adds the quotes and escapes the text, so a quote or backslash in a model name
        // cannot break this hand-built layout.
        out += "    \"model\" : " + KestruneSupport::Json(id.model).dump() + ",\n";
        out += "    \"totalCapacityBytes\" : " + std::to_string(id.totalCapacityBytes) + ",\n";
        out += "    \"vendor\" : " + KestruneSupport::Json(id.vendor).dump() + "\n";
        // JSON allows no comma after the last element: of three identities, the first two end in
        // one.
        out += i + 1 < identities.size() ? "  },\n" : "  }\n";
    }
    return out + "]\n";
}

} // namespace

HiddenDrivesStore& HiddenDrivesStore::shared() {
    static HiddenDrivesStore store;
    return store;
}

HiddenDrivesStore::HiddenDrivesStore(std::optional<fs::path> url, FailureSink failureSink)
    : storeURL_(url ? *url : defaultURL()), failureSink_(std::move(failureSink)) {
    // save calls the sink without testing it, and an empty std::function throws when called, so a
    // default takes its place.
    if (!failureSink_)
        failureSink_ = [](std::string_view line) {
            KestruneSupport::systemLog("USB", KestruneSupport::SystemLogLevel::error, line);
        };
    load();
}

fs::path HiddenDrivesStore::defaultURL() {
    try {
        return KestruneSupport::applicationSupportDirectory() / kFileName;
    } catch (const std::exception&) {
        // Never a fixed name in the shared temporary folder.
        return KestruneSupport::privateTemporaryDirectory() / kFileName;
    }
}

void HiddenDrivesStore::load() {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = KestruneSupport::readFile(storeURL_);
    } catch (const KestruneSupport::FileOpError&) {
        return; // no file yet, or unreadable: start empty and leave it alone
    }
    // The final false turns parse exceptions off; malformed text comes back as a discarded value,
    // tested next.
    const KestruneSupport::Json j = KestruneSupport::Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (j.is_discarded() || !j.is_array())
        return;
    // Built aside and handed over in one step after the loop; entries that are equal collapse into
    // one.
    HiddenSet set;
    for (const auto& entry : j) {
        try {
            set.insert(entry.get<HiddenDriveIdentity>());
        } catch (const std::exception&) {
            // One damaged entry must not unhide every other drive.
        }
    }
    hidden_.set(std::move(set));
}

void HiddenDrivesStore::hide(const HiddenDriveIdentity& identity) {
    if (isHidden(identity))
        return;
    // hidden() gives a const reference to the current set, so the edit is made on a copy.
    HiddenSet next = hidden();
    next.insert(identity);
    hidden_.set(std::move(next));
    save();
}

void HiddenDrivesStore::restore(const HiddenDriveIdentity& identity) {
    if (!isHidden(identity))
        return;
    HiddenSet next = hidden();
    next.erase(identity);
    hidden_.set(std::move(next));
    save();
}

void HiddenDrivesStore::clearAll() {
    hidden_.set({});
    save();
}

void HiddenDrivesStore::save() {
    try {
        std::error_code ec;
        fs::create_directories(storeURL_.parent_path(), ec);
        // Only the error code is tested, because create_directories also returns false when the
        // folder already exists.
        if (ec)
            throw fs::filesystem_error("Cannot create folder", storeURL_.parent_path(), ec);
        // An unordered set has no fixed order. Sorting by display name keeps the file's order
        // steady; identities with equal names stay in the order the set gave them.
        std::vector<HiddenDriveIdentity> sorted(hidden().begin(), hidden().end());
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto& a, const auto& b) { return a.displayName() < b.displayName(); });
        // Mode 0600 lets only the owner read or write the file.
        KestruneSupport::writeFileAtomically(storeURL_, render(sorted), 0600);
    } catch (const std::exception& e) {
        failureSink_(std::string("[HiddenDrivesStore] save failed: ") + e.what());
    }
}

} // namespace KestruneCore
