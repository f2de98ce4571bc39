/*
 * Turns the view model's scan phase, tracks and grade counts into text, icon names and colours,
 * without touching a widget. describe() chooses by scan phase and, when idle, by whether there are
 * tracks or sources; it also tells the caller whether to show the counts. chips() gives those
 * counts as separate coloured items, and summary() joins them into one string.
 */
#include "App/Library/StatusText.h"

#include <fmt/format.h>

#include <QObject>

#include "App/Shared/Formatters.h"
#include "App/Shared/GradeStyle.h"
#include "App/Library/LibraryViewModel.h"

using KestruneCore::QualityGrade;

namespace StatusText {

// The track total comes first, even at zero, with an invalid colour that leaves the choice to the
// caller. With 12 tracks, 3 poor and 9 good, the chips read 12 tracks, 3 poor, 9 good.
std::vector<Chip> chips(const LibraryViewModel& library) {
    const std::size_t n = library.tracks().size();
    std::vector<Chip> out{
        {static_cast<int>(n), n == 1 ? QObject::tr("track") : QObject::tr("tracks"), QColor()}};
    const auto counts = library.gradeCounts();
    // This array fixes the display order, whatever order the counts are stored in; summary()
    // repeats it and must be kept in step.
    const std::pair<QualityGrade, const char*> order[] = {{QualityGrade::poor, "poor"},
                                                          {QualityGrade::acceptable, "acceptable"},
                                                          {QualityGrade::good, "good"},
                                                          {QualityGrade::excellent, "excellent"},
                                                          {QualityGrade::failed, "failed"}};
    for (const auto& [grade, label] : order) {
        auto it = counts.find(grade);
        // A grade may be absent or present with zero; both are left out.
        if (it != counts.end() && it->second > 0)
            out.push_back({it->second, QObject::tr(label), GradeStyle::color(grade)});
    }
    return out;
}

QString summary(const LibraryViewModel& library) {
    QStringList parts;
    parts << QString::fromStdString(Formatters::counted(library.tracks().size(), "track", "tracks"));
    const auto counts = library.gradeCounts();
    const std::pair<QualityGrade, const char*> chips[] = {{QualityGrade::poor, "poor"},
                                                          {QualityGrade::acceptable, "acceptable"},
                                                          {QualityGrade::good, "good"},
                                                          {QualityGrade::excellent, "excellent"},
                                                          {QualityGrade::failed, "failed"}};
    for (const auto& [grade, label] : chips) {
        auto it = counts.find(grade);
        if (it != counts.end() && it->second > 0)
            parts << QString::number(it->second) + " " + QObject::tr(label);
    }
    // Three spaces part the entries, since each has a space of its own: "3 poor   9 good".
    return parts.join("   ");
}

// "Scanned 150 — 109 not saved: disk full": a scan whose results were not all kept never reads as
// a success.
QString notSavedText(const LibraryViewModel& library) {
    const KestruneCore::ScanSummary& summary = library.scanPhase().summary;
    // Without persistence nothing could be kept, so the whole total counts as not saved and the
    // summary's own count and reason are passed over: 150 files give "Scanned 150 — 150 not saved:
    // the library is unavailable".
    const bool noLibrary = !library.store().persistence();
    const auto count = noLibrary ? summary.totalFiles : summary.notSaved;
    const std::string reason = noLibrary ? "the library is unavailable" : summary.notSavedReason;
    // The reason is filled in last, so a "%1" inside it is not taken for a place marker.
    return QObject::tr("Scanned %1 \u2014 %2 not saved: %3")
        .arg(summary.totalFiles)
        .arg(count)
        .arg(QString::fromStdString(reason));
}

// A scan's outcome takes precedence over the tracks and sources, which are looked at only when
// idle.
Status describe(const LibraryViewModel& library) {
    const ScanPhase& phase = library.scanPhase();
    switch (phase.kind) {
    case ScanPhase::Kind::scanning:
        // With a total this reads "Scanning 40/150", without one "Scanning 40…".
        return {nullptr,
                {},
                phase.total ? QObject::tr("Scanning %1/%2").arg(phase.processed).arg(*phase.total)
                            : QObject::tr("Scanning %1\u2026").arg(phase.processed)};
    case ScanPhase::Kind::completed:
        // Missing persistence counts as a failure only when the store also reports a fault;
        // without one, and with nothing unsaved, the scan reads as a success.
        if (phase.summary.notSaved > 0 || (!library.store().persistence() && library.store().fault()))
            return {"exclamationmark.triangle.fill", GradeStyle::red(), notSavedText(library)};
        // Seconds are rounded to one decimal, 3.27 to "3.3". The closing true asks for the counts
        // beside the text.
        return {"checkmark.circle.fill", GradeStyle::green(),
                QObject::tr("Scanned %1 in %2s")
                    .arg(QString::fromStdString(Formatters::counted(
                        static_cast<std::size_t>(phase.summary.totalFiles), "track", "tracks")))
                    .arg(QString::fromStdString(fmt::format("{:.1f}", phase.summary.elapsedSeconds))),
                true};
    case ScanPhase::Kind::failed:
        return {"exclamationmark.triangle.fill", GradeStyle::red(), QString::fromStdString(phase.message)};
    case ScanPhase::Kind::cancelled:
        return {"stop.circle", {}, QObject::tr("Scan cancelled.")};
    case ScanPhase::Kind::idle:
        break;
    }
    // The empty text lets the counts stand alone.
    if (!library.tracks().empty())
        return {nullptr, {}, QString(), true};
    // Sources without tracks: a folder has been added, so the prompt to add one would mislead.
    if (!library.librarySources().empty())
        return {nullptr, {}, QObject::tr("Ready.")};
    return {nullptr, {}, QObject::tr("Add a folder to get started.")};
}

} // namespace StatusText
