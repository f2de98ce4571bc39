#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Services/Tagging/Bulk/BulkTagWriteCoordinator.h"
#include "KestruneCore/Services/Tagging/TagDiff.h"
#include "KestruneCore/Services/Tagging/TagFieldPolicy.h"

namespace KestruneCore {

// The model behind the bulk tag review: one item per track with its diff and request, a safety
// preset, three filters and the user's ticks; it hands out the (file, request) pairs to write.
// Used from one thread (the window's); observers hear of every change.
class TagsBulkReview {
public:
    struct Item {
        KestruneSupport::UUID id;
        std::filesystem::path fileURL;
        std::string displayName;
        std::optional<std::string> qualityGrade;
        TagDiff diff;
        TagWriteRequest request;
        bool included;

        // The item of a track whose file holds `existing`: the request from the track's analysis,
        // its diff under the preset, ticked.
        static Item forTrack(const Track& track, std::string displayName, const ReadTags& existing,
                             SafetyPreset preset);
        bool operator==(const Item&) const = default;
    };

    enum class Property { items, safetyPreset, filterChangesOnly, filterFillOnly, filterGradeAB };
    using Observer = std::function<void(Property)>;

    // The preset is not applied to the items' diffs here.
    TagsBulkReview(std::vector<Item> items, SafetyPreset safetyPreset);

    const std::vector<Item>& items() const { return items_; }
    SafetyPreset safetyPreset() const { return safetyPreset_; }
    bool filterChangesOnly() const { return filterChangesOnly_; }
    bool filterFillOnly() const { return filterFillOnly_; }
    bool filterGradeAB() const { return filterGradeAB_; }

    void setFilterChangesOnly(bool on);
    void setFilterFillOnly(bool on);
    void setFilterGradeAB(bool on);
    // Re-derives every item's diff under the preset's policies.
    void setSafetyPreset(SafetyPreset preset);
    void setIncluded(const KestruneSupport::UUID& itemID, bool included);
    // Over all items, visible or not.
    void selectAll();
    void deselectAll();

    // The items the filters let through, in item order.
    std::vector<const Item*> visibleItems() const;
    // Visible, ticked items that write something: what a write would go through.
    int selectedVisibleCount() const;
    // Their (file, request) pairs in item order, each request unchanged: the writer applies the
    // policies again to what it reads at write time.
    std::vector<BulkTagWriteItem> requestsForSelected() const;

    int addObserver(Observer observer);
    void removeObserver(int token);

private:
    void notify(Property property);
    std::vector<const Item*> selectedVisible() const;

    std::vector<Item> items_;
    SafetyPreset safetyPreset_;
    bool filterChangesOnly_ = false;
    bool filterFillOnly_ = false;
    bool filterGradeAB_ = false;
    std::map<int, Observer> observers_;
    int nextToken_ = 1;
};

} // namespace KestruneCore
