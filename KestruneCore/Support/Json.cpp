/*
 * Turns lists of strings into compact JSON text and back, reporting bad input by return value.
 */
#include "KestruneCore/Support/Json.h"

namespace KestruneCore {

std::string compactJSONArray(const std::vector<std::string>& items) {
    // The replace handler turns invalid UTF-8 into U+FFFD; the default strict one would throw.
    return Json(items).dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool parseJSONStringArray(const std::string& text, std::vector<std::string>& out) {
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_array())
        return false;
    // Filled apart from out, which keeps its old contents on failure.
    std::vector<std::string> result;
    for (const auto& e : j) {
        if (!e.is_string())
            return false;
        result.push_back(e.get<std::string>());
    }
    out = std::move(result);
    return true;
}

} // namespace KestruneCore
