/*
 * Keeps the user's picked folders as a JSON array on disk and as a list in memory. A change takes
 * the mutex, then the lock file, re-reads the array, edits the list and writes the whole array
 * back while both locks are held. Listing works from the copy in memory and reads the file only
 * when no load has succeeded yet. Resolving follows the path of a change but carries on when
 * locking or writing fails. The private helpers take no mutex themselves, so their callers must
 * hold it.
 */
#include "KestruneCore/Services/Folders/BookmarkStore.h"

#include "KestruneSupport/FileLock.h"

#include <cmath>

#include <algorithm>

#include <fmt/format.h>

#include "KestruneSupport/Base64.h"
#include "KestruneSupport/DataFolder.h"
#include "KestruneSupport/DebugLog.h"
#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/FileReplace.h"
#include "KestruneSupport/Json.h"
#include "KestruneSupport/PathText.h"

namespace KestruneCore {

namespace {

// Dates in the file are ISO 8601 with whole seconds and a zone designator; a fraction is refused.
std::optional<KestruneSupport::Date> parseWholeSecondDate(const std::string& text) {
    // The shortest accepted form, such as 2024-05-01T12:00:00Z, has 20 characters; the length test
    // also keeps index 10 in range.
    if (text.size() < 20 || text[10] != 'T' || text.find('.') != std::string::npos)
        return std::nullopt;
    return KestruneSupport::parseISO8601(text);
}

// Gives every decoding failure code 2, which resolve rethrows instead of treating it as a lock
// failure.
[[noreturn]] void undecodable(const std::string& why) {
    throw BookmarkStoreError(2, "The bookmark file could not be read: " + why);
}

// Rounds down, so 1000.9 becomes 1000, the value that formatting and parsing would give back.
KestruneSupport::Date wholeSecondsNow() {
    return KestruneSupport::Date{std::floor(KestruneSupport::Date::now().timeIntervalSince1970)};
}

// The stable sort leaves entries with equal times in the order they came in.
std::vector<BookmarkStore::Entry> sortedOldestFirst(std::vector<BookmarkStore::Entry> entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.addedAt < b.addedAt; });
    return entries;
}

} // namespace

BookmarkStore::BookmarkStore(std::filesystem::path storeURL,
                             std::shared_ptr<const FolderReferences> references)
    : storeURL_(std::move(storeURL)), references_(std::move(references)) {
    // The shared instance is a static object, so the pointer gets a deleter that does nothing;
    // deleting it would be undefined behaviour.
    if (!references_)
        references_ = std::shared_ptr<const FolderReferences>(&FolderReferences::system(), [](auto*) {});
}

std::filesystem::path BookmarkStore::defaultStoreURL(const std::string& bundleID) {
    return KestruneSupport::applicationSupportDirectory(bundleID) / "bookmarks.json";
}

std::string BookmarkStore::encode(std::vector<Entry> entries) {
    KestruneSupport::Json array = KestruneSupport::Json::array();
    for (const Entry& e : sortedOldestFirst(std::move(entries))) {
        KestruneSupport::Json o; // keys come out sorted
        o["addedAt"] = KestruneSupport::formatISO8601Seconds(e.addedAt);
        o["bookmarkData"] = KestruneSupport::base64Encode(e.bookmarkData);
        o["displayName"] = KestruneSupport::storedPathText(e.displayName); // a folder's name is bytes
        o["id"] = e.id.uuidString();
        o["kind"] = toString(e.kind);
        // The key is left out when the folder was never resolved; decode reads an absent key and a
        // null alike as no date.
        if (e.lastResolvedAt)
            o["lastResolvedAt"] = KestruneSupport::formatISO8601Seconds(*e.lastResolvedAt);
        array.push_back(std::move(o));
    }
    return array.dump(2);
}

