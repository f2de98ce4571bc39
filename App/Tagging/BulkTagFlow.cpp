/*
 * Leads a set of tracks through sheets shown one at a time: reading the tags, reviewing the
 * changes, writing them. present() swaps sheet and phase together, and the phase tells which type
 * the shared sheet pointer may be cast to. The file fingerprints taken during the reading are kept
 * until the write, where each file is compared with its own before it is touched. The models
 * behind the sheets belong to this object and must outlive them.
 */
#include "App/Tagging/BulkTagFlow.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "App/Shared/SheetDialog.h"
#include "App/Tagging/TagWritingEnvironment.h"
#include "App/Tagging/TagsBulkProgressSheet.h"
#include "App/Tagging/TagsBulkProgressViewModel.h"
#include "App/Tagging/TagsBulkReviewListModel.h"
#include "App/Tagging/TagsBulkReviewModal.h"
#include "KestruneCore/Services/Tagging/TagErrorText.h"
#include "KestruneCore/Services/Tagging/TagReadJob.h"
#include "KestruneSupport/PathText.h"

using namespace KestruneCore;
namespace fs = std::filesystem;

namespace {

// The request cut down to the fields the review showed as written.
TagWriteRequest reviewedPart(TagWriteRequest request, const TagDiff& diff) {
    // Goes through the fields and empties those the diff does not write. If only genre and bpm are
    // to be written, title, artist and the rest are reset and those two stay. A field that had no
    // case in the switch would go out although the review did not show it as written.
    for (TagField field : kTagFieldsInRequestOrder) {
        if (diff.willWrite(field))
            continue;
        switch (field) {
        case TagField::title:
            request.title.reset();
            break;
        case TagField::artist:
            request.artist.reset();
            break;
        case TagField::album:
            request.album.reset();
            break;
        case TagField::year:
            request.year.reset();
            break;
        case TagField::genre:
            request.genre.reset();
            break;
        case TagField::bpm:
            request.bpm.reset();
            break;
        case TagField::camelotKey:
            request.camelotKey.reset();
            break;
        case TagField::musicalKey:
            request.musicalKey.reset();
            break;
        case TagField::lufsIntegrated:
            request.lufsIntegrated.reset();
            break;
        case TagField::truePeakDB:
            request.truePeakDB.reset();
            break;
        case TagField::qualityGrade:
            request.qualityGrade.reset();
            break;
        case TagField::transcodeSuspected:
            request.transcodeSuspected.reset();
            break;
        }
    }
    // Free-form fields are not part of the review, so none go out.
    request.customFields.clear();
    return request;
}

} // namespace

// What the reading gathers for the review. The callback that takes the outcomes fills it and the
// one that runs at the end hands it on, so both hold it through a shared pointer.
struct BulkTagFlow::Prepared {
    std::vector<TagsBulkReview::Item> items;
    std::unordered_map<std::string, FileFingerprint> files;
    std::vector<std::pair<std::string, std::string>> unreadable; // path, reason
    // Listed files of formats whose tags are never written.
    std::vector<fs::path> notWritten;
};

// The window is the parent as well, so the flow is deleted with it at the latest.
BulkTagFlow::BulkTagFlow(const AppContext& context, QWidget* window)
    : QObject(window), log_(context.log), environment_(context.tagWritingEnvironment()), window_(window) {}

// Deleted at once and not with deleteLater: the sheet refers to models that are members here, and
// those go as soon as this body has run.
BulkTagFlow::~BulkTagFlow() {
    if (sheet_)
        delete sheet_.data();
}

QString BulkTagFlow::unavailableReason() const {
    return environment_.state() == TagWritingEnvironment::State::disabled
               ? QString::fromStdString(environment_.message())
               : QString();
}

QString BulkTagFlow::undoNotice() const {
    return environment_.state() == TagWritingEnvironment::State::noUndoThisLaunch
               ? QString::fromStdString(environment_.message())
               : QString();
}

TagsBulkReviewModal* BulkTagFlow::reviewSheet() const {
    // The cast is valid only in this phase, since the same pointer holds the reading and the
    // progress sheet at other times.
    return phase_ == Phase::review ? static_cast<TagsBulkReviewModal*>(sheet_.data()) : nullptr;
}

TagsBulkProgressSheet* BulkTagFlow::progressSheet() const {
    return phase_ == Phase::writing ? static_cast<TagsBulkProgressSheet*>(sheet_.data()) : nullptr;
}

// Replaces the current sheet; a null sheet with Phase::none ends the flow. The old one goes with
// deleteLater because this can run inside one of its own signals, as when the review asks for the
// write.
void BulkTagFlow::present(SheetDialog* sheet, Phase phase) {
    if (sheet_) {
        sheet_->dismiss();
        sheet_->deleteLater();
    }
    sheet_ = sheet;
    phase_ = phase;
    if (sheet)
        sheet->present();
    // Sent last, so that listeners find the new sheet and phase already in place.
    emit phaseChanged();
}

