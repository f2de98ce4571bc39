#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace DurudEzovoz {

// A link stored in a tag (artist page, chapter link). Holds the absolute text as given; parse()
// accepts an RFC 3986 URI reference (scheme-relative and relative forms included) and refuses
// empty text, blanks, control characters and malformed percent escapes. Non-ASCII characters are
// percent-encoded so that the text always fits the Latin-1 URL frames of ID3.
class URL {
public:
    static std::optional<URL> parse(std::string_view text);

    const std::string& absoluteString() const { return text_; }

    bool operator==(const URL&) const = default;
    auto operator<=>(const URL&) const = default;

private:
    explicit URL(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

} // namespace DurudEzovoz
