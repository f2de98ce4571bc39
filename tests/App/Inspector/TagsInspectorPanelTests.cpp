/*
 * Runs TagsInspectorPanel against real audio files and checks both what it shows and what ends up
 * in the tags. A test hands the panel a track with setTrack, then runs the Qt event loop until
 * shownTrackID names that track, since reads and writes finish through that loop. Widgets are
 * checked from outside, by label texts and object names. GatedWriter holds back the read of one
 * file so that a result can be made to arrive late. Services are declared before the panels that
 * use them, so they outlive them.
 */
#include <gtest/gtest.h>

#include <future>

#include <QLabel>

#include "App/Inspector/TagsInspectorPanel.h"
#include "App/Tagging/TagFileEvents.h"
#include "KestruneCore/Services/Tagging/TagWritingService.h"
#include "tests/App/Inspector/InspectorTestSupport.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TaggingTestSupport.h"

using namespace KestruneCore;
namespace fs = std::filesystem;
using Services = TagsInspectorPanel::Services;

namespace {

// A track with every analysed value a write carries: seven fields under the recommended preset.
Track analysedTrack(const fs::path& file) {
    // The values are picked so that rounding shows: 127.96 must appear and be written as 128.0,
    // -8.456 must appear as -8.46, and -0.1 gains a digit as -0.10. Key 9 in minor is A minor,
    // shown as Am and 8A. Changing a number here means changing the rows expected in the format
    // test.
    Track t = VelmoraTest::trackAt(file);
    t.bpm = 127.96;
    t.key = MusicalKey{9, MusicalMode::minor};
    t.loudnessLUFS = -8.456;
    t.truePeakDBTP = -0.1;
    t.grade = QualityGrade::good;
    t.transcodeSuspected = false;
    return t;
}

// The default null name makes findChildren match labels of any name at any depth. The search
// follows parentage and not visibility, so a hidden label with text is returned too. Empty labels
// are dropped, so an empty list means that nothing is said.
QStringList texts(const QWidget& w, const QString& objectName = {}) {
    QStringList out;
    for (auto* l : w.findChildren<QLabel*>(objectName))
        if (!l->text().isEmpty())
            out << l->text();
    return out;
}

// The visible change rows: label, existing, arrow, proposed.
QStringList changeRows(const QWidget& panel) {
    // Rows are recognised by an object name that begins with "change:", and their label texts are
    // joined with single spaces, giving for example "BPM — → 128.0". Unlike in texts, an empty
    // label is kept and would leave an extra space.
    QStringList out;
    for (auto* row : panel.findChildren<QWidget*>()) {
        if (!row->objectName().startsWith("change:"))
            continue;
        QStringList parts;
        for (auto* l : row->findChildren<QLabel*>())
            parts << l->text();
        out << parts.join(" ");
    }
    return out;
}

// Reads of one file wait until the test opens the gate; everything else is the real writer.
class GatedWriter : public TagWriter {
public:
    // The future is shared because read is const and may run more than once, and waiting on it
    // does not use it up. Once the promise is fulfilled the gate stays open, so a second hold
    // needs a new promise and a new writer.
    GatedWriter(std::shared_ptr<TagWriter> inner, std::string gatedName, std::shared_future<void> gate)
        : inner_(std::move(inner)), gatedName_(std::move(gatedName)), gate_(std::move(gate)) {}
    std::set<std::string> supportedExtensions() const override { return inner_->supportedExtensions(); }
    ReadTags read(const fs::path& url) const override {
        // Only the last path component is compared, so the directory does not matter. The wait
        // blocks the calling thread, so the panel has to read on another thread than the test's;
        // otherwise setTrack would never return to the code that opens the gate.
        if (url.filename() == gatedName_)
            gate_.wait();
        return inner_->read(url);
    }
    TagWriteReceipt write(const TagWriteRequest& r, const fs::path& url, const ReadTags& existing,
                          const TagFieldPolicySet& policy, const ReceiptHooks& receipts = {}) const override {
        return inner_->write(r, url, existing, policy, receipts);
    }
    std::string audioHash(const fs::path& url) const override { return inner_->audioHash(url); }
    AudioSpan audioSpan(const KestruneSupport::ReadOnlyFile& file) const override {
        return inner_->audioSpan(file);
    }

private:
    std::shared_ptr<TagWriter> inner_;
    std::string gatedName_;
    std::shared_future<void> gate_;
};

} // namespace

