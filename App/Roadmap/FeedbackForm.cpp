/*
 * Builds and runs the dialog in which the user writes feedback. A subclass calls build() once to
 * create the widgets; until then the widget pointers are null and sync() must not run. Afterwards
 * each edit of the title or body, and each state change that a subclass connects, leads to sync(),
 * which works out the send button, error line and progress bar afresh from the fields and the
 * subclass's hooks. Sending goes through the subclass's submit(), whose callback closes the dialog
 * on success.
 */
#include "App/Roadmap/FeedbackForm.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "App/Roadmap/RoadmapStyle.h"
#include "App/Roadmap/RoadmapViewModel.h"
#include "App/Shared/GradeStyle.h"
#include "App/Shared/Icons.h"

// The view model is held by reference and has to outlive the form.
FeedbackForm::FeedbackForm(RoadmapViewModel& vm, QWidget* parent) : QDialog(parent), vm_(vm) {
    // The dialog deletes itself when it closes, so a pointer kept beyond that moment has to be a
    // QPointer, as in the send handler and in FeedbackListView.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
}

QWidget* FeedbackForm::field(const QString& label, QWidget* input) {
    auto* box = new QWidget;
    auto* l = new QVBoxLayout(box);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(4);
    auto* caption = new QLabel(label);
    caption->setTextFormat(Qt::PlainText);
    styleText(caption, 11, QFont::DemiBold, secondaryTextColor());
    l->addWidget(caption);
    l->addWidget(input);
    return box;
}

void FeedbackForm::build(const Texts& texts, const QList<QWidget*>& above, const QList<QWidget*>& below) {
    setWindowTitle(texts.heading);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* header = new QWidget;
    auto* hl = new QHBoxLayout(header);
    hl->setContentsMargins(20, 14, 20, 14);
    auto* heading = new QLabel(texts.heading);
    heading->setTextFormat(Qt::PlainText);
    styleText(heading, 16, QFont::DemiBold);
    hl->addWidget(heading);
    hl->addStretch();
    cancel_ = new QPushButton(tr("Cancel"));
    // Push buttons in a dialog are auto-default unless told otherwise; Cancel would then take the
    // Enter key from the send button whenever it had the focus.
    cancel_->setAutoDefault(false);
    hl->addWidget(cancel_);
    outer->addWidget(header);
    outer->addWidget(makeDivider());

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* content = new QWidget;
    auto* cl = new QVBoxLayout(content);
    cl->setContentsMargins(20, 20, 20, 20);
    cl->setSpacing(14);
    for (QWidget* w : above)
        cl->addWidget(w);
    title_ = new QLineEdit;
    title_->setPlaceholderText(texts.titlePlaceholder);
    cl->addWidget(field(tr("Title"), title_));
    body_ = new QPlainTextEdit;
    styleText(body_, 13, QFont::Normal);
    body_->setMinimumHeight(texts.bodyMinHeight);
    body_->setMaximumHeight(texts.bodyMaxHeight);
    cl->addWidget(field(texts.bodyLabel, body_));
    reply_ = new QLineEdit;
    reply_->setPlaceholderText(QString::fromUtf8("you@example.com \u2014 leave blank to stay anonymous"));
    cl->addWidget(field(tr("Reply email (optional)"), reply_));
    for (QWidget* w : below)
        cl->addWidget(w);
    error_ = new QLabel;
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    styleText(error_, 12, QFont::Normal, GradeStyle::red());
    cl->addWidget(error_);
    // Takes up spare height, so the send button stays at the bottom when the sheet is taller than
    // its fields.
    cl->addStretch(1);
    cl->addSpacing(4);
    auto* sendRow = new QHBoxLayout;
    sendRow->addStretch();
    send_ = new QPushButton(texts.sendTitle);
    send_->setDefault(true);
    sendRow->addWidget(send_);
    cl->addLayout(sendRow);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);

    // The rule and the progress bar sit outside the scroll area, so they stay in sight wherever
    // the user has scrolled to. sync() shows and hides them together.
    progressLine_ = makeDivider();
    outer->addWidget(progressLine_);
    progress_ = new QWidget;
    auto* pl = new QHBoxLayout(progress_);
    pl->setContentsMargins(10, 10, 10, 10);
    pl->setSpacing(8);
    pl->addStretch();
    auto* spinner = new QProgressBar;
    // A range of 0 to 0 turns the bar into a busy indicator, as the progress is not known.
    spinner->setRange(0, 0);
    spinner->setMaximumWidth(80);
    spinner->setMaximumHeight(12);
    spinner->setTextVisible(false);
    pl->addWidget(spinner);
    auto* submitting = new QLabel(QString::fromUtf8("Submitting\u2026"));
    styleText(submitting, 12, QFont::Normal, secondaryTextColor());
    pl->addWidget(submitting);
    pl->addStretch();
    outer->addWidget(progress_);

    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(title_, &QLineEdit::textChanged, this, &FeedbackForm::sync);
    connect(body_, &QPlainTextEdit::textChanged, this, &FeedbackForm::sync);
    connect(send_, &QPushButton::clicked, this, [this] {
        // The answer may come after the user has cancelled and the dialog is gone. The QPointer is
        // then null and the callback does nothing, where a captured this would dangle.
        QPointer<FeedbackForm> self(this);
        submit([self](bool accepted) {
            // Only the form that sent closes; a form opened since stays as it is.
            if (accepted && self)
                self->accept();
        });
    });
    // Sets the starting state: the empty fields disable the send button, and a submission still
    // running from an earlier form shows its bar here at once.
    sync();
}

void FeedbackForm::sync() {
    const bool submitting = isSubmitting();
    send_->setEnabled(!submitting && !title_->text().isEmpty() && !body_->toPlainText().isEmpty());
    progress_->setVisible(submitting);
    progressLine_->setVisible(submitting);
    const auto error = submitError();
    error_->setVisible(error.has_value());
    error_->setText(error ? QString::fromUtf8("\u26A0 ") + *error : QString());
}
