// The bulk review and write sheets over a large library (run by hand):
//   build/bench/bulk_review [N]          N real files (default 5000) in a temporary folder
// Renders one short MP3 with ffmpeg and copies it N times. Times, with the sheets shown
// (offscreen), the median and the slowest of several: preset_ms, one safety-preset change of the
// tag review; filter_ms, one filter toggle; replan_ms, one keystroke in the rename template (a
// re-plan of all N files; plan_core_ms the planner alone); rss_mb, the peak resident memory. Then writes
// 1,000 of the files through the bulk progress model while a 5 ms timer watches the event loop
// (max_loop_wait_ms: the longest the loop was late), and 1,000 others through the coordinator alone;
// write_overhead is the first time over the second. Prints one JSON line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTimer>
#include <QToolButton>

#include <fmt/format.h>

#include "App/Renaming/RenameBulkReviewListModel.h"
#include "App/Renaming/RenameBulkReviewModal.h"
#include "App/Renaming/RenameTemplateEditor.h"
#include "App/Tagging/SafetyPresetPicker.h"
#include "App/Tagging/TagWritingEnvironment.h"
#include "App/Tagging/TagsBulkFilters.h"
#include "App/Tagging/TagsBulkProgressViewModel.h"
#include "App/Tagging/TagsBulkReviewListModel.h"
#include "App/Tagging/TagsBulkReviewModal.h"
#include "bench/BenchSupport.h"
#include "KestruneSupport/FileOps.h"

using namespace KestruneCore;
namespace fs = std::filesystem;

namespace {

double msOf(const std::function<void()>& body) {
    return VelmoraBench::secondsOf(body) * 1000.0;
}

// The middle of the timings and the slowest, of one kind of action repeated.
struct Timings {
    std::vector<double> ms;
    void add(double value) { ms.push_back(value); }
    double median() {
        std::sort(ms.begin(), ms.end());
        return ms.empty() ? 0 : ms[ms.size() / 2];
    }
    double max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

void settle() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

} // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    const fs::path root = KestruneSupport::privateTemporaryDirectory() / "bulk-review-bench";
    fs::create_directories(root / "music");
    const fs::path source = root / "source.mp3";
    const std::string render = fmt::format(
        "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i 'sine=frequency=440:duration=1' -ac 2 "
        "-c:a libmp3lame -b:a 128k '{}'",
        source.string());
    if (std::system(render.c_str()) != 0) {
        std::fprintf(stderr, "bulk_review: ffmpeg could not render the test file\n");
        return 1;
    }
    KestruneSupport::DebugLog debugLog(KestruneSupport::DebugLog::Options{root / "Logs", {}, false});
    TagWritingEnvironment::Options options;
    options.databaseURL = [&] { return root / "library.sqlite"; };
    options.backupRoot = [&] { return root / "backups"; };
    options.fallbackFolder = [&] { return root / "private"; };
    options.debugLog = &debugLog;
    TagWritingEnvironment environment(options);