TEST(TagsInspectorPanel, ReadsProposesWritesAndReadsAgainInEveryFormat) {
    VelmoraTest::ensureQtApplication();
    VelmoraTest::TaggingSandbox sandbox;
    TagWritingEnvironment env(VelmoraTest::tagEnvironmentOptions(sandbox));
    ASSERT_EQ(env.state(), TagWritingEnvironment::State::normal);
    std::vector<fs::path> files;
    for (const std::string kind : {"mp3", "m4a", "flac"})
        files.push_back(VelmoraTest::makeTaggable(sandbox.path(), kind,
                                                  "-metadata title=Sunrise -metadata date=2021", 1.0));
    // The panel's numbers keep their point whatever the locale.
    VelmoraTest::GermanLocale german;
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        TagsInspectorPanel panel(Services::of(env));
        const Track track = analysedTrack(file);
        panel.setTrack(track);
        // Before the first read lands: the header and the spinner's text, no button.
        EXPECT_TRUE(texts(panel).contains(QString::fromUtf8("Reading tags\u2026")));
        EXPECT_EQ(panel.writeButton(), nullptr);
        ASSERT_TRUE(VelmoraTest::processEventsUntil([&] { return panel.shownTrackID() == track.id; }));
        ASSERT_TRUE(panel.readTags()) << panel.loadError().value_or("").toStdString();
        EXPECT_EQ(panel.readTags()->title, "Sunrise");
        EXPECT_TRUE(texts(panel).contains("FILE TAGS"));
        EXPECT_TRUE(texts(panel).contains("PROPOSED CHANGES"));
        const QString dash = QString::fromUtf8("\u2014");
        const QString arrow = QString::fromUtf8("\u2192");
        // A dash stands for a field the file does not have. In the German locale set above, a
        // localised 128.0 would read 128,0 and fail here. The order of the rows is part of the
        // expectation.
        EXPECT_EQ(
            changeRows(panel),
            (QStringList{"BPM " + dash + " " + arrow + " 128.0", "Camelot " + dash + " " + arrow + " 8A",
                         "Musical Key " + dash + " " + arrow + " Am", "LUFS " + dash + " " + arrow + " -8.46",
                         "True Peak " + dash + " " + arrow + " -0.10", "Grade " + dash + " " + arrow + " B",
                         "Transcode? " + dash + " " + arrow + " no"}));
        ASSERT_NE(panel.writeButton(), nullptr);
        EXPECT_TRUE(panel.writeButton()->isEnabled());
        EXPECT_EQ(panel.writeButton()->toolTip(), "Apply proposed changes to this file's tags.");

        // The click runs its slots before it returns, so the writing state can be checked at once,
        // before the event loop has had a chance to deliver the end of the write.
        panel.writeButton()->click();
        EXPECT_TRUE(panel.isWriting());
        EXPECT_EQ(panel.writeButton()->text(), QString::fromUtf8("Writing\u2026"));
        EXPECT_FALSE(panel.writeButton()->isEnabled());
        bool finished = false;
        QObject::connect(&panel, &TagsInspectorPanel::writeFinished, [&] { finished = true; });
        ASSERT_TRUE(VelmoraTest::processEventsUntil([&] { return finished; }));
        ASSERT_TRUE(panel.lastWriteResult());
        EXPECT_EQ(panel.lastWriteResult()->text(), "Wrote 7 fields");
        EXPECT_EQ(texts(panel, "writeResult"), QStringList{"Wrote 7 fields"});
        EXPECT_TRUE(texts(panel, "undoUnavailable").isEmpty());
        // Read again: the rows show what the file now holds, and a value it holds already is no
        // change to propose (never "128.0 -> 128.0"), so there is nothing left to write.
        ASSERT_TRUE(panel.readTags());
        EXPECT_EQ(panel.readTags()->camelotKey, "8A");
        EXPECT_EQ(panel.readTags()->bpm, 128.0);
        // The track still holds 127.96 while the file holds 128.0. They count as unchanged because
        // the diff goes by the value as it would be written, not by the raw analysis result.
        EXPECT_EQ(panel.diff()->bpm.kind(), TagChangeKind::unchanged);
        EXPECT_TRUE(changeRows(panel).isEmpty()) << changeRows(panel).join(" | ").toStdString();
        EXPECT_FALSE(texts(panel).contains("PROPOSED CHANGES"));
        EXPECT_FALSE(panel.writeButton()->isEnabled());
        EXPECT_EQ(panel.writeButton()->toolTip(), "No changes to write.");
        EXPECT_FALSE(panel.isWriting());
    }
}

