/*
 * Declares a single exception type for ID3 failures, told apart by a Kind value rather than by
 * subclasses. The factories fill a common set of slots, and the accessor comments say which kinds
 * use which slot.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace DurudEzovoz {

class ID3Error : public std::runtime_error {
public:
    enum class Kind {
        invalidHeader,
        unsupportedVersion,
        invalidFrame,
        invalidEncoding,
        truncatedData,
        writeFailed,
        noTag,
        invalidSyncsafeInteger
    };
    static ID3Error invalidHeader(std::string reason);
    static ID3Error unsupportedVersion(std::uint8_t major, std::uint8_t minor);
    static ID3Error invalidFrame(std::string id, std::string reason);
    static ID3Error invalidEncoding(std::uint8_t byte);
    static ID3Error truncatedData(std::int64_t expected, std::int64_t available);
    static ID3Error writeFailed(std::string reason);
    static ID3Error noTag();
    static ID3Error invalidSyncsafeInteger();

    Kind kind() const { return kind_; }
    const std::string& id() const { return id_; }         // invalidFrame
    const std::string& reason() const { return reason_; } // invalidHeader, invalidFrame, writeFailed
    std::int64_t first() const { return a_; }             // major, encoding byte, expected
    std::int64_t second() const { return b_; }            // minor, available
    // Leaves out the what() text, which the factories derive from these same members, so equal
    // members mean equal messages.
    bool operator==(const ID3Error& o) const {
        return kind_ == o.kind_ && id_ == o.id_ && reason_ == o.reason_ && a_ == o.a_ && b_ == o.b_;
    }

private:
    // Private, so that new errors come from the factories, which keep message and slots in
    // agreement.
    ID3Error(Kind kind, std::string id, std::string reason, std::int64_t a, std::int64_t b,
             const std::string& message);
    Kind kind_;
    std::string id_, reason_;
    std::int64_t a_ = 0, b_ = 0;
};

} // namespace DurudEzovoz
