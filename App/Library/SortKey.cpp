#include "App/Library/SortKey.h"

#include <memory>
#include <mutex>
#include <vector>

#include <unicode/ucol.h>
#include <unicode/ustring.h>

namespace {

struct CollatorDeleter {
    void operator()(UCollator* c) const { ucol_close(c); }
};

UCollator* collator() {
    static std::unique_ptr<UCollator, CollatorDeleter> instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        UCollator* c = ucol_open("", &status);
        if (U_FAILURE(status))
            return std::unique_ptr<UCollator, CollatorDeleter>();
        ucol_setAttribute(c, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
        ucol_setAttribute(c, UCOL_STRENGTH, UCOL_SECONDARY, &status); // case does not count
        return std::unique_ptr<UCollator, CollatorDeleter>(c);
    }();
    return instance.get();
}

std::mutex& collatorMutex() {
    static std::mutex m;
    return m;
}

} // namespace

std::string localizedStandardSortKey(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    std::vector<UChar> text(utf8.size() + 1);
    int32_t length = 0;
    u_strFromUTF8Lenient(text.data(), static_cast<int32_t>(text.size()), &length, utf8.data(),
                         static_cast<int32_t>(utf8.size()), &status);
    if (U_FAILURE(status))
        return std::string(utf8);
    std::lock_guard lock(collatorMutex());
    UCollator* c = collator();
    if (!c)
        return std::string(utf8);
    std::string key(64, '\0');
    int32_t needed = ucol_getSortKey(c, text.data(), length, reinterpret_cast<uint8_t*>(key.data()),
                                     static_cast<int32_t>(key.size()));
    if (needed > static_cast<int32_t>(key.size())) {
        key.resize(static_cast<std::size_t>(needed));
        needed = ucol_getSortKey(c, text.data(), length, reinterpret_cast<uint8_t*>(key.data()), needed);
    }
    // The key ends with a NUL that takes no part in comparisons.
    key.resize(needed > 0 ? static_cast<std::size_t>(needed - 1) : 0);
    return key;
}
