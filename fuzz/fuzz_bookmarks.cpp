// Folder-reference bytes and the bookmark file are read back from disk, where anything may have
// happened to them: neither parser may crash, and what parses must render back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "KestruneCore/Services/Folders/BookmarkStore.h"
#include "KestruneCore/Services/Folders/FolderReference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace KestruneCore;
    std::span<const std::uint8_t> bytes(data, size);
    if (auto bookmark = FolderBookmark::parse(bytes)) {
        auto rendered = bookmark->render();
        if (rendered.size() != size || !std::equal(rendered.begin(), rendered.end(), data))
            std::abort();
    }
    try {
        auto entries = BookmarkStore::decode(std::string(reinterpret_cast<const char*>(data), size));
        auto again = BookmarkStore::decode(BookmarkStore::encode(entries));
        if (again.size() != entries.size())
            std::abort();
    } catch (const BookmarkStoreError&) {
    }
    return 0;
}