TEST(TagsInspectorPanel, FilesItCannotReadShowTheErrorAndNoButton) {
    VelmoraTest::ensureQtApplication();
    VelmoraTest::TaggingSandbox sandbox;
    TagWritingEnvironment env(VelmoraTest::tagEnvironmentOptions(sandbox));
    // Sixty-four bytes of 0x11 give a file that exists and has the right extension but no FLAC
    // marker at its start, so the read fails on the content and not on the path.
    VelmoraTest::writeBytes(sandbox / "broken.flac", std::vector<std::uint8_t>(64, 0x11));
    struct Case {
        fs::path file;
        QString text;
    };
    std::vector<Case> cases = {
        {sandbox / "missing.mp3", "Could not read tags: the file is no longer where the library has it."},
        {sandbox / "broken.flac", "Could not read tags: The file's tags could not be understood, so they "
                                  "were left as they are."},
    };
    // A format whose tags are not written says so, not why a read failed.
    for (const auto& [kind, name] :
         {std::pair{"ogg", "Ogg"}, {"opus", "Opus"}, {"wav", "WAV"}, {"aiff", "AIFF"}})
        cases.push_back({VelmoraTest::makeTaggable(sandbox.path(), kind, "-metadata title=Kept", 0.5),
                         QString("Tags of %1 files are not written.").arg(name)});
    // A fresh panel per case keeps an earlier error from satisfying a later check. The tracks
    // carry analysed values, so the lack of a button comes from the failed read and not from
    // having nothing to propose.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        TagsInspectorPanel panel(Services::of(env));
        const Track t = analysedTrack(c.file);
        panel.setTrack(t);
        ASSERT_TRUE(VelmoraTest::processEventsUntil([&] { return panel.shownTrackID() == t.id; }));
        ASSERT_TRUE(panel.loadError());
        EXPECT_EQ(*panel.loadError(), c.text);
        EXPECT_EQ(texts(panel, "loadError"), QStringList{c.text});
        EXPECT_EQ(panel.writeButton(), nullptr);
    }
}

TEST(TagsInspectorPanel, ReadsTheFileAgainWhenAnUndoOrAnotherWriteChangesItsTags) {
    VelmoraTest::ensureQtApplication();
    VelmoraTest::TaggingSandbox sandbox;
    TagWritingEnvironment env(VelmoraTest::tagEnvironmentOptions(sandbox));
    const fs::path file = VelmoraTest::makeTaggable(sandbox.path(), "mp3", "-metadata title=Sunrise", 1.0);
    TagsInspectorPanel panel(Services::of(env));
    const Track track = analysedTrack(file);
    panel.setTrack(track);
    ASSERT_TRUE(VelmoraTest::processEventsUntil([&] { return panel.shownTrackID() == track.id; }));
    bool written = false;
    QObject::connect(&panel, &TagsInspectorPanel::writeFinished, [&] { written = true; });
    panel.writeButton()->click();
    ASSERT_TRUE(VelmoraTest::processEventsUntil([&] { return written; }));
    ASSERT_EQ(panel.readTags()->bpm, 128.0);

    // Undone behind the panel: it reads the file again and proposes the values once more.
    ASSERT_EQ(env.undoManager()->undoLast().kind, TagUndoManager::UndoResult::Kind::undone);
    // The counter is connected after the first read and the write, so it counts only reloads that
    // follow the undo.
    int loads = 0;
    QObject::connect(&panel, &TagsInspectorPanel::tagsLoaded, [&] { ++loads; });
    TagFileEvents::shared().announce(sandbox / "other.mp3"); // another file: nothing to do
    TagFileEvents::shared().announce(file);
    ASSERT_TRUE(VelmoraTest::processEventsUntil([&] { return loads == 1; }));
    // The file had no BPM before the write, so the undo must leave the field empty, while the
    // title from the fixture stays.
    EXPECT_FALSE(panel.readTags()->bpm);
    EXPECT_EQ(panel.readTags()->title, "Sunrise");
    EXPECT_FALSE(panel.lastWriteResult()); // "Wrote 7 fields" no longer holds
    EXPECT_TRUE(texts(panel, "writeResult").isEmpty());
    EXPECT_TRUE(changeRows(panel).contains("BPM \u2014 \u2192 128.0"))
        << changeRows(panel).join(" | ").toStdString();
    EXPECT_TRUE(panel.writeButton()->isEnabled());
    // The predicate is never true, so events run for the full 0.2 seconds. That gives an unwanted
    // second reload time to appear before the count is checked again.
    VelmoraTest::processEventsUntil([] { return false; }, 0.2);
    EXPECT_EQ(loads, 1);
}

