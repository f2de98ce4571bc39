/*
 * Keeps the state of a bulk tag review: the items with their ticks, three filters and the safety
 * preset. A change is stored first and announced to the observers after, so that they read the new
 * state. What would be written comes from a chain that starts at the items, passes the filters,
 * then the ticks, and ends in pairs of file and request; nothing of that chain is cached, so it
 * follows the latest state.
 */
#include "KestruneCore/Services/Tagging/Bulk/TagsBulkReviewViewModel.h"

namespace KestruneCore {

TagsBulkReviewViewModel::Item TagsBulkReviewViewModel::Item::forTrack(const Track& track,
                                                                      std::string displayName,
                                                                      const ReadTags& existing,
                                                                      SafetyPreset preset) {
    TagWriteRequest request = TagWriteRequest::fromTrack(track);
    // The request is needed here and then moved into the item, so these two steps cannot change
    // places.
    TagDiff diff = TagDiffComputer::diff(track, existing, request, toPolicySet(preset));
    std::optional<std::string> grade;
    if (track.grade)
        grade = TagWriteRequest::gradeLetter(*track.grade);
    return Item{track.id,           track.url(), std::move(displayName), grade, std::move(diff),
                std::move(request), true};
}

TagsBulkReviewViewModel::TagsBulkReviewViewModel(std::vector<Item> items, SafetyPreset safetyPreset)
    : items_(std::move(items)), safetyPreset_(safetyPreset) {}

void TagsBulkReviewViewModel::notify(Property property) {
    // A copy, so that an observer may add or remove observers.
    auto observers = observers_;
    // The map is ordered by token, so observers are called in the order they were added.
    for (auto& [token, observer] : observers)
        observer(property);
}

int TagsBulkReviewViewModel::addObserver(Observer observer) {
    observers_[nextToken_] = std::move(observer);
    return nextToken_++;
}

void TagsBulkReviewViewModel::removeObserver(int token) {
    observers_.erase(token);
}

void TagsBulkReviewViewModel::setFilterChangesOnly(bool on) {
    filterChangesOnly_ = on;
    notify(Property::filterChangesOnly);
}

void TagsBulkReviewViewModel::setFilterFillOnly(bool on) {
    filterFillOnly_ = on;
    notify(Property::filterFillOnly);
}

void TagsBulkReviewViewModel::setFilterGradeAB(bool on) {
    filterGradeAB_ = on;
    notify(Property::filterGradeAB);
}

void TagsBulkReviewViewModel::setSafetyPreset(SafetyPreset preset) {
    safetyPreset_ = preset;
    notify(Property::safetyPreset);
    const TagFieldPolicySet policy = toPolicySet(preset);
    // The values in a diff stay and only the write flags are decided again, so going to another
    // preset and back gives the same flags as before. Ticks are not touched.
    for (auto& item : items_)
        item.diff = TagDiffComputer::reapplyPolicy(item.diff, policy);
    notify(Property::items);
}

void TagsBulkReviewViewModel::setIncluded(const UUID& itemID, bool included) {
    for (auto& item : items_)
        if (item.id == itemID)
            item.included = included;
    // Sent even when no item has the ID or the tick was already so.
    notify(Property::items);
}

void TagsBulkReviewViewModel::selectAll() {
    for (auto& item : items_)
        item.included = true;
    notify(Property::items);
}

void TagsBulkReviewViewModel::deselectAll() {
    for (auto& item : items_)
        item.included = false;
    notify(Property::items);
}

// The filters combine: an item must pass every one that is on. The pointers lead into items_, so
// they must not outlive this object.
std::vector<const TagsBulkReviewViewModel::Item*> TagsBulkReviewViewModel::visibleItems() const {
    std::vector<const Item*> out;
    for (const auto& item : items_) {
        if (filterChangesOnly_ && !item.diff.hasAnyWrite())
            continue;
        if (filterFillOnly_ && item.diff.hasOverwrite())
            continue;
        // An item without a grade differs from both letters and is hidden too.
        if (filterGradeAB_ && item.qualityGrade != "A" && item.qualityGrade != "B")
            continue;
        out.push_back(&item);
    }
    return out;
}

std::vector<const TagsBulkReviewViewModel::Item*> TagsBulkReviewViewModel::selectedVisible() const {
    std::vector<const Item*> out;
    for (const Item* item : visibleItems())
        if (item->included && item->diff.hasAnyWrite())
            out.push_back(item);
    return out;
}

int TagsBulkReviewViewModel::selectedVisibleCount() const {
    // Counts the same list that requestsForSelected walks, so the two agree as long as the state
    // does not change between them.
    return static_cast<int>(selectedVisible().size());
}

std::vector<BulkTagWriteItem> TagsBulkReviewViewModel::requestsForSelected() const {
    std::vector<BulkTagWriteItem> out;
    for (const Item* item : selectedVisible())
        out.emplace_back(item->fileURL, item->request);
    return out;
}

} // namespace KestruneCore
