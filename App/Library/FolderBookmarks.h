#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KestruneCore/Models/Source.h"
#include "KestruneSupport/Date.h"
#include "KestruneSupport/UUID.h"

// The remembered folder references the library model restores at start-up. The program
// backs it with the core's bookmark store; tests may use a store of their own.
class FolderBookmarks {
public:
    struct Entry {
        KestruneSupport::UUID id;
        std::string displayName;
        std::vector<std::uint8_t> bookmarkData;
        KestruneSupport::Date addedAt;
        KestruneCore::SourceKind kind = KestruneCore::SourceKind::source;
    };
    struct Resolved {
        KestruneSupport::UUID entryID;
        std::string path;
        bool wasStale = false;
    };

    virtual ~FolderBookmarks() = default;
    // All throw std::exception subclasses on failure.
    virtual Entry add(const std::string& path, KestruneCore::SourceKind kind) = 0;
    virtual void remove(const KestruneSupport::UUID& id) = 0;
    virtual std::vector<Entry> list(std::optional<KestruneCore::SourceKind> kind) = 0;
    virtual Resolved resolve(const KestruneSupport::UUID& id) = 0;
};

#include <filesystem>
#include <memory>

// The core's bookmark store over the given file.
std::shared_ptr<FolderBookmarks> makeBookmarkStoreFolders(const std::filesystem::path& file);
