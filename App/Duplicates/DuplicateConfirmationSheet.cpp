/*
 * Asks the user to confirm moving tracks to the trash or a review folder and reports the answer
 * through two callbacks. The texts are built once, in the constructor, from the stored destination
 * and tracks. Cancel and reject() both call onCancel_, while the move button hands the chosen
 * conflict strategy to onProceed_. The dialog does not close itself in either case, so its owner
 * has to dismiss it in the callback.
 */
#include "App/Duplicates/DuplicateConfirmationSheet.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "App/Shared/Formatters.h"
#include "App/Shared/QtText.h"

using namespace KestruneCore;

namespace {

// Paths can contain characters that Qt would take for markup, so the text format is fixed to
// plain.
QLabel* plainLabel(const QString& text) {
    auto* l = new QLabel(text);
    l->setTextFormat(Qt::PlainText);
    return l;
}

} // namespace

DuplicateConfirmationSheet::DuplicateConfirmationSheet(Destination destination, std::vector<Track> tracks,
                                                       std::function<void()> onCancel,
                                                       std::function<void(ConflictStrategy)> onProceed,
                                                       QWidget* parent)
    : QDialog(parent), destination_(std::move(destination)), tracks_(std::move(tracks)),
      onCancel_(std::move(onCancel)), onProceed_(std::move(onProceed)) {
    setWindowTitle(title());
    setMinimumWidth(520);
    setMaximumWidth(720);
    // Decides the destination text, whether the conflict picker exists, the wording of the note
    // and the colour of the move button.
    const bool trash = destination_.kind == Destination::Kind::trash;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(14);
    auto* heading = plainLabel(title());
    QFont hf = heading->font();
    hf.setBold(true);
    heading->setFont(hf);
    layout->addWidget(heading);
    auto* size =
        plainLabel(tr("Total size: %1").arg(QString::fromStdString(Formatters::fileSize(totalSize()))));
    size->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(size);
    destinationLabel_ = plainLabel(tr("Destination: %1")
                                       .arg(trash ? tr("Trash (recoverable until emptied)")
                                                  : QString::fromStdString(destination_.folder.string())));
    destinationLabel_->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(destinationLabel_);
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);

    auto* paths = new QWidget;
    auto* pathsLayout = new QVBoxLayout(paths);
    pathsLayout->setContentsMargins(0, 0, 0, 0);
    pathsLayout->setSpacing(2);
    QFont mono(QStringLiteral("monospace"));
    mono.setPointSizeF(font().pointSizeF() * 0.88);
    for (const Track& t : tracks_) {
        auto* p = plainLabel(shownPath(t.fingerprint.absolutePath));
        p->setFont(mono);
        pathsLayout->addWidget(p);
    }
    // The scroll area stretches this widget to its own height, so the stretch keeps a short list
    // at the top.
    pathsLayout->addStretch();
    auto* scroll = new QScrollArea;
    scroll->setWidget(paths);
    scroll->setWidgetResizable(true);
    // A long list scrolls inside 200 pixels instead of pushing the buttons down.
    scroll->setMaximumHeight(200);
    scroll->setFrameShape(QFrame::NoFrame);
    layout->addWidget(scroll);

    // The question of name conflicts is put only for a review folder. Each item carries its enum
    // value as data, so conflictStrategy() depends neither on the order nor on the translated
    // text.
    if (!trash) {
        auto* form = new QFormLayout;
        picker_ = new QComboBox;
        picker_->addItem(tr("Append timestamp"), static_cast<int>(ConflictStrategy::appendTimestamp));
        picker_->addItem(tr("Append counter"), static_cast<int>(ConflictStrategy::appendCounter));
        picker_->addItem(tr("Skip"), static_cast<int>(ConflictStrategy::skip));
        form->addRow(tr("If file exists at destination:"), picker_);
        layout->addLayout(form);
    }
    auto* note =
        plainLabel(tr("These moves are not undone by \u201CUndo Last Library Action\u201D; the files stay "
                      "recoverable in the %1.")
                       .arg(trash ? tr("Trash") : tr("review folder")));
    note->setWordWrap(true);
    QFont nf = note->font();
    nf.setPointSizeF(nf.pointSizeF() * 0.88);
    note->setFont(nf);
    note->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(note);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancel_ = new QPushButton(tr("Cancel"));
    // A dialog's push buttons are auto-default, so a focused Cancel would take over the Enter key.
    // With this off, Enter stays with the move button.
    cancel_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, this, [this] { onCancel_(); });
    buttons->addWidget(cancel_);
    move_ = new QPushButton(moveButtonText());
    move_->setDefault(true);
    move_->setStyleSheet(
        trash ? QStringLiteral("QPushButton { background: #c81e1e; color: white; padding: 4px 12px; }")
              : QStringLiteral("QPushButton { background: palette(highlight); color: "
                               "palette(highlighted-text); padding: 4px 12px; }"));
    // The strategy is read at the click, so the latest choice in the picker counts.
    connect(move_, &QPushButton::clicked, this, [this] { onProceed_(conflictStrategy()); });
    buttons->addWidget(move_);
    layout->addLayout(buttons);
}

QString DuplicateConfirmationSheet::title() const {
    return QString::fromStdString(
        fmt::format("Move {} to {}", Formatters::counted(tracks_.size(), "file", "files"),
                    destination_.kind == Destination::Kind::trash ? "\u232B Trash?" : "Review Folder?"));
}

// Summed in 64 bits: two files of 3,000,000,000 bytes give 6,000,000,000, more than 32 bits can
// hold. No tracks give 0.
std::int64_t DuplicateConfirmationSheet::totalSize() const {
    std::int64_t sum = 0;
    for (const Track& t : tracks_)
        sum += t.fingerprint.size;
    return sum;
}

QString DuplicateConfirmationSheet::moveButtonText() const {
    return QString::fromStdString(
        fmt::format("Move {} \u2192", Formatters::counted(tracks_.size(), "file", "files")));
}

// Without a picker, as for the trash, the answer is appendTimestamp, which is also the picker's
// first entry.
ConflictStrategy DuplicateConfirmationSheet::conflictStrategy() const {
    return picker_ ? static_cast<ConflictStrategy>(picker_->currentData().toInt())
                   : ConflictStrategy::appendTimestamp;
}

// Does nothing when there is no picker. Otherwise it finds the entry by its stored enum value.
void DuplicateConfirmationSheet::setConflictStrategy(ConflictStrategy strategy) {
    if (picker_)
        picker_->setCurrentIndex(picker_->findData(static_cast<int>(strategy)));
}

// Qt calls this for the Escape key and for closing the window. The base version is not called, so
// the dialog stays visible until the callback's owner hides it.
void DuplicateConfirmationSheet::reject() {
    onCancel_();
}
