/*
 * Holds the rows of a bulk tag review and narrows them down to the writes to be made. An item is
 * built with its request and a diff under the preset; the setters then change ticks, filters or
 * preset and notify the observers afterwards. The lists are worked out anew from the items at each
 * call: the filters give the visible ones, the ticks and pending writes narrow those, and the
 * requests are taken from what is left.
 */
#include "KestruneCore/Services/Tagging/Bulk/TagsBulkReview.h"

namespace KestruneCore {

TagsBulkReview::Item TagsBulkReview::Item::forTrack(const Track& track, std::string displayName,
                                                    const ReadTags& existing, SafetyPreset preset) {
    TagWriteRequest request = TagWriteRequest::fromTrack(track);
    // The diff reads the request, so it must be computed before the request is moved into the item
    // below.
    TagDiff diff = TagDiffComputer::diff(track, existing, request, toPolicySet(preset));
    std::optional<std::string> grade;
    if (track.grade)
        grade = TagWriteRequest::gradeLetter(*track.grade);
    return Item{track.id,           track.url(), std::move(displayName), grade, std::move(diff),
                std::move(request), true};
}

TagsBulkReview::TagsBulkReview(std::vector<Item> items, SafetyPreset safetyPreset)
    : items_(std::move(items)), safetyPreset_(safetyPreset) {}

void TagsBulkReview::notify(Property property) {
    // A copy, so that an observer may add or remove observers.
    auto observers = observers_;
    // An observer removed during this round is still called in it; one added is first called in
    // the next.
    for (auto& [token, observer] : observers)
        observer(property);
}

int TagsBulkReview::addObserver(Observer observer) {
    // Tokens only grow, so the token of a removed observer is not handed out again.
    observers_[nextToken_] = std::move(observer);
    return nextToken_++;
}

void TagsBulkReview::removeObserver(int token) {
    observers_.erase(token);
}

void TagsBulkReview::setFilterChangesOnly(bool on) {
    filterChangesOnly_ = on;
    notify(Property::filterChangesOnly);
}

void TagsBulkReview::setFilterFillOnly(bool on) {
    filterFillOnly_ = on;
    notify(Property::filterFillOnly);
}

void TagsBulkReview::setFilterGradeAB(bool on) {
    filterGradeAB_ = on;
    notify(Property::filterGradeAB);
}

void TagsBulkReview::setSafetyPreset(SafetyPreset preset) {
    // Observers hear of the preset while the diffs still follow the old one; the new diffs are in
    // place only at the items notification.
    safetyPreset_ = preset;
    notify(Property::safetyPreset);
    const TagFieldPolicySet policy = toPolicySet(preset);
    for (auto& item : items_)
        item.diff = TagDiffComputer::reapplyPolicy(item.diff, policy);
    notify(Property::items);
}

void TagsBulkReview::setIncluded(const KestruneSupport::UUID& itemID, bool included) {
    for (auto& item : items_)
        if (item.id == itemID)
            item.included = included;
    notify(Property::items);
}

void TagsBulkReview::selectAll() {
    for (auto& item : items_)
        item.included = true;
    notify(Property::items);
}

void TagsBulkReview::deselectAll() {
    for (auto& item : items_)
        item.included = false;
    notify(Property::items);
}

std::vector<const TagsBulkReview::Item*> TagsBulkReview::visibleItems() const {
    std::vector<const Item*> out;
    for (const auto& item : items_) {
        if (filterChangesOnly_ && !item.diff.hasAnyWrite())
            continue;
        // One overwriting field hides the whole item, even when its other fields only fill gaps.
        if (filterFillOnly_ && item.diff.hasOverwrite())
            continue;
        if (filterGradeAB_ && item.qualityGrade != "A" && item.qualityGrade != "B")
            continue;
        out.push_back(&item);
    }
    return out;
}

std::vector<const TagsBulkReview::Item*> TagsBulkReview::selectedVisible() const {
    std::vector<const Item*> out;
    // Ticks on hidden items do not count: with five ticked items of which the filters hide two, at
    // most three are written.
    for (const Item* item : visibleItems())
        if (item->included && item->diff.hasAnyWrite())
            out.push_back(item);
    return out;
}

int TagsBulkReview::selectedVisibleCount() const {
    return static_cast<int>(selectedVisible().size());
}

std::vector<BulkTagWriteItem> TagsBulkReview::requestsForSelected() const {
    std::vector<BulkTagWriteItem> out;
    for (const Item* item : selectedVisible())
        out.emplace_back(item->fileURL, item->request);
    return out;
}

} // namespace KestruneCore