void BulkTagFlow::prepareBulkReview(std::vector<Track> tracks) {
    // One run at a time, and none without a service to read and write with; the call then does
    // nothing.
    if (phase_ != Phase::none || !environment_.service())
        return;
    auto* preparing = new SheetDialog(window_);
    preparing->setFixedSize(360, 140);
    auto* layout = new QVBoxLayout(preparing);
    auto* spinner = new QProgressBar;
    // An empty range makes the bar show activity without a percentage.
    spinner->setRange(0, 0);
    layout->addWidget(spinner);
    auto* text = new QLabel(tr("Reading tags from %1 files\u2026").arg(tracks.size()));
    text->setAlignment(Qt::AlignCenter);
    text->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(text);
    present(preparing, Phase::preparing);

    auto prepared = std::make_shared<Prepared>();
    preparation_ = std::make_unique<JobWatcher<TagReadOutcome>>(
        TagReadJob::start(std::move(tracks), environment_.service()),
        [prepared](std::vector<TagReadOutcome> outcomes) {
            for (auto& outcome : outcomes) {
                const std::string& path = outcome.track.fingerprint.absolutePath;
                // Without a fingerprint of the file there is nothing to compare before writing, so
                // the track is left out of the review.
                if (!outcome.file)
                    continue;
                if (!outcome.taggable) {
                    prepared->notWritten.emplace_back(path);
                    continue;
                }
                // Unreadable tags are still reviewed, against empty tags; the reason goes to the
                // debug log.
                if (outcome.failure)
                    prepared->unreadable.emplace_back(path, *outcome.failure);
                // Size and time as they were at the reading; write() uses them to tell whether the
                // file has changed since.
                prepared->files[path] = *outcome.file;
                prepared->items.push_back(TagsBulkReview::Item::forTrack(
                    outcome.track, outcome.track.displayName(), outcome.tags.value_or(ReadTags{}),
                    SafetyPreset::recommended));
            }
        },
        [this, prepared] { showReview(prepared); });
}

void BulkTagFlow::showReview(std::shared_ptr<Prepared> prepared) {
    for (const auto& [path, reason] : prepared->unreadable)
        log_.log("tagging.bulk", "tags_unreadable",
                 {{"path", KestruneSupport::storedPathText(path)}, {"error", reason}});
    reviewedFiles_ = std::move(prepared->files);
    review_ = std::make_unique<TagsBulkReviewListModel>(
        std::make_unique<TagsBulkReview>(std::move(prepared->items), SafetyPreset::recommended));
    // The sheet works on the model by reference, so review_ is set before it is made and kept
    // until the flow has ended.
    auto* sheet = new TagsBulkReviewModal(
        *review_, undoNotice(), QString::fromStdString(TagErrorText::skippedFiles(prepared->notWritten)),
        window_);
    connect(sheet, &TagsBulkReviewModal::closeRequested, this, &BulkTagFlow::end);
    connect(sheet, &TagsBulkReviewModal::writeRequested, this, &BulkTagFlow::write);
    present(sheet, Phase::review);
}

void BulkTagFlow::write(const std::vector<BulkTagWriteItem>& selected) {
    std::unordered_map<std::string, const TagDiff*> diffs;
    // Pointers into the review's own items, which stay in place while this method runs. Each
    // selected file must come from this review, as at() below throws for a path it does not know.
    for (const auto& item : review_->review().items())
        diffs[item.fileURL.string()] = &item.diff;
    std::vector<BulkTagWriteItem> requests;
    requests.reserve(selected.size());
    for (const auto& [url, request] : selected)
        requests.emplace_back(url, reviewedPart(request, *diffs.at(url.string())));
    const TagFieldPolicySet policy = toPolicySet(review_->review().safetyPreset());
    // Carries its own copy of the fingerprints, so it does not depend on this object. A returned
    // text is the reason to leave the file alone; nullopt lets the write go ahead. A file of the
    // same size but with a new modification time counts as changed.
    auto precheck = [files = reviewedFiles_](const fs::path& url) -> std::optional<std::string> {
        const auto now = FileFingerprint::read(url);
        if (!now)
            return "The file is no longer on disk (or is no longer a regular file); nothing was written.";
        auto it = files.find(url.string());
        if (it != files.end() && (it->second.size != now->size || it->second.mtime != now->mtime))
            return "The file changed after the review; nothing was written to it.";
        return std::nullopt;
    };
    progress_ = std::make_unique<TagsBulkProgressViewModel>(BulkTagWriteCoordinator(*environment_.service()),
                                                            std::move(requests), policy, std::move(precheck));
    auto* sheet = new TagsBulkProgressSheet(*progress_, undoNotice(), window_);
    connect(sheet, &TagsBulkProgressSheet::doneRequested, this, &BulkTagFlow::end);
    present(sheet, Phase::writing);
}

void BulkTagFlow::end() {
    present(nullptr, Phase::none);
    // The sheets go with deleteLater; their models after them.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // A new run may have begun before this queued call came up; its models must not be
            // dropped here.
            if (phase_ != Phase::none)
                return;
            review_.reset();
            progress_.reset();
        },
        Qt::QueuedConnection);
}
