#include "App/Renaming/RenameFlowController.h"

#include <QFutureWatcher>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtConcurrent>

#include "App/Library/LibraryViewModel.h"
#include "App/Renaming/RenameBulkProgressSheet.h"
#include "App/Renaming/RenameBulkProgressViewModel.h"
#include "App/Renaming/RenameBulkReviewModal.h"
#include "App/Shared/GradeStyle.h"
#include "App/Shared/Icons.h"
#include "App/Shared/SheetDialog.h"
#include "App/Tagging/BulkTagFlow.h"
#include "App/Tagging/TagWritingEnvironment.h"
#include "KestruneCore/Services/Renaming/RenameExecutor.h"
#include "KestruneCore/Services/Renaming/RenameLogRepository.h"

using namespace KestruneCore;

namespace {

struct Prepared {
    std::vector<RenamePlanner::Input> inputs;
    std::vector<std::pair<std::string, std::string>> unreadable;
};

} // namespace

RenameFlowController::RenameFlowController(LibraryViewModel& library, TagWritingEnvironment& environment,
                                           QWidget* window)
    : QObject(window), library_(library), environment_(environment), window_(window) {}

RenameFlowController::~RenameFlowController() {
    if (sheet_)
        delete sheet_.data();
    progress_.reset();
}

QString RenameFlowController::unavailableText() {
    return tr("Rename unavailable \u2014 local database failed to open.");
}

RenameBulkReviewModal* RenameFlowController::reviewSheet() const {
    return flow_ && flow_->id() == "review" ? static_cast<RenameBulkReviewModal*>(sheet_.data()) : nullptr;
}

RenameBulkProgressSheet* RenameFlowController::progressSheet() const {
    return flow_ && flow_->id() == "progress" ? qobject_cast<RenameBulkProgressSheet*>(sheet_.data())
                                              : nullptr;
}

void RenameFlowController::startRenameFlow() {
    if (flow_ || preparing_)
        return;
    preparing_ = true;
    emit unloadPlayerRequested();
    const std::vector<Track> tracks = library_.tracks();
    const TagWritingService* service = environment_.service();
    auto* watcher = new QFutureWatcher<std::shared_ptr<Prepared>>(this);
    connect(watcher, &QFutureWatcher<std::shared_ptr<Prepared>>::finished, this, [this, watcher] {
        watcher->deleteLater();
        preparing_ = false;
        auto prepared = watcher->result();
        for (const auto& [path, reason] : prepared->unreadable)
            library_.log().log("rename", "tags_unreadable", {{"path", path}, {"error", reason}});
        setFlow(RenameFlow::review(std::move(prepared->inputs)));
    });
    watcher->setFuture(QtConcurrent::run([tracks, service] {
        auto prepared = std::make_shared<Prepared>();
        for (const Track& track : tracks) {
            const std::string& path = track.fingerprint.absolutePath;
            std::error_code ec;
            if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
                continue;
            // The library's tags where the file's own are not read, as the table shows them.
            ReadTags tags = FilenameTemplate::libraryTags(track);
            if (service && BulkTagFlow::isTaggable(path)) {
                try {
                    tags = service->read(path);
                } catch (const std::exception& e) {
                    prepared->unreadable.emplace_back(path, e.what());
                }
            }
            prepared->inputs.push_back({track, std::move(tags)});
        }
        return prepared;
    }));
}

void RenameFlowController::setFlow(std::optional<RenameFlow> flow) {
    if (sheet_) {
        sheet_->dismiss();
        sheet_->deleteLater();
    }
    flow_ = std::move(flow);
    sheet_ = flow_ ? makeSheet(*flow_) : nullptr;
    if (sheet_)
        sheet_->present();
    emit flowChanged();
}

bool RenameFlowController::makeRenameExecutor() {
    PersistenceController* persistence = library_.persistence();
    if (!persistence)
        return false;
    renameLog_ = std::make_unique<RenameLogRepository>(persistence->dbPool());
    executor_ = std::make_unique<RenameExecutor>(*persistence, *renameLog_, updatingLibrary(library_),
                                                 &library_.log());
    return true;
}

RenameApplyInMemory RenameFlowController::updatingLibrary(LibraryViewModel& library) {
    return [library = QPointer<LibraryViewModel>(&library)](const UUID& id, const std::filesystem::path&,
                                                            const FileFingerprint& fingerprint) {
        QMetaObject::invokeMethod(
            library.data(),
            [library, id, fingerprint] {
                if (library)
                    library->updateTrackFingerprint(id, fingerprint);
            },
            Qt::QueuedConnection);
    };
}

SheetDialog* RenameFlowController::makeSheet(const RenameFlow& flow) {
    if (const auto* review = std::get_if<RenameFlow::Review>(&flow.state)) {
        const QString initial = FilenameTemplatePresets::all.empty()
                                    ? QStringLiteral("{title}")
                                    : QString::fromUtf8(FilenameTemplatePresets::all.front().templateText);
        auto* sheet = new RenameBulkReviewModal(review->tracks, initial, review->previewTrack,
                                                review->previewTags, window_);
        connect(sheet, &RenameBulkReviewModal::applyRequested, this,
                [this](const std::vector<RenamePlan>& plans) { setFlow(RenameFlow::progress(plans)); });
        connect(sheet, &RenameBulkReviewModal::cancelRequested, this, [this] { setFlow(std::nullopt); });
        return sheet;
    }
    const auto& plans = std::get<RenameFlow::Progress>(flow.state).plans;
    if (progress_ && progress_->phase() == RenameBulkProgressViewModel::Phase::running)
        return nullptr; // one batch at a time; cannot happen while its sheet is up
    progress_.reset();
    if (!makeRenameExecutor()) {
        auto* sheet = new SheetDialog(window_);
        auto* layout = new QVBoxLayout(sheet);
        layout->setContentsMargins(32, 32, 32, 32);
        layout->setSpacing(12);
        auto* icon = new QLabel;
        icon->setPixmap(Icons::symbol("exclamationmark.triangle.fill", GradeStyle::orange()).pixmap(40, 40));
        icon->setAlignment(Qt::AlignCenter);
        layout->addWidget(icon);
        auto* text = new QLabel(unavailableText());
        text->setObjectName("unavailableText");
        text->setWordWrap(true);
        text->setAlignment(Qt::AlignCenter);
        layout->addWidget(text);
        auto* close = new QPushButton(tr("Close"));
        close->setDefault(true);
        connect(close, &QPushButton::clicked, this, [this] { setFlow(std::nullopt); });
        layout->addWidget(close, 0, Qt::AlignCenter);
        sheet->setFixedWidth(380);
        connect(sheet, &SheetDialog::dismissRequested, this, [this] { setFlow(std::nullopt); });
        return sheet;
    }
    progress_ = std::make_unique<RenameBulkProgressViewModel>(*executor_, library_.log());
    auto* sheet = new RenameBulkProgressSheet(*progress_, plans, window_);
    connect(sheet, &RenameBulkProgressSheet::doneRequested, this, [this] { setFlow(std::nullopt); });
    return sheet;
}
