#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "KestruneSupport/UUID.h"

namespace KestruneCore {

// How a move or copy names the file when the destination folder already holds that name.
enum class ConflictStrategy { appendTimestamp, appendCounter, skip };

// One file action taken on a list of tracks.
class FileAction {
public:
    enum class Case { moveToReview, copyToFolder, moveToTrash };

    struct MoveToReview {
        std::filesystem::path destinationDir{};
        ConflictStrategy onConflict = ConflictStrategy::appendTimestamp;
        bool operator==(const MoveToReview&) const = default;
    };
    struct CopyToFolder {
        std::filesystem::path destinationDir{};
        ConflictStrategy onConflict = ConflictStrategy::appendTimestamp;
        bool operator==(const CopyToFolder&) const = default;
    };
    struct MoveToTrash {
        bool operator==(const MoveToTrash&) const = default;
    };
    using Payload = std::variant<MoveToReview, CopyToFolder, MoveToTrash>;

    FileAction(Payload payload) : payload_(std::move(payload)) {}

    static FileAction moveToReview(std::filesystem::path destinationDir, ConflictStrategy onConflict) {
        return FileAction(MoveToReview{std::move(destinationDir), onConflict});
    }
    static FileAction copyToFolder(std::filesystem::path destinationDir, ConflictStrategy onConflict) {
        return FileAction(CopyToFolder{std::move(destinationDir), onConflict});
    }
    static FileAction moveToTrash() { return FileAction(MoveToTrash{}); }

    Case kind() const { return static_cast<Case>(payload_.index()); }
    const Payload& payload() const { return payload_; }
    // The destination folder of a move or copy; nullopt for the trash.
    std::optional<std::filesystem::path> destinationDir() const;
    std::optional<ConflictStrategy> onConflict() const;

    bool operator==(const FileAction&) const = default;

private:
    Payload payload_;
};

// The result of one file action on one track.
struct ActionOutcome {
    enum class Kind { success, skipped, failed };

    KestruneSupport::UUID trackID{};
    std::string originalPath{};
    std::optional<std::string> newPath{};
    Kind kind = Kind::success;
    // Why the file was skipped or failed, in plain words for the user.
    std::optional<std::string> error{};
    // The technical reason behind `error` (paths, system error) for the debug log; never shown.
    std::optional<std::string> detail{};

    bool operator==(const ActionOutcome&) const = default;
};

// The result of one file action on a list of tracks.
struct ActionBatchResult {
    KestruneSupport::UUID batchID{};
    std::vector<ActionOutcome> outcomes{};

    // Outcomes of kind success / failed / skipped, in their order.
    std::vector<ActionOutcome> successes() const;
    std::vector<ActionOutcome> failures() const;
    std::vector<ActionOutcome> skipped() const;

    bool operator==(const ActionBatchResult&) const = default;
};

} // namespace KestruneCore