std::vector<BookmarkStore::Entry> BookmarkStore::decode(const std::string& text) {
    // With exceptions turned off, malformed text comes back as a discarded value, which the next
    // test turns into the store's own error.
    KestruneSupport::Json array = KestruneSupport::Json::parse(text, nullptr, false);
    if (array.is_discarded() || !array.is_array())
        undecodable("it is not a JSON array");
    std::vector<Entry> entries;
    for (const KestruneSupport::Json& o : array) {
        // One bad entry rejects the whole file. Skipping it would let the next persist write the
        // array back without it and lose it for good.
        if (!o.is_object())
            undecodable("an entry is not an object");
        // A missing key and a value of another type fail alike, so no JSON type error escapes from
        // here.
        auto str = [&o](const char* key) -> std::string {
            auto it = o.find(key);
            if (it == o.end() || !it->is_string())
                undecodable(fmt::format("an entry lacks the text \"{}\"", key));
            return it->get<std::string>();
        };
        Entry e;
        auto id = KestruneSupport::UUID::parse(str("id"));
        if (!id)
            undecodable("an entry's id is not a UUID");
        e.id = *id;
        e.displayName = KestruneSupport::pathFromStoredText(str("displayName")).native();
        auto bytes = KestruneSupport::base64Decode(str("bookmarkData"));
        if (!bytes)
            undecodable("an entry's bookmark is not Base64");
        e.bookmarkData = std::move(*bytes);
        auto added = parseWholeSecondDate(str("addedAt"));
        if (!added)
            undecodable("an entry's addedAt is not an ISO 8601 date");
        e.addedAt = *added;
        // The date may be absent or null, but a value that is present and malformed still rejects
        // the file.
        if (auto it = o.find("lastResolvedAt"); it != o.end() && !it->is_null()) {
            auto resolved = it->is_string() ? parseWholeSecondDate(it->get<std::string>()) : std::nullopt;
            if (!resolved)
                undecodable("an entry's lastResolvedAt is not an ISO 8601 date");
            e.lastResolvedAt = *resolved;
        }
        auto kind = sourceKindFromString(str("kind"));
        if (!kind)
            undecodable("an entry's kind is unknown");
        e.kind = *kind;
        entries.push_back(std::move(e));
    }
    return entries;
}

// A file that cannot be read or decoded leaves the store unloaded: every operation fails, and
// the file is never replaced, until a later load succeeds.
void BookmarkStore::loadIfNeeded() {
    // Stays false after a failed load, so the next operation tries the file again.
    if (didLoad_)
        return;
    std::error_code ec;
    // Only a file known to be missing counts as an empty store. When the check itself fails, ec is
    // set and the read below is tried, so an unreachable file is not taken for an empty one and
    // overwritten.
    if (!std::filesystem::exists(storeURL_, ec) && !ec) {
        entries_.clear();
        didLoad_ = true;
        return;
    }
    std::string text;
    try {
        auto bytes = KestruneSupport::readFile(storeURL_);
        text.assign(bytes.begin(), bytes.end());
    } catch (const std::exception& e) {
        throw BookmarkStoreError(2, fmt::format("The bookmark file could not be read: {}", e.what()));
    }
    // Entries gather in a local list, so a decoding error leaves entries_ as it was.
    std::vector<Entry> loaded;
    for (Entry& e : decode(text)) {
        // Of two entries with one id the later wins, in the place of the first.
        auto same = std::find_if(loaded.begin(), loaded.end(), [&](const Entry& o) { return o.id == e.id; });
        if (same != loaded.end())
            *same = std::move(e);
        else
            loaded.push_back(std::move(e));
    }
    entries_ = std::move(loaded);
    didLoad_ = true;
}

// Writes the complete list, readable and writable by the owner only. The caller holds the file
// lock from before the reload until this returns, or another process's change could be lost.
void BookmarkStore::persist() {
    KestruneSupport::writeFileAtomically(storeURL_, encode(entries_), 0600);
}

// Another launch may have changed the file since it was read: a change starts from the file as it
// is now, under a lock that every writer of the file takes.
KestruneSupport::FileLock BookmarkStore::lockAndReload() {
    // The lock is a file of its own beside the store, so it does not depend on the file that
    // persist replaces.
    KestruneSupport::FileLock lock(storeURL_.string() + ".lock");
    // Forces a fresh read even when a copy is in memory. If that read throws, the local lock is
    // released on the way out.
    didLoad_ = false;
    loadIfNeeded();
    return lock;
}

