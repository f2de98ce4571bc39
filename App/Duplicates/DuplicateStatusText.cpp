/*
 * Turns the state of a folder scan, a fingerprint run and a file move into display text. The
 * functions keep no state: each builds its text from its arguments alone, so a changed count shows
 * only after another call. In the two banner functions a fingerprint total of at least 1 takes
 * precedence over the scan phase, so title and detail agree only when both are given the same
 * total and scan.
 */
#include "App/Duplicates/DuplicateStatusText.h"

#include <cmath>

#include <QObject>
#include <QStringList>

#include <fmt/format.h>

#include "App/Shared/Formatters.h"
#include "App/Shared/QtText.h"

using Phase = DuplicateFinderViewModel::Phase;

namespace DuplicateStatusText {

QString progressTitle(int, int total, const ScanPhase& scan) {
    if (total >= 1)
        return QObject::tr("Computing fingerprints");
    switch (scan.kind) {
    case ScanPhase::Kind::scanning:
        // The test is whether a total is present, not how large it is; until one is known the scan
        // counts as discovery.
        return scan.total ? QObject::tr("Scanning") : QObject::tr("Discovering audio files\u2026");
    case ScanPhase::Kind::completed:
        return QObject::tr("Finishing up\u2026");
    default:
        return QObject::tr("Processing audio\u2026");
    }
}

// While fingerprints are computed the count is the whole text. Otherwise the known parts are
// joined as count, speed, time left: 3 of 10 files at 2.5 per second with 3 seconds left gives "3
// of 10 files · 2.5 files/sec · ~3s remaining". With no part known the text is empty.
QString progressDetail(int processed, int total, const ScanPhase& scan, double filesPerSecond,
                       std::optional<double> secondsRemaining) {
    if (total >= 1)
        return qs(fmt::format("{} of {} files", processed, total));
    QStringList parts;
    if (scan.kind == ScanPhase::Kind::scanning) {
        if (scan.total)
            parts << qs(fmt::format("{} of {} files", scan.processed, *scan.total));
        else
            parts << qs(Formatters::counted(scan.processed, "file", "files") + " discovered");
    }
    if (filesPerSecond > 0)
        parts << qs(fmt::format("{:.1f} files/sec", filesPerSecond));
    // Drops estimates of ten hours or more as well as zero, negative, infinite and NaN ones, so
    // formatETA rounds only a small finite number here.
    if (secondsRemaining && *secondsRemaining > 0 && *secondsRemaining < 36000)
        parts << formatETA(*secondsRemaining);
    return parts.join(QStringLiteral(" \u00B7 "));
}

QString formatETA(double seconds) {
    // Rounding comes before the unit is chosen: 59.6 becomes 60 and reads "~1m 0s remaining"
    // instead of "~60s remaining".
    const long long r = std::llround(seconds);
    if (r >= 3600)
        return qs(fmt::format("~{}h {}m remaining", r / 3600, (r / 60) % 60));
    if (r >= 60)
        return qs(fmt::format("~{}m {}s remaining", r / 60, r % 60));
    return qs(fmt::format("~{}s remaining", r));
}

QString status(const Phase& phase, std::size_t tracks, std::size_t groups, std::size_t collisions) {
    switch (phase.kind) {
    case Phase::Kind::idle:
        return QObject::tr("Idle");
    case Phase::Kind::loading:
        return QObject::tr("Loading\u2026");
    case Phase::Kind::computingFingerprints:
        // Before a total is known a fraction would read "0/0", so a general text stands in.
        if (phase.total < 1)
            return QObject::tr("Processing audio\u2026");
        return qs(fmt::format("Computing fingerprints {}/{}", phase.processed, phase.total));
    case Phase::Kind::failed:
        return QObject::tr("Failed: ") + qs(phase.message);
    case Phase::Kind::ready:
        return qs(fmt::format("Ready \u00B7 {} \u00B7 {} \u00B7 {}",
                              Formatters::counted(tracks, "track", "tracks"),
                              Formatters::counted(groups, "duplicate group", "duplicate groups"),
                              Formatters::counted(collisions, "name collision", "name collisions")));
    case Phase::Kind::noTracks:
        return QObject::tr("No music folders added yet");
    case Phase::Kind::noFingerprints:
        return QObject::tr("No fingerprints computed");
    }
    return {};
}

QString actionReport(const DuplicateFinderViewModel::ActionReport& r) {
    const bool trash = r.kind == DuplicateFinderViewModel::ConfirmationKind::Kind::trash;
    std::string text = fmt::format("Moved {} file{} to {}", r.moved, r.moved == 1 ? "" : "s",
                                   trash ? "the Trash" : "the review folder");
    if (r.skipped > 0)
        text += fmt::format(" \u00B7 {} skipped (name taken at the destination)", r.skipped);
    // A file that failed may be gone already (trashed elsewhere), so the reason says where it is.
    if (r.failed == 1)
        text += fmt::format(" \u00B7 1 file was not moved: {}", r.firstError);
    else if (r.failed > 1)
        text += fmt::format(" \u00B7 {} files were not moved. The first: {}", r.failed, r.firstError);
    // Goes on a line of its own below the counts and does not replace them, because the moves they
    // report still stand.
    if (r.recordError)
        text += "\n" + *r.recordError;
    return qs(text);
}

} // namespace DuplicateStatusText
