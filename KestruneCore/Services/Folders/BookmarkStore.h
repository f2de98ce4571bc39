#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "KestruneCore/Models/Source.h"
#include "KestruneCore/Services/Folders/FolderReference.h"
#include "KestruneSupport/Date.h"
#include "KestruneSupport/FileLock.h"
#include "KestruneSupport/UUID.h"

namespace KestruneCore {

// Errors of the bookmark store itself: code 1 is an unknown id; code 2 a store file that could
// not be loaded (it is then never overwritten).
class BookmarkStoreError : public std::runtime_error {
public:
    BookmarkStoreError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    static constexpr const char* domain = "BookmarkStore";
    int code() const { return code_; }

private:
    int code_;
};

// Remembers the folders the user picked, with a reference that finds each folder again, in
// "bookmarks.json" beside the library database. The store is the only writer of its file; its
// operations run one at a time.
class BookmarkStore {
public:
    struct Entry {
        KestruneSupport::UUID id;
        std::string displayName;
        std::vector<std::uint8_t> bookmarkData;
        KestruneSupport::Date addedAt;
        std::optional<KestruneSupport::Date> lastResolvedAt;
        SourceKind kind = SourceKind::source;

        bool operator==(const Entry&) const = default;
    };

    struct ResolvedURL {
        KestruneSupport::UUID entryID;
        std::filesystem::path url;
        bool wasStale = false;

        bool operator==(const ResolvedURL&) const = default;
    };

    explicit BookmarkStore(std::filesystem::path storeURL,
                           std::shared_ptr<const FolderReferences> references = nullptr);

    // "bookmarks.json" in the application's data folder; throws when the folder cannot be made.
    static std::filesystem::path defaultStoreURL(const std::string& bundleID);

    const std::filesystem::path& storeURL() const { return storeURL_; }

    Entry add(const std::filesystem::path& url, const std::optional<std::string>& displayName,
              SourceKind kind);
    void remove(const KestruneSupport::UUID& id);
    // Oldest first; only the given kind when one is given.
    std::vector<Entry> list(std::optional<SourceKind> kind = std::nullopt);
    ResolvedURL resolve(const KestruneSupport::UUID& id);

    // The file's text for these entries (pretty-printed, sorted keys, oldest first) and back.
    static std::string encode(std::vector<Entry> entries);
    // Throws BookmarkStoreError code 2 for text that is not a valid entry array.
    static std::vector<Entry> decode(const std::string& text);

private:
    void loadIfNeeded();
    KestruneSupport::FileLock lockAndReload();
    void persist();

    std::filesystem::path storeURL_;
    std::shared_ptr<const FolderReferences> references_;
    std::mutex mutex_;
    // In the order the folders were added (the file's order after a reload): listing sorts by
    // addedAt stably, so folders added within one second, whose stored times are then equal, keep
    // the order the user gave them. A handful of folders: a linear search is all it needs.
    std::vector<Entry> entries_;
    bool didLoad_ = false;
};

// Runs body between a start and a stop of access to the folder; stop runs exactly once, and only
// when start granted access, whether the body returns or throws. A refused start does not keep
// the body from running.
template <typename Body>
auto withSecurityScopedAccess(const std::filesystem::path& url, Body&& body,
                              const FolderReferences& references = FolderReferences::system())
    -> decltype(body()) {
    struct Stop {
        const FolderReferences& refs;
        const std::filesystem::path& url;
        bool granted;
        ~Stop() {
            if (granted)
                refs.stopAccess(url);
        }
    } stop{references, url, references.startAccess(url)};
    return body();
}

} // namespace KestruneCore
