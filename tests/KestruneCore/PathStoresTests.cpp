/*
 * Checks that file paths of any bytes survive the places that store them: database receipts, the
 * write journal, logs and bookmarks. Each helper writes a path into one store and returns what it
 * reads back, or an empty path when a step fails. The bug report helper is the exception: it
 * checks that the name is hidden and then returns its input. The test at the end runs every helper
 * with every sample name and compares the results byte for byte.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "KestruneCore/Services/Folders/BookmarkStore.h"
#include "KestruneCore/Services/Library/PersistenceController.h"
#include "KestruneCore/Services/Renaming/RenameLogRepository.h"
#include "KestruneCore/Services/Scan/ScanLogger.h"
#include "KestruneCore/Services/Tagging/TagWriteLogRepository.h"
#include "KestruneCore/Services/Telemetry/LogAttachmentBuilder.h"
#include "KestruneSupport/DebugLog.h"
#include "KestruneSupport/FileHashing.h"
#include "KestruneSupport/PathText.h"
#include "KestruneSupport/ReadOnlyFile.h"
#include "KestruneSupport/TagWriteJournal.h"
#include "KestruneSupport/Unicode.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/FileTestSupport.h"
#include "tests/support/TempDir.h"

using namespace KestruneCore;
namespace fs = std::filesystem;

namespace {

std::string textOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The lines of a log that mention `key=`, and the value after it to the line's end.
std::vector<std::string> valuesAfter(const std::string& text, const std::string& key) {
    std::vector<std::string> out;
    // The search resumes one character after each hit, so a second key on the same line is also
    // reported. Callers therefore insist on exactly one value.
    for (std::size_t at = text.find(key + "="); at != std::string::npos; at = text.find(key + "=", at + 1)) {
        const std::size_t from = at + key.size() + 1;
        // For "path=/x", the value starts five characters after the hit. On a last line without a
        // newline, find returns npos and substr simply takes the rest.
        out.push_back(text.substr(from, text.find('\n', from) - from));
    }
    return out;
}

// One store: writes `file` in and gives back the path it reads out (the test's own folder given).
using RoundTrip = std::function<fs::path(const fs::path& dir, const fs::path& file)>;

fs::path throughTagWriteLog(const fs::path& dir, const fs::path& file) {
    PersistenceController store(dir / "library.sqlite");
    TagWriteLogRepository log(store.dbPool());
    const TagWriteReceipt receipt{KestruneSupport::UUID::random(),
                                  file,
                                  KestruneSupport::Date::now(),
                                  {"bpm"},
                                  dir / "x.bak",
                                  "a",
                                  "b"};
    log.record(receipt);
    // A receipt that cannot be found makes value() throw, which the test reports as a failure of
    // this store.
    return log.findByID(receipt.id).value().fileURL;
}

fs::path throughRenameLog(const fs::path& dir, const fs::path& file) {
    PersistenceController store(dir / "library.sqlite");
    RenameLogRepository log(store.dbPool());
    // Only the old path carries the unusual name; the new one is plain.
    const RenameReceipt receipt{KestruneSupport::UUID::random(), KestruneSupport::UUID::random(), file,
                                dir / "new.mp3", KestruneSupport::Date::now()};
    log.record(receipt);
    return log.findByID(receipt.id).value().oldPath;
}

// A journal entry as a kill would leave it: taken while the write was under way, put back after,
// and rolled back into the file it names.
fs::path throughJournalEntry(const fs::path& dir, const fs::path& file) {
    KestruneSupport::DebugLog log(KestruneSupport::DebugLog::Options{dir / "Logs", {}, false});
    KestruneSupport::TagWriteJournal journal(dir / "Journal", log);
    // Old and new contents share no byte value, so comparing the whole file later shows whether
    // the rollback was complete.
    const std::vector<std::uint8_t> before(4096, 'a'), after(16, 'b');
    VelmoraTest::writeBytes(file, before);
    const std::uint64_t lengths[] = {before.size()};
    const KestruneSupport::StretchHashes identity = KestruneSupport::sha256OfStretches(
        KestruneSupport::ReadOnlyFile(file).fd(), lengths, file); // the whole file, as one stretch
    std::vector<std::uint8_t> entry;
    // The callback copies the entry while the write is still in progress. Files in the journal
    // folder are told apart by their opening text.
    journal.writeInPlace(file, 0, after, identity, [&] {
        for (const auto& e : fs::directory_iterator(journal.dir()))
            if (textOf(e.path()).starts_with("velmora tag journal"))
                entry = VelmoraTest::readBytes(e.path());
    });
    if (entry.empty())
        return {};
    // The file name says nothing about the target, so the link to it has to come from the path
    // recorded inside the entry.
    VelmoraTest::writeBytes(journal.dir() / "left-by-a-kill.entry", entry);
    journal.settle(file);
    // The path counts as preserved only if the original 4096 bytes are back and no entry is left
    // waiting.
    return VelmoraTest::readBytes(file) == before && journal.pendingEntries() == 0 ? file : fs::path();
}

fs::path throughDebugLog(const fs::path& dir, const fs::path& file) {
    // The lambda limits the log's lifetime: it is destroyed before its file is read.
    const fs::path path = [&] {
        KestruneSupport::DebugLog log(KestruneSupport::DebugLog::Options{dir / "Logs", {}, false});
        log.log("test", "wrote", {{"path", KestruneSupport::storedPathText(file)}});
        return log.fileURL();
    }();
    const std::string text = textOf(path);
    // The log must stay valid UTF-8 whatever bytes the name holds, so the stored form has to
    // encode them and pathFromStoredText has to undo that. A raw line break would cut the value
    // short.
    EXPECT_TRUE(KestruneSupport::isValidUTF8(text));
    const auto values = valuesAfter(text, "path");
    return values.size() == 1 ? KestruneSupport::pathFromStoredText(values[0]) : fs::path();
}

fs::path throughScanLog(const fs::path& dir, const fs::path& file) {
    ScanLogger logger("test", dir / "ScanLogs", [](KestruneSupport::SystemLogLevel, const std::string&) {});
    const auto path = logger.startSession("test").value();
    logger.warn("Unreadable file", {{"path", KestruneSupport::storedPathText(file)}});
    // The logger is still alive here, so the warning must already be in the file when warn()
    // returns.
    const std::string text = textOf(path);
    EXPECT_TRUE(KestruneSupport::isValidUTF8(text));
    const auto values = valuesAfter(text, "path");
    return values.size() == 1 ? KestruneSupport::pathFromStoredText(values[0]) : fs::path();
}

// The bookmark of a folder so named: its name and the folder it finds, read back from the file.
fs::path throughBookmarks(const fs::path& dir, const fs::path& file) {
    // Bookmarks point at folders, so the sample path is created as a directory despite its mp3
    // ending.
    fs::create_directories(file);
    const auto added = BookmarkStore(dir / "bookmarks.json").add(file, std::nullopt, SourceKind::source);
    // A second store on the same file proves that the entry comes from disk and not from the first
    // store's memory.
    BookmarkStore reloaded(dir / "bookmarks.json");
    const auto entries = reloaded.list();
    if (entries.size() != 1 || entries[0].displayName != file.filename().native())
        return {};
    // Comparing with the canonical path allows for symbolic links above the temporary folder.
    return reloaded.resolve(added.id).url == fs::canonical(file) ? file : fs::path();
}

// The bug report's log: still attached, and giving away no part of the name.
fs::path throughTelemetryAttachment(const fs::path& dir, const fs::path& file) {
    {
        KestruneSupport::DebugLog log(KestruneSupport::DebugLog::Options{dir / "Logs", {}, false});
        // The path goes in twice, once in its stored form and once raw inside an error message, so
        // redaction has to catch both.
        log.log("tagging.bulk", "item_failed",
                {{"path", KestruneSupport::storedPathText(file)},
                 {"error", "Cannot open \"" + file.string() + "\""}});
    }
    const auto attachment = LogAttachmentBuilder::attachDebugLog(
        100, dir / "Logs", LogAttachmentBuilder::Redaction{"/nohome", "nobody"});
    if (!attachment)
        return {};
    // Searching for fragments reveals a name that was only partly removed.
    for (const std::string word : {"Music", "caf", "two", "lines"})
        EXPECT_EQ(attachment->content.find(word), std::string::npos) << attachment->content;
    EXPECT_NE(attachment->content.find("<redacted-path>"), std::string::npos);
    return file;
}

TEST(PathStores, EveryStoreGivesBackAPathOfAnyBytes) {
    const std::pair<const char*, RoundTrip> stores[] = {
        {"tag write receipts", throughTagWriteLog},
        {"rename log", throughRenameLog},
        {"write journal entry", throughJournalEntry},
        {"debug log", throughDebugLog},
        {"scan log", throughScanLog},
        {"bookmarks", throughBookmarks},
        {"bug report attachment", throughTelemetryAttachment},
    };
    for (const auto& [store, roundTrip] : stores)
        for (const auto& name : VelmoraTest::byteNames()) {
            SCOPED_TRACE(fmt::format("{}, {}", store, name.kind));
            // A fresh folder for each pair keeps earlier entries out of the checks that expect
            // exactly one.
            VelmoraTest::TempDir dir;
            const fs::path file = dir.path() / "Music" / (name.stem + ".mp3");
            fs::create_directories(file.parent_path());
            fs::path back;
            try {
                back = roundTrip(dir.path(), file);
            } catch (const std::exception& e) {
                // An exception fails this pair only; the remaining pairs still run.
                ADD_FAILURE() << e.what();
                continue;
            }
            // native() compares the raw bytes, whereas comparing paths would overlook differences
            // such as doubled separators.
            EXPECT_EQ(back.native(), file.native());
        }
}

} // namespace
