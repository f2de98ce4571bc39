#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "KestruneCore/Services/Renaming/RenamePlanner.h"

namespace KestruneCore {

// The state behind the bulk-rename review: a fixed batch, the template being typed, one plan per
// track with its check mark, and two list filters. Every template edit (once observation has
// started) re-plans the whole batch and re-selects exactly the plans that will rename. Observers
// registered with addObserver are called after every change, on the thread that made it; the
// window's adaptor turns them into signals.
class RenameBulkReview {
public:
    struct Item {
        RenamePlan plan;
        bool isSelected = false;

        const KestruneSupport::UUID& id() const { return plan.id; }
        bool operator==(const Item&) const = default;
    };
    using Observer = std::function<void()>;

    RenameBulkReview(std::vector<RenamePlanner::Input> tracks, std::string initialTemplate);

    const std::vector<Item>& items() const { return items_; }
    const std::string& templateString() const { return templateString_; }
    bool showNoops() const { return showNoops_; }
    bool showConflicts() const { return showConflicts_; }

    // Re-plans when observation has started and the text changed.
    void setTemplateString(std::string text);
    void setShowNoops(bool show);
    void setShowConflicts(bool show);

    void replan();
    // Selected items whose plan will rename, in list order.
    std::vector<RenamePlan> selectedActionablePlans() const;
    std::vector<Item> visibleItems() const;
    // The same as positions in items(), without copying them.
    std::vector<std::size_t> visibleIndices() const;
    // The number of plans selectedActionablePlans() would give.
    std::size_t selectedActionableCount() const;
    void setSelected(bool selected, const KestruneSupport::UUID& id);
    // Sets the mark of every visible item that will rename; the others keep theirs.
    void selectAllVisible(bool selected);
    // From now on every change of the template text re-plans (the current text does not).
    void startObservingTemplateChanges() { observing_ = true; }

    int addObserver(Observer observer);
    void removeObserver(int token);

private:
    void changed();

    std::vector<Item> items_;
    std::string templateString_;
    bool showNoops_ = false;
    bool showConflicts_ = true;
    std::vector<RenamePlanner::Input> inputs_;
    bool observing_ = false;
    std::map<int, Observer> observers_;
    int nextToken_ = 0;
};

} // namespace KestruneCore