    const int writes = std::min(1000, n / 2);
    std::vector<Track> tracks;
    tracks.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const fs::path file = root / "music" / fmt::format("track {:05}.mp3", i);
        fs::copy_file(source, file, fs::copy_options::overwrite_existing);
        Track t;
        t.id = KestruneSupport::UUID::random();
        t.fingerprint = *FileFingerprint::read(file);
        t.bpm = 120.0 + i % 20;
        t.key = MusicalKey(i % 12, i % 2 ? MusicalMode::minor : MusicalMode::major);
        t.loudnessLUFS = -9.0;
        t.truePeakDBTP = -0.5;
        t.grade = i % 3 ? QualityGrade::excellent : QualityGrade::acceptable;
        tracks.push_back(std::move(t));
    }

    // The tag review, as the flow builds it.
    std::vector<TagsBulkReview::Item> items;
    std::vector<RenamePlanner::Input> inputs;
    const double readMs = msOf([&] {
        for (const Track& t : tracks) {
            ReadTags tags = environment.service()->read(t.url());
            items.push_back(
                TagsBulkReview::Item::forTrack(t, t.displayName(), tags, SafetyPreset::recommended));
            inputs.push_back({t, std::move(tags)});
        }
    });
    TagsBulkReviewListModel review(
        std::make_unique<TagsBulkReview>(std::move(items), SafetyPreset::recommended));
    TagsBulkReviewModal tagSheet(review, QString());
    tagSheet.show();
    settle();
    Timings preset;
    for (int round = 0; round < 3; ++round)
        for (SafetyPreset p :
             {SafetyPreset::conservative, SafetyPreset::aggressive, SafetyPreset::recommended})
            preset.add(msOf([&] {
                tagSheet.presetPicker().segment(p).click();
                settle();
            }));
    Timings filter;
    for (int i = 0; i < 8; ++i)
        filter.add(msOf([&] {
            (i % 4 < 2 ? tagSheet.filters().gradeAB() : tagSheet.filters().changesOnly()).click();
            settle();
        }));
    tagSheet.hide();

    RenameBulkReviewModal renameSheet(inputs, "{title}", inputs.front().track, inputs.front().tags);
    renameSheet.show();
    settle();
    Timings replan;
    QLineEdit& field = renameSheet.editor().field();
    field.setFocus();
    std::vector<std::pair<int, QString>> keys{{Qt::Key_End, ""}};
    for (int i = 0; i < 4; ++i) {
        keys.emplace_back(Qt::Key_X, "x");
        keys.emplace_back(Qt::Key_Backspace, "");
    }
    for (const auto& [key, text] : keys) {
        const double ms = msOf([&] {
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
            QCoreApplication::sendEvent(&field, &press);
            settle();
        });
        if (key != Qt::Key_End)
            replan.add(ms);
    }
    Timings plan;
    for (int i = 0; i < 5; ++i)
        plan.add(msOf([&] { (void)RenamePlanner::plan(inputs, FilenameTemplate{"{title} - {bpm}"}); }));
    renameSheet.hide();
    const double rssMB = VelmoraBench::peakRSSMegabytes();

    // Writes: the coordinator alone, and through the progress model with the loop watched.
    const TagFieldPolicySet policy = toPolicySet(SafetyPreset::recommended);
    auto requestsFor = [&](int from) {
        std::vector<BulkTagWriteItem> out;
        for (int i = from; i < from + writes; ++i)
            out.emplace_back(tracks[static_cast<std::size_t>(i)].url(),
                             TagWriteRequest::fromTrack(tracks[static_cast<std::size_t>(i)]));
        return out;
    };
    // Two rounds on two sets of files: each way writes one set for the first time and the other
    // again, so that neither gains from the other's disk cache or file state.
    BulkTagWriteCoordinator coordinator(*environment.service(), debugLog);
    double aloneMs = 0;
    double modelMs = 0;
    double maxLate = 0;
    int accepted = 0;
    for (int round = 0; round < 2; ++round) {
        aloneMs += msOf([&] {
            auto job = coordinator.write(requestsFor(round == 0 ? 0 : writes), policy);
            while (job->events().next())
                ;
        });
        TagsBulkProgressViewModel progress(coordinator, requestsFor(round == 0 ? writes : 0), policy);
        QElapsedTimer sinceTick;
        QTimer watch;
        watch.setInterval(5);
        QObject::connect(&watch, &QTimer::timeout, [&] {
            maxLate = std::max(maxLate, static_cast<double>(sinceTick.nsecsElapsed()) / 1e6 - 5.0);
            sinceTick.restart();
        });
        modelMs += msOf([&] {
            sinceTick.start();
            watch.start();
            progress.start();
            while (!progress.summary())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            watch.stop();
        });
        accepted += progress.summary()->accepted;
    }

    std::printf(
        "%s\n",
        fmt::format(
            "{{\"files\": {}, \"read_ms\": {:.1f}, \"preset_ms\": {:.2f}, \"preset_max_ms\": {:.2f}, "
            "\"filter_ms\": {:.2f}, \"filter_max_ms\": {:.2f}, \"replan_ms\": {:.2f}, \"replan_max_ms\": "
            "{:.2f}, "
            "\"plan_core_ms\": {:.2f}, \"rss_mb\": {:.1f}, \"writes\": {}, \"coordinator_ms\": {:.1f}, "
            "\"progress_model_ms\": {:.1f}, \"write_overhead\": {:.3f}, \"max_loop_wait_ms\": {:.2f}, "
            "\"accepted\": {}}}",
            n, readMs, preset.median(), preset.max(), filter.median(), filter.max(), replan.median(),
            replan.max(), plan.median(), rssMB, writes, aloneMs, modelMs, modelMs / aloneMs,
            std::max(0.0, maxLate), accepted)
            .c_str());
    fs::remove_all(root);
    return 0;
}
