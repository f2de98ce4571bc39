/*
 * Lays out the template panel and keeps its chip highlight and preview in step with the text in
 * the field. Typing and chip clicks only emit templateEdited; the owner answers with setTemplate,
 * which writes the field if the text differs and calls update. That method recomputes both
 * displays from the field, so no separate record of the selected preset exists. The preview
 * renders the template for the sample track, sanitizes the result and adds the file's extension.
 */
#include "App/Renaming/RenameTemplateEditor.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "App/Shared/GradeStyle.h"
#include "App/Shared/SheetDialog.h"

using namespace KestruneCore;

namespace {

QLabel* caption(const QString& text) {
    auto* l = new QLabel(text);
    l->setForegroundRole(QPalette::PlaceholderText);
    return l;
}

} // namespace

RenameTemplateEditor::RenameTemplateEditor(std::optional<Track> previewTrack,
                                           std::optional<ReadTags> previewTags, QWidget* parent)
    : QWidget(parent), previewTrack_(std::move(previewTrack)), previewTags_(std::move(previewTags)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(12);
    layout->addWidget(caption(tr("Template")));

    auto* strip = new QWidget;
    auto* chipsRow = new QHBoxLayout(strip);
    chipsRow->setContentsMargins(0, 0, 0, 0);
    chipsRow->setSpacing(8);
    // chips_ is filled in the order of FilenameTemplatePresets::all, and update() pairs the two by
    // index, so each preset needs its chip here.
    for (const auto& preset : FilenameTemplatePresets::all) {
        auto* chip = new QToolButton;
        chip->setText(QString::fromUtf8(preset.name));
        // Qt can show tooltips as rich text, so markup characters in a template are escaped.
        chip->setToolTip(QString::fromUtf8(preset.templateText).toHtmlEscaped());
        chip->setCheckable(true);
        chip->setStyleSheet(
            "QToolButton { padding: 6px 12px; border-radius: 13px; "
            "border: 1px solid rgba(128,128,128,0.3); background: rgba(128,128,128,0.1); }"
            "QToolButton:checked { border: 1px solid palette(highlight); color: palette(highlight);"
            " background: rgba(48,140,255,0.2); }");
        const QString text = QString::fromUtf8(preset.templateText);
        // Qt toggles a checkable button before clicked arrives, so update() first puts the chips
        // back to what the field says. With preset A in the field, a click on B is undone here and
        // B is highlighted once setTemplate brings its text; a click on A just checks A again and
        // emits nothing.
        connect(chip, &QToolButton::clicked, this, [this, text] {
            // The whole text is replaced; the highlight follows the owner's text.
            update();
            if (field_->text() != text)
                emit templateEdited(text);
        });
        chipsRow->addWidget(chip);
        chips_.push_back(chip);
    }
    chipsRow->addStretch();
    auto* scroller = new QScrollArea;
    scroller->setWidget(strip);
    scroller->setWidgetResizable(true);
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroller->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Measured after the chips are in the strip, since an earlier size hint would not include
    // them.
    scroller->setFixedHeight(strip->sizeHint().height() + 2);
    layout->addWidget(scroller);

    field_ = new QLineEdit;
    field_->setPlaceholderText(tr("Custom template"));
    field_->setFont(SheetDialog::monospaced(field_->font()));
    // textEdited fires for user edits but not for setText, so text written by setTemplate is not
    // reported back to the owner.
    connect(field_, &QLineEdit::textEdited, this, &RenameTemplateEditor::templateEdited);
    layout->addWidget(field_);

    auto* hint = new QLabel(placeholderHint());
    hint->setTextFormat(Qt::PlainText);
    hint->setTextInteractionFlags(Qt::TextSelectableByMouse);
    hint->setForegroundRole(QPalette::PlaceholderText);
    hint->setWordWrap(true);
    layout->addWidget(hint);

    auto* previewBlock = new QVBoxLayout;
    previewBlock->setSpacing(4);
    previewBlock->addWidget(caption(tr("Preview")));
    // Without a sample track preview_ stays null: update() then stops after the chips, and
    // previewLabel(), which dereferences it, must not be called.
    if (previewTrack_) {
        auto* current = new QLabel(QString::fromStdString(
            std::filesystem::path(previewTrack_->fingerprint.absolutePath).filename().string()));
        // A file name may look like markup, which a QLabel's automatic format would interpret.
        current->setTextFormat(Qt::PlainText);
        current->setFont(SheetDialog::monospaced(current->font()));
        current->setForegroundRole(QPalette::PlaceholderText);
        current->setTextInteractionFlags(Qt::TextSelectableByMouse);
        previewBlock->addWidget(current);
        preview_ = new QLabel;
        preview_->setTextFormat(Qt::PlainText);
        preview_->setFont(SheetDialog::monospaced(preview_->font()));
        previewBlock->addWidget(preview_);
    } else {
        auto* none = caption(tr("Select a track to preview"));
        QFont f = none->font();
        f.setItalic(true);
        none->setFont(f);
        previewBlock->addWidget(none);
    }
    layout->addLayout(previewBlock);
    update();
}