BookmarkStore::Entry BookmarkStore::add(const std::filesystem::path& url,
                                        const std::optional<std::string>& displayName, SourceKind kind) {
    std::lock_guard lock(mutex_);
    const KestruneSupport::FileLock fileLock = lockAndReload();
    Entry e;
    // Comes before the list is touched: a folder that cannot be referenced throws here, and
    // neither memory nor file changes.
    e.bookmarkData = references_->create(url);
    e.id = KestruneSupport::UUID::random();
    if (displayName) {
        e.displayName = *displayName;
    } else {
        // A trailing slash leaves filename() empty: for /music/jazz/ the parent path is
        // /music/jazz, which gives "jazz". The root folder ends up with an empty name.
        auto name = url.filename();
        if (name.empty())
            name = url.parent_path().filename();
        e.displayName = name.string();
    }
    // The file keeps whole seconds; the entry handed back is what a reload gives.
    e.addedAt = wholeSecondsNow();
    e.kind = kind;
    entries_.push_back(e);
    persist();
    return e;
}

void BookmarkStore::remove(const KestruneSupport::UUID& id) {
    std::lock_guard lock(mutex_);
    const KestruneSupport::FileLock fileLock = lockAndReload();
    // An unknown id removes nothing and is no error; the file is still rewritten.
    std::erase_if(entries_, [&](const Entry& e) { return e.id == id; });
    persist();
}

// Takes no file lock, so a change made by another process shows up only after an add, remove or
// resolve here has reloaded the file.
std::vector<BookmarkStore::Entry> BookmarkStore::list(std::optional<SourceKind> kind) {
    std::lock_guard lock(mutex_);
    loadIfNeeded();
    std::vector<Entry> result;
    for (const Entry& e : entries_)
        if (!kind || e.kind == *kind)
            result.push_back(e);
    return sortedOldestFirst(std::move(result));
}

BookmarkStore::ResolvedURL BookmarkStore::resolve(const KestruneSupport::UUID& id) {
    std::lock_guard lock(mutex_);
    // Resolving writes only bookkeeping (when the folder was last found, a renewed reference). A data
    // folder that cannot be written (disk full, read-only) must not hide the user's folders, so the
    // lock and the write are best effort here and their failure is logged.
    std::optional<KestruneSupport::FileLock> fileLock;
    try {
        fileLock.emplace(lockAndReload());
    } catch (const BookmarkStoreError&) {
        // The file itself could not be loaded, so going on without the lock would not help.
        throw;
    } catch (const std::exception& e) {
        KestruneSupport::DebugLog::shared().log(
            "Bookmarks", "The bookmark file cannot be locked; resolving without it", {{"error", e.what()}});
        // A failed lock leaves lockAndReload before its reload, so the reload is repeated here to
        // work from the current file.
        didLoad_ = false;
        loadIfNeeded();
    }
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
    if (it == entries_.end())
        throw BookmarkStoreError(1, "Unknown bookmark id " + id.uuidString());
    // Works on a copy, so an exception while resolving or renewing leaves the stored entry
    // unchanged.
    Entry updated = *it;
    auto resolved = references_->resolve(updated.bookmarkData);
    // Renews the bytes from the path just found, so that the next resolve can match device and
    // inode directly.
    if (resolved.isStale)
        updated.bookmarkData = references_->create(resolved.path);
    updated.lastResolvedAt = wholeSecondsNow();
    *it = std::move(updated);
    // Without the lock nothing is written, since another process might be changing the file; the
    // update then lives in memory until the next reload.
    if (fileLock) {
        try {
            persist();
        } catch (const std::exception& e) {
            KestruneSupport::DebugLog::shared().log("Bookmarks",
                                                    "The bookmark file could not be updated after resolving",
                                                    {{"id", id.uuidString()}, {"error", e.what()}});
        }
    }
    // Reports the staleness found before the renewal, so the caller learns that the folder had
    // moved or been replaced.
    return {id, resolved.path, resolved.isStale};
}

} // namespace KestruneCore
