#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "DurudEzovoz/Lyrics/TTMLDocument.h"
#include "DurudEzovoz/Model/Bytes.h"

namespace DurudEzovoz {

class TTMLParseError : public std::runtime_error {
public:
    enum class Kind { invalidXML, notTTML, invalidTimeExpression, missingAttribute, missingTiming };

    static TTMLParseError invalidXML(std::string message);
    static TTMLParseError notTTML();
    static TTMLParseError invalidTimeExpression(std::string expression);
    static TTMLParseError missingAttribute(std::string element, std::string attribute);
    static TTMLParseError missingTiming(std::string element);

    Kind kind() const { return kind_; }
    // The message, expression or element, as the case carries it.
    const std::string& payload() const { return payload_; }
    const std::string& attribute() const { return attribute_; }
    bool operator==(const TTMLParseError& o) const {
        return kind_ == o.kind_ && payload_ == o.payload_ && attribute_ == o.attribute_;
    }

private:
    TTMLParseError(Kind kind, std::string payload, std::string attribute, const std::string& message)
        : std::runtime_error(message), kind_(kind), payload_(std::move(payload)),
          attribute_(std::move(attribute)) {}
    Kind kind_;
    std::string payload_;
    std::string attribute_;
};

// TTML clock times ("HH:MM:SS(.fff)(:frames)") and offset times ("1.5s", "250ms", "10t", "1h30m").
class TTMLTimeParser {
public:
    TTMLTimeParser(std::optional<std::int64_t> frameRate = std::nullopt,
                   std::optional<std::int64_t> tickRate = std::nullopt)
        : frameRate_(frameRate), tickRate_(tickRate) {}

    // Throws TTMLParseError::invalidTimeExpression.
    AudioTimestamp parse(std::string_view expression) const;

private:
    std::optional<std::int64_t> frameRate_;
    std::optional<std::int64_t> tickRate_;
};

// Reads TTML with expat. Documents with a DOCTYPE (and so with entity declarations) are refused:
// external entities and DTDs are never loaded.
class TTMLParser {
public:
    // Throw TTMLParseError.
    TTMLDocument parseDocument(std::string_view text) const;
    TTMLDocument parseDocument(ByteView bytes) const;
    std::vector<SynchronizedLyrics> parseLyrics(std::string_view text) const;
};

} // namespace DurudEzovoz
