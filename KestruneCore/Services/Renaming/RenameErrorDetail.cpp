#include "KestruneCore/Services/Renaming/RenameErrorDetail.h"

#include <fmt/format.h>

#include "KestruneCore/Services/Renaming/RenameExecutor.h"
#include "KestruneSupport/FileURL.h"

namespace KestruneCore {

namespace {

// A string value as a quoted literal: quote, apostrophe and backslash get a backslash, control
// characters their escape, so that a path with any of them reads back unambiguously.
std::string literal(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\'':
            out += "\\'";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (c < 0x20 || c == 0x7F)
                out += fmt::format("\\u{{{:X}}}", static_cast<unsigned>(c));
            else
                out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string statusText(const RenamePlanStatus& status) {
    const std::string type = "KestruneCore.RenamePlanStatus.";
    using Kind = RenamePlanStatus::Kind;
    switch (status.kind) {
    case Kind::conflict:
        return type + "conflict(existingURL: " + KestruneSupport::fileURLString(status.existingURL) + ")";
    case Kind::batchCollision:
        return type + "batchCollision(otherTrackID: " + status.otherTrackID.uuidString() + ")";
    case Kind::willRename:
        return type + "willRename";
    case Kind::noop:
        return type + "noop";
    case Kind::missingFile:
        return type + "missingFile";
    case Kind::readOnlyParent:
        return type + "readOnlyParent";
    case Kind::sanitizedToEmpty:
        return type + "sanitizedToEmpty";
    }
    return type;
}

} // namespace

std::string renameErrorDetail(const std::exception& error) {
    const auto* rename = dynamic_cast<const RenameExecutorError*>(&error);
    if (!rename)
        return error.what();
    using Case = RenameExecutorError::Case;
    switch (rename->kind()) {
    case Case::planNotApplicable:
        return "planNotApplicable(status: " + statusText(rename->status().value_or(RenamePlanStatus{})) + ")";
    case Case::sourceMissingAtExec:
        return "sourceMissingAtExec(path: " + literal(rename->detail()) + ")";
    case Case::fileChangedAtExec:
        return "fileChangedAtExec(path: " + literal(rename->detail()) + ")";
    case Case::targetExistsAtExec:
        return "targetExistsAtExec(path: " + literal(rename->detail()) + ")";
    case Case::fileMoveFailed:
        return "fileMoveFailed(reason: " + literal(rename->detail()) + ")";
    case Case::dbUpdateFailed:
        return "dbUpdateFailed(reason: " + literal(rename->detail()) + ")";
    }
    return error.what();
}

} // namespace KestruneCore