QString RenameTemplateEditor::placeholderHint() {
    QStringList names;
    for (const char* name : FilenameTemplatePresets::availablePlaceholders)
        names << QStringLiteral("{%1}").arg(QString::fromUtf8(name));
    return tr("Placeholders: ") + names.join(' ');
}

// Equal text is not written again because QLineEdit::setText moves the cursor to the end, which
// would disturb typing each time the owner echoes a keystroke. update() still runs in that case:
// the field already has the new text, but chips and preview do not reflect it yet.
void RenameTemplateEditor::setTemplate(const QString& text) {
    if (field_->text() != text)
        field_->setText(text);
    update();
}

QString RenameTemplateEditor::templateText() const {
    return field_->text();
}

// Emptiness is tested before the extension is added, so ".mp3" alone does not count as a name. The
// extension comes from the track's current path with its dot: the name "Song" for "/music/a.mp3"
// gives "→ Song.mp3", and a file without an extension gets none.
QString RenameTemplateEditor::previewLine(const QString& templateText, const Track& track,
                                          const ReadTags& tags) {
    const std::string rendered = FilenameTemplate{templateText.toStdString()}.render(track, tags);
    const std::string name = FilenameSanitizer::sanitize(rendered);
    if (name.empty())
        return QStringLiteral("\u2192 ") + tr("(empty \u2014 would skip)");
    const std::string ext = std::filesystem::path(track.fingerprint.absolutePath).extension().string();
    return QStringLiteral("\u2192 ") + QString::fromStdString(name + ext);
}

// A sample track without tags is rendered with default-constructed ReadTags.
QString RenameTemplateEditor::previewLine() const {
    if (!previewTrack_)
        return {};
    return previewLine(field_->text(), *previewTrack_, previewTags_.value_or(ReadTags{}));
}

// Hides QWidget::update(), so a call to update() on this class refreshes chips and preview and
// does not request a repaint. Chips are compared one by one with the field, so custom text leaves
// them all unchecked.
void RenameTemplateEditor::update() {
    const QString text = field_->text();
    for (std::size_t i = 0; i < chips_.size(); ++i)
        chips_[i]->setChecked(text == QString::fromUtf8(FilenameTemplatePresets::all[i].templateText));
    if (!preview_)
        return;
    const QString line = previewLine();
    // The empty case is recognised by its text, so this string must stay identical to the one in
    // previewLine, or the red colour is lost.
    const bool empty = line.endsWith(tr("(empty \u2014 would skip)"));
    preview_->setText(line);
    QPalette p = preview_->palette();
    // The normal colour is taken from the editor's palette, because the label's own may still be
    // red from the previous update.
    p.setColor(QPalette::WindowText, empty ? GradeStyle::red() : palette().color(QPalette::WindowText));
    preview_->setPalette(p);
    preview_->setTextInteractionFlags(empty ? Qt::NoTextInteraction : Qt::TextSelectableByMouse);
}
