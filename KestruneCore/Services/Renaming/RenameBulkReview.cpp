#include "KestruneCore/Services/Renaming/RenameBulkReview.h"

#include <unordered_set>

namespace KestruneCore {

namespace {

bool isListed(const RenamePlanStatus& status, bool showNoops, bool showConflicts) {
    using Kind = RenamePlanStatus::Kind;
    switch (status.kind) {
    case Kind::willRename:
        return true;
    case Kind::noop:
    case Kind::sanitizedToEmpty:
        return showNoops;
    case Kind::conflict:
    case Kind::batchCollision:
    case Kind::missingFile:
    case Kind::readOnlyParent:
        return showConflicts;
    }
    return false;
}

} // namespace

RenameBulkReview::RenameBulkReview(std::vector<RenamePlanner::Input> tracks, std::string initialTemplate)
    : templateString_(std::move(initialTemplate)), inputs_(std::move(tracks)) {
    replan();
}

void RenameBulkReview::setTemplateString(std::string text) {
    if (text == templateString_)
        return;
    templateString_ = std::move(text);
    if (observing_)
        replan(); // notifies
    else
        changed();
}

void RenameBulkReview::setShowNoops(bool show) {
    showNoops_ = show;
    changed();
}

void RenameBulkReview::setShowConflicts(bool show) {
    showConflicts_ = show;
    changed();
}

void RenameBulkReview::replan() {
    std::vector<Item> items;
    for (RenamePlan& plan : RenamePlanner::plan(inputs_, FilenameTemplate{templateString_})) {
        const bool selected = plan.willApply();
        items.push_back({std::move(plan), selected});
    }
    items_ = std::move(items);
    changed();
}

std::vector<RenamePlan> RenameBulkReview::selectedActionablePlans() const {
    std::vector<RenamePlan> out;
    for (const Item& item : items_)
        if (item.isSelected && item.plan.willApply())
            out.push_back(item.plan);
    return out;
}

std::vector<RenameBulkReview::Item> RenameBulkReview::visibleItems() const {
    std::vector<Item> out;
    for (const Item& item : items_)
        if (isListed(item.plan.status, showNoops_, showConflicts_))
            out.push_back(item);
    return out;
}

std::vector<std::size_t> RenameBulkReview::visibleIndices() const {
    std::vector<std::size_t> out;
    out.reserve(items_.size());
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (isListed(items_[i].plan.status, showNoops_, showConflicts_))
            out.push_back(i);
    return out;
}

std::size_t RenameBulkReview::selectedActionableCount() const {
    std::size_t n = 0;
    for (const Item& item : items_)
        n += item.isSelected && item.plan.willApply() ? 1 : 0;
    return n;
}

void RenameBulkReview::setSelected(bool selected, const KestruneSupport::UUID& id) {
    for (Item& item : items_) {
        if (item.id() == id) {
            item.isSelected = selected;
            changed();
            return;
        }
    }
}

void RenameBulkReview::selectAllVisible(bool selected) {
    std::unordered_set<KestruneSupport::UUID> ids;
    for (const Item& item : visibleItems())
        if (item.plan.willApply())
            ids.insert(item.id());
    for (Item& item : items_)
        if (ids.count(item.id()))
            item.isSelected = selected;
    changed();
}

int RenameBulkReview::addObserver(Observer observer) {
    observers_[nextToken_] = std::move(observer);
    return nextToken_++;
}

void RenameBulkReview::removeObserver(int token) {
    observers_.erase(token);
}

void RenameBulkReview::changed() {
    const auto observers = observers_; // an observer may remove itself
    for (const auto& [token, observer] : observers)
        observer();
}

} // namespace KestruneCore
