#pragma once

#include <optional>
#include <string>

#include "KestruneCore/Models/FileAction.h"
#include "KestruneCore/Services/FileActions/FileActionJob.h"
#include "KestruneSupport/UUID.h"

// The result alert of a copy or trash batch from the track table: "Copied 2 of 3 files" with the
// number that failed and the first reason, or the destination when all went well.
struct ActionStatus {
    KestruneSupport::UUID id;
    std::string title;
    std::string message;

    // `verb` leads the title ("Copied", "Moved to Trash:"); `total` is the number of tracks of the
    // batch; skipped files count neither as done nor as failed.
    static ActionStatus summarise(const std::string& verb, const KestruneCore::ActionBatchResult& result,
                                  int total, const std::optional<std::string>& destination);
    // A finished file-action job: the summary above, plus the files a stop left untouched and
    // whether the library could record the outcome.
    static ActionStatus of(const KestruneCore::FileActionSummary& summary,
                           const std::optional<std::string>& destination);
};
