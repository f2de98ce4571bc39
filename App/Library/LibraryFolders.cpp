/*
 * Picks the folders of one kind out of the full list.
 */
#include "App/Library/LibraryFolders.h"

#include <algorithm>
#include <iterator>

namespace {
std::vector<SourceItem> ofKind(const std::vector<SourceItem>& sources, KestruneCore::SourceKind kind) {
    std::vector<SourceItem> out;
    // The result keeps the order of the full list. Its items are copies, so later changes to the
    // list do not show in them.
    std::copy_if(sources.begin(), sources.end(), std::back_inserter(out),
                 [kind](const SourceItem& s) { return s.kind == kind; });
    return out;
}
} // namespace

std::vector<SourceItem> LibraryFolders::librarySources() const {
    return ofKind(sources(), KestruneCore::SourceKind::source);
}

std::vector<SourceItem> LibraryFolders::duplicateFinderSources() const {
    return ofKind(sources(), KestruneCore::SourceKind::duplicateSource);
}