TEST(TagsInspectorPanel, ALateReadOfAnEarlierTrackChangesNothingAndWriteWaitsForTheCurrentRead) {
    VelmoraTest::ensureQtApplication();
    VelmoraTest::TaggingSandbox sandbox;
    const fs::path a = VelmoraTest::makeTaggable(sandbox.path(), "mp3", "-metadata title=Alpha", 1.0);
    fs::rename(a, sandbox / "a.mp3");
    const fs::path b = VelmoraTest::makeTaggable(sandbox.path(), "mp3", "-metadata title=Beta", 1.0);
    fs::rename(b, sandbox / "b.mp3");
    std::promise<void> openA;
    std::promise<void> openB;
    std::shared_ptr<TagWriter> mp3 = VelmoraTest::makeWriter("mp3", sandbox.backups());
    // The gates are nested. A read of b.mp3 waits on openB in the outer writer and passes the
    // inner one; a read of a.mp3 passes the outer one and waits on openA. So either file can be
    // released on its own.
    auto gatedA = std::make_shared<GatedWriter>(mp3, "a.mp3", openA.get_future().share());
    auto gated = std::make_shared<GatedWriter>(gatedA, "b.mp3", openB.get_future().share());
    TagWritingService service({gated}, nullptr, sandbox.log());
    TagsInspectorPanel panel(Services{&service, TagWritingEnvironment::State::normal, {}});

    const Track trackA = analysedTrack(sandbox / "a.mp3");
    const Track trackB = analysedTrack(sandbox / "b.mp3");
    panel.setTrack(trackA); // its read waits at the gate
    // B's gate is opened before B is selected, so its read can finish while A's is still held.
    // That makes A's result the later one although it was asked for first.
    openB.set_value();
    panel.setTrack(trackB);
    ASSERT_TRUE(VelmoraTest::processEventsUntil([&] { return panel.shownTrackID() == trackB.id; }));
    EXPECT_EQ(panel.readTags()->title, "Beta");
    // A's read now completes for a track that is no longer selected. Settling before the checks
    // gives that result its chance to arrive; without it they could pass even if a late result
    // replaced B's rows.
    openA.set_value();
    VelmoraTest::settle();
    EXPECT_EQ(panel.shownTrackID(), trackB.id);
    EXPECT_EQ(panel.readTags()->title, "Beta");
    EXPECT_EQ(panel.diff()->trackID, trackB.id);

    // Back to A, whose read is held again: B's rows stay, but Write waits for A's own read.
    std::promise<void> reopenA;
    // openA has been fulfilled and cannot be closed again, so holding A once more takes a new
    // promise, writer and service. The real MP3 writer underneath is reused.
    auto slowA = std::make_shared<GatedWriter>(mp3, "a.mp3", reopenA.get_future().share());
    TagWritingService slowService({slowA}, nullptr, sandbox.log());
    TagsInspectorPanel second(Services{&slowService, TagWritingEnvironment::State::normal, {}});
    second.setTrack(trackB);
    ASSERT_TRUE(VelmoraTest::processEventsUntil([&] { return second.shownTrackID() == trackB.id; }));
    ASSERT_TRUE(second.canWrite());
    second.setTrack(trackA);
    EXPECT_EQ(second.readTags()->title, "Beta");
    EXPECT_FALSE(second.canWrite());
    EXPECT_FALSE(second.writeButton()->isEnabled());
    // This goes past the disabled button, so the refusal has to be in performWrite itself. The
    // rows belong to B while the selected track is A, and a write now could mix one track's
    // proposals with the other's file.
    second.performWrite(); // refused: nothing starts
    EXPECT_FALSE(second.isWriting());
    reopenA.set_value();
    ASSERT_TRUE(VelmoraTest::processEventsUntil([&] { return second.shownTrackID() == trackA.id; }));
    EXPECT_EQ(second.readTags()->title, "Alpha");
    EXPECT_TRUE(second.writeButton()->isEnabled());
}

