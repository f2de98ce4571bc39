/*
 * A real InspectorView is driven through the library model: a test sets the tracks, then the
 * selected id, and reads back what the view shows. The header and sections change within those
 * calls, while tags and artwork are read in the background, so tests wait with processEventsUntil,
 * or call settle to prove that no read took place. Other tests replace the file on disk by noise,
 * by nothing or by a FIFO and check that the view gives a reason and still closes. The tag
 * services are fetched through a function that refers to the test's environment, so the
 * environment is declared before the view.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QCoreApplication>

#include "App/Inspector/ArtworkView.h"
#include "App/Inspector/InspectorView.h"
#include "App/Inspector/SpectrumChart.h"
#include "App/Library/LibraryViewModel.h"
#include "App/Shared/ClampedLabel.h"
#include "App/Shared/CompatibilityBadge.h"
#include "App/Shell/MainWindow.h"
#include "tests/App/Inspector/InspectorTestSupport.h"
#include "tests/support/AudioFixtures.h"

using namespace KestruneCore;
namespace fs = std::filesystem;

namespace {

QStringList sectionTitles(const InspectorView& view) {
    QStringList out;
    // The section title follows the 8 characters of "section:" in the object name, so
    // "section:Audio" gives "Audio". Tests compare the order too, which here is the order of the
    // child widgets.
    for (auto* w : view.detail()->findChildren<QWidget*>())
        if (w->objectName().startsWith("section:"))
            out << w->objectName().mid(8);
    return out;
}

QString headerTitle(const InspectorView& view) {
    auto* title = view.detail()->findChild<ClampedLabel*>("title");
    return title ? title->text() : QString("<none>");
}

// Gives the first button whose text matches exactly, or null, so callers assert before they click.
QPushButton* button(const QWidget& w, const QString& text) {
    for (auto* b : w.findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

} // namespace

TEST(InspectorView, FollowsTheSelectionAndUpdatesInPlace) {
    VelmoraTest::InspectorLibrary lib;
    VelmoraTest::TaggingSandbox sandbox;
    TagWritingEnvironment env(VelmoraTest::tagEnvironmentOptions(sandbox));
    const fs::path fileA = VelmoraTest::makeTaggable(sandbox.path(), "mp3", "-metadata title=Alpha", 1.0);
    const fs::path fileB = VelmoraTest::makeTaggable(sandbox.path(), "flac", "", 1.0);
    InspectorView view(appContextOf(lib.model()), lib.model(),
                       [&] { return TagsInspectorPanel::Services::of(env); });
    EXPECT_TRUE(view.showsPlaceholder());

    Track a = VelmoraTest::trackAt(fileA);
    a.tags.title = "Alpha";
    a.tags.artist = "";
    a.tags.album = "Album";
    a.grade = QualityGrade::good;
    // It carries the id of the first track but the path of the second file, so the path shown
    // reveals which of the two rows was picked.
    Track shadow = VelmoraTest::trackAt(fileB).withID(a.id); // a second row with the same id
    Track b = VelmoraTest::trackAt(fileB);
    lib.model().setTracks({a, shadow, b});
    lib.model().setSelectedTrackID(a.id);
    ASSERT_FALSE(view.showsPlaceholder());
    EXPECT_EQ(view.shownTrack()->fingerprint.absolutePath, fileA.string()); // the first with the id
    EXPECT_EQ(headerTitle(view), "Alpha");
    EXPECT_EQ(sectionTitles(view), (QStringList{"Audio", "File", "Tags"}));

    // A selected id that no listed track carries shows the placeholder.
    lib.model().setSelectedTrackID(KestruneSupport::UUID::random());
    EXPECT_TRUE(view.showsPlaceholder());

    lib.model().setSelectedTrackID(b.id);
    // This track has no title tag, so the header falls back to the file name.
    EXPECT_EQ(headerTitle(view), QString::fromStdString(fileB.filename().string()));
    // The first load has to be over before the counters below are connected; otherwise its late
    // signals would be counted as a second read.
    ASSERT_TRUE(VelmoraTest::processEventsUntil([&] {
        return view.tagPanel() && view.tagPanel()->shownTrackID() == b.id &&
               view.artwork()->state() != ArtworkView::State::loading;
    }));
    EXPECT_EQ(view.spectrumChart(), nullptr);

    // The same track re-analysed: the sections follow, the artwork and the tags are not read again.
    int reads = 0;
    int artworks = 0;
    QObject::connect(view.tagPanel(), &TagsInspectorPanel::tagsLoaded, [&] { ++reads; });
    QObject::connect(view.artwork(), &ArtworkView::loaded, [&] { ++artworks; });
    b.bpm = 124;
    b.spectralCutoffHz = 16000;
    b.spectrumPoints = {SpectrumPoint{100, -20}, SpectrumPoint{1000, -30}};
    // The id stays the same and only the analysis values differ, so the view has to refresh its
    // sections without treating this as a new selection.
    lib.model().setTracks({a, shadow, b});
    EXPECT_EQ(sectionTitles(view), (QStringList{"Audio", "BPM & Key", "Spectral analysis", "File"}));
    ASSERT_NE(view.spectrumChart(), nullptr);
    EXPECT_EQ(view.spectrumChart()->layout().measured->text, "Measured: 16.0 kHz");
    // Gives any read that was started by mistake the time to finish and report, so that the zero
    // counts below mean something.
    VelmoraTest::settle();
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(artworks, 0);

    // The File section's actions.
    view.copyShownTrackPath();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(fileB.string()));
    QPushButton* reveal = button(*view.detail(), "Reveal in File Manager");
    ASSERT_NE(reveal, nullptr);
    // The click ends in the reveal hook of InspectorLibrary, which records the path and opens
    // nothing.
    reveal->click();
    EXPECT_EQ(lib.revealed, std::vector<std::string>{fileB.string()});
}

TEST(InspectorView, BadgeNamesThePlayersAndSendsTheTrackToTheConverter) {
    VelmoraTest::InspectorLibrary lib;
    VelmoraTest::TaggingSandbox sandbox;
    TagWritingEnvironment env(VelmoraTest::tagEnvironmentOptions(sandbox));
    InspectorView view(appContextOf(lib.model()), lib.model(),
                       [&] { return TagsInspectorPanel::Services::of(env); });
    Track flac = VelmoraTest::trackAt(sandbox / "x.flac");
    // The catalogue's players take MP3 only, so a FLAC track is one that none of them plays.
    flac.codec = AudioCodec::flac;
    flac.sampleRate = 44100;
    flac.bitDepth = 16;
    flac.grade = QualityGrade::excellent;
    lib.model().setTracks({flac});
    lib.model().preferences().setSelectedDeviceProfileIDs({"zeta", "lower", "alpha", "unknown"});
    lib.model().setSelectedTrackID(flac.id);
    ASSERT_EQ(view.detail()->findChildren<CompatibilityBadge*>().size(), 1u);
    // The names are sorted by display name with capitals first, hence "beta" after "Zeta", and the
    // id that is not in the catalogue is left out.
    EXPECT_EQ(InspectorView::deviceNames(lib.model().preferences()), "Alpha, Zeta, beta");

    // Tracks are copied out of the signal, and the list shows both that it fired once and which
    // track it carried.
    std::vector<Track> sent;
    QObject::connect(&view, &InspectorView::sendToConverterRequested,
                     [&](const Track& t) { sent.push_back(t); });
    QPushButton* send = button(*view.detail(), QString::fromUtf8("Send to Converter \u2192"));
    ASSERT_NE(send, nullptr);
    send->click();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.front().id, flac.id);

    lib.model().preferences().setSelectedDeviceProfileIDs({"unknown"});
    // When none of the chosen ids is known there is no name to give, so a general wording takes
    // its place.
    EXPECT_EQ(InspectorView::deviceNames(lib.model().preferences()), "selected device");
}

TEST(InspectorView, AnUnreadableFileCannotBreakIt) {
    VelmoraTest::InspectorLibrary lib;
    VelmoraTest::TaggingSandbox sandbox;
    TagWritingEnvironment env(VelmoraTest::tagEnvironmentOptions(sandbox));
    // The file exists and has a size but holds no audio and no tag, in contrast to gone.flac,
    // which is never created.
    VelmoraTest::writeBytes(sandbox / "noise.mp3", std::vector<std::uint8_t>(3000, 0xFF));
    InspectorView view(appContextOf(lib.model()), lib.model(),
                       [&] { return TagsInspectorPanel::Services::of(env); });
    Track gone = VelmoraTest::trackAt(sandbox / "gone.flac");
    gone.failureReason = "Could not read file";
    Track noise = VelmoraTest::trackAt(sandbox / "noise.mp3");
    lib.model().setTracks({gone, noise});
    // The noise file comes last on purpose: it is still selected when the tags are checked after
    // the loop.
    for (const Track& t : {gone, noise}) {
        lib.model().setSelectedTrackID(t.id);
        ASSERT_TRUE(VelmoraTest::processEventsUntil([&] {
            return view.tagPanel() && view.tagPanel()->shownTrackID() == t.id &&
                   view.artwork()->state() != ArtworkView::State::loading;
        })) << t.fingerprint.absolutePath;
        EXPECT_EQ(view.artwork()->state(), ArtworkView::State::noPicture);
    }
    // Bytes without a tag read as a file without tags; a missing file cannot be read at all.
    ASSERT_TRUE(view.tagPanel()->readTags());
    // A successful read with nothing in it, which is not the same as the missing value a failed
    // read leaves.
    EXPECT_EQ(*view.tagPanel()->readTags(), ReadTags{});
    lib.model().setSelectedTrackID(gone.id);
    ASSERT_TRUE(VelmoraTest::processEventsUntil(
        [&] { return view.tagPanel() && view.tagPanel()->shownTrackID() == gone.id; }));
    ASSERT_TRUE(view.tagPanel()->loadError());
    EXPECT_TRUE(view.tagPanel()->loadError()->startsWith("Could not read tags: "));
    // With no tags read, the panel offers no way to write them, although the File section below
    // remains.
    EXPECT_EQ(view.tagPanel()->writeButton(), nullptr);
    EXPECT_TRUE(sectionTitles(view).contains("File"));
    // Renders the whole view once, so that painting the failed state is exercised as well.
    view.grab();
}

// A stored track whose file was replaced by a FIFO (or sits on a hung mount) once left the panel at
// "Reading tags…" for ever, and Quit then waited for the blocked reader. The panel now says why at
// once, the row says so after the probe's stall limit, and the window goes without waiting.
TEST(InspectorView, AFileReplacedByAFifoSaysWhyAndTheWindowStillClosesAtOnce) {
    VelmoraTest::TaggingSandbox sandbox;
    TagWritingEnvironment env(VelmoraTest::tagEnvironmentOptions(sandbox));
    // The library and the view are held by pointers so that the test can destroy them at a chosen
    // moment and time it.
    auto lib = std::make_unique<VelmoraTest::InspectorLibrary>();
    const fs::path file = VelmoraTest::makeTaggable(sandbox.path(), "mp3", "-metadata title=Alpha", 1.0);
    // Taken while the file is still a normal one, so the track keeps the size and path of a file
    // that has since changed its nature.
    Track track = VelmoraTest::trackAt(file);
    track.grade = QualityGrade::good;
    fs::remove(file);
    // Nothing ever opens the other end, so a plain blocking open for reading would wait without
    // end.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);

    auto view = std::make_unique<InspectorView>(appContextOf(lib->model()), lib->model(),
                                                [&] { return TagsInspectorPanel::Services::of(env); });
    lib->model().setTracks({track});
    lib->model().setSelectedTrackID(track.id);
    const bool said = VelmoraTest::processEventsUntil(
        [&] {
            if (!view->tagPanel())
                return false;
            for (auto* label : view->tagPanel()->findChildren<QLabel*>())
                if (label->text().contains("it is a FIFO"))
                    return true;
            return false;
        },
        5);
    // The labels are collected only for the failure message, to show what the panel said instead.
    // The check does not abort the test, so the closing time is measured in either case.
    QStringList shown;
    if (view->tagPanel())
        for (auto* label : view->tagPanel()->findChildren<QLabel*>())
            shown << label->text();
    EXPECT_TRUE(said) << "the tag panel never said why: " << shown.join(" | ").toStdString();
    EXPECT_TRUE(VelmoraTest::processEventsUntil(
        [&] { return view->artwork()->state() == ArtworkView::State::noPicture; }, 5));

    const auto closing = std::chrono::steady_clock::now();
    // The view goes first because it refers to the library's model. Together the two must take
    // less than two seconds, which they could not if either waited for a reader stuck on the FIFO.
    view.reset();
    lib.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(2));
}

// A row selected again after its file was replaced by a FIFO shows what the file is now: no tags
// kept from before, and the reason at the top of the column, not only in the tag panel below.
TEST(InspectorView, ARowSelectedAgainAfterItsFileBecameAFifoIsReadAgain) {
    VelmoraTest::InspectorLibrary lib;
    VelmoraTest::TaggingSandbox sandbox;
    TagWritingEnvironment env(VelmoraTest::tagEnvironmentOptions(sandbox));
    const fs::path file = VelmoraTest::makeTaggable(sandbox.path(), "mp3", "-metadata title=Alpha", 1.0);
    InspectorView view(appContextOf(lib.model()), lib.model(),
                       [&] { return TagsInspectorPanel::Services::of(env); });
    view.resize(360, 900);
    view.show();
    const Track track = VelmoraTest::trackAt(file);
    lib.model().setTracks({track});
    lib.model().setSelectedTrackID(track.id);
    // The tags must really have been read once, or the later check that they are gone would prove
    // nothing.
    ASSERT_TRUE(VelmoraTest::processEventsUntil(
        [&] { return view.tagPanel() && view.tagPanel()->readTags().has_value(); }));
    EXPECT_EQ(view.tagPanel()->readTags()->title, std::optional<std::string>("Alpha"));
    VelmoraTest::settle();
    EXPECT_EQ(view.detail()->findChild<QWidget*>("fileProblem"), nullptr);

    // Clearing the selection first makes the next one a new selection of the same id, and the file
    // is swapped in between.
    lib.model().setSelectedTrackID(std::nullopt);
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    lib.model().setSelectedTrackID(track.id);
    // Checked before any event runs: the old tags must vanish with the selection itself and not
    // only once the new read has failed.
    EXPECT_FALSE(view.tagPanel()->readTags().has_value()) << "the tags read before the file changed";
    ASSERT_TRUE(VelmoraTest::processEventsUntil([&] { return view.tagPanel()->loadError().has_value(); }, 5));
    EXPECT_TRUE(view.tagPanel()->loadError()->contains("it is a FIFO"))
        << view.tagPanel()->loadError()->toStdString();
    EXPECT_FALSE(view.tagPanel()->readTags().has_value());
    // The notice in the column arrives separately from the tag panel's error, so it gets a wait of
    // its own.
    ASSERT_TRUE(VelmoraTest::processEventsUntil(
        [&] { return view.detail()->findChild<QWidget*>("fileProblem") != nullptr; }, 5));
    QStringList texts;
    for (auto* label : view.detail()->findChild<QWidget*>("fileProblem")->findChildren<QLabel*>())
        texts << label->text();
    EXPECT_TRUE(texts.join(" ").contains("This file can't be read (it is a FIFO)."))
        << texts.join(" ").toStdString();
    // It stands above the tag panel and the sections.
    QCoreApplication::processEvents();
    // Both positions are mapped into the detail widget, since the two may have different parents;
    // the smaller y is the higher one.
    auto* problem = view.detail()->findChild<QWidget*>("fileProblem");
    EXPECT_LT(problem->mapTo(view.detail(), QPoint()).y(),
              view.tagPanel()->mapTo(view.detail(), QPoint()).y());
}

// Another track starts at the top of the column, not where the last one was scrolled to.
TEST(InspectorView, AnotherTrackStartsAtTheTop) {
    VelmoraTest::InspectorLibrary lib;
    InspectorView view(appContextOf(lib.model()), lib.model(), [] { return TagsInspectorPanel::Services{}; });
    // Kept small so that the column is taller than the window and has something to scroll.
    view.resize(320, 300);
    view.show();
    Track a = VelmoraTest::trackAt(lib.dir.path() / "a.flac");
    Track b = VelmoraTest::trackAt(lib.dir.path() / "b.flac");
    // Both tracks get the same long content. If the second were short, the scroll bar would drop
    // to 0 by itself and the test would pass for the wrong reason.
    for (Track* t : {&a, &b}) {
        t->bpm = 124;
        t->spectralCutoffHz = 16000;
        t->spectrumPoints = {SpectrumPoint{100, -20}, SpectrumPoint{1000, -30}};
        t->qualityNotes = {"One note", "Another note", "A third note"};
    }
    lib.model().setTracks({a, b});
    lib.model().setSelectedTrackID(a.id);
    auto* scroll = view.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    QCoreApplication::processEvents();
    // The bar limits a value to its maximum, so without this room the next line would not scroll
    // as far as intended.
    ASSERT_GT(scroll->verticalScrollBar()->maximum(), 100);
    scroll->verticalScrollBar()->setValue(100);

    lib.model().setSelectedTrackID(b.id);
    QCoreApplication::processEvents();
    EXPECT_EQ(scroll->verticalScrollBar()->value(), 0);
}