TEST(TagsInspectorPanel, UnrecordedWritesAndUnavailableUndoAreShown) {
    VelmoraTest::ensureQtApplication();
    VelmoraTest::TaggingSandbox sandbox;
    const fs::path file = VelmoraTest::makeTaggable(sandbox.path(), "flac", "", 1.0);
    // A service without a log: writes work, but none is recorded.
    TagWritingService unlogged({VelmoraTest::makeWriter("flac", sandbox.backups())}, nullptr, sandbox.log());
    TagsInspectorPanel panel(Services{&unlogged, TagWritingEnvironment::State::noUndoThisLaunch,
                                      "Tags cannot be undone this launch."});
    EXPECT_TRUE(texts(panel).contains("Tags cannot be undone this launch."));
    const Track t = analysedTrack(file);
    panel.setTrack(t);
    ASSERT_TRUE(VelmoraTest::processEventsUntil([&] { return panel.canWrite(); }));
    bool finished = false;
    QObject::connect(&panel, &TagsInspectorPanel::writeFinished, [&] { finished = true; });
    panel.performWrite();
    ASSERT_TRUE(VelmoraTest::processEventsUntil([&] { return finished; }));
    EXPECT_EQ(texts(panel, "writeResult"), QStringList{"Wrote 7 fields"});
    const auto note = texts(panel, "undoUnavailable");
    ASSERT_EQ(note.size(), 1);
    EXPECT_TRUE(note.front().contains("cannot be undone")) << note.front().toStdString();

    // Its outcome is not shown under the rows of another track.
    const fs::path other = VelmoraTest::makeTaggable(sandbox.path(), "mp3", "", 1.0);
    const Track otherTrack = analysedTrack(other);
    // The outcome is kept per track: it disappears while another track is shown and comes back
    // when the first is selected again.
    panel.setTrack(otherTrack);
    ASSERT_TRUE(VelmoraTest::processEventsUntil([&] { return panel.shownTrackID() == otherTrack.id; }));
    EXPECT_TRUE(texts(panel, "writeResult").isEmpty());
    panel.setTrack(t);
    ASSERT_TRUE(VelmoraTest::processEventsUntil([&] { return panel.shownTrackID() == t.id; }));
    EXPECT_EQ(texts(panel, "writeResult"), QStringList{"Wrote 7 fields"});

    // Written, it has nothing left to propose.
    EXPECT_FALSE(panel.canWrite());

    // A write that fails keeps the rows and offers the button again, and says why in plain words.
    fs::create_directories(sandbox / "doomed");
    const fs::path doomed = VelmoraTest::makeTaggable(sandbox / "doomed", "flac", "", 1.0);
    const Track doomedTrack = analysedTrack(doomed);
    panel.setTrack(doomedTrack);
    ASSERT_TRUE(VelmoraTest::processEventsUntil([&] { return panel.canWrite(); }));
    // The flag is still true from the first write and the same connection serves again, so without
    // this reset the wait would return at once.
    finished = false;
    // The file goes away after its tags were read, so writing is still offered from what is in
    // memory and the failure happens in the write itself.
    fs::remove(doomed);
    panel.performWrite();
    ASSERT_TRUE(VelmoraTest::processEventsUntil([&] { return finished; }));
    ASSERT_TRUE(panel.lastWriteResult());
    EXPECT_TRUE(panel.lastWriteResult()->text().startsWith("Write failed: "));
    EXPECT_FALSE(panel.lastWriteResult()->text().contains(QString::fromStdString(doomed.string())))
        << panel.lastWriteResult()->text().toStdString();
    EXPECT_FALSE(panel.lastWriteResult()->text().contains("fileNotReadable"));
    EXPECT_TRUE(panel.readTags());
    EXPECT_TRUE(panel.writeButton()->isEnabled());

    // With tag writing off, the panel says why and reads nothing.
    TagsInspectorPanel off(
        Services{nullptr, TagWritingEnvironment::State::disabled, "Tag writing is off: no database."});
    // The service pointer is null here, so setTrack must neither start a read nor show the
    // spinner's text.
    off.setTrack(t);
    EXPECT_TRUE(texts(off).contains("Tag writing is off: no database."));
    EXPECT_FALSE(texts(off).contains(QString::fromUtf8("Reading tags\u2026")));
    EXPECT_EQ(off.writeButton(), nullptr);
}
