/*
 * Walks the user through enabling the format helper, one page at a time. The state is a handful of
 * members: an unavailability cause, a rejection message, whether registration was tried, and two
 * progress flags. view() derives the page from them, and refresh() brings pages and buttons in
 * line. Client queries go through call(), which does the work in the background, lets a callback
 * change the state, then refreshes and emits statusHandled. An enabled status from any query ends
 * the sheet through closeOnApproval.
 */
#include "App/USB/HelperApprovalSheet.h"

#include <QApplication>
#include <QClipboard>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "App/Shared/Icons.h"
#include "App/USB/BackgroundCall.h"
#include "App/USB/USBCard.h"

using namespace KestruneCore;
using USBStyle::Font;

namespace {

// The text is set after the format, so the HTML doesn't pass through the label helper and isn't
// left to Qt's guess between plain and rich text. Callers have to escape the data they insert.
QLabel* richLabel(const QString& html, Font role, const QColor& color = QColor()) {
    auto* l = USBStyle::label(QString(), role, color);
    l->setTextFormat(Qt::RichText);
    l->setText(html);
    l->setWordWrap(true);
    return l;
}

// A message in a box as wide as the sheet, on a rounded fill of `color` at 10 %.
QLabel* boxedLabel(const char* name, const QColor& color) {
    auto* l = USBStyle::label(QString(), Font::callout);
    l->setObjectName(QString::fromLatin1(name));
    l->setWordWrap(true);
    QColor fill = color;
    fill.setAlphaF(0.1f);
    l->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 6px; padding: 8px; }")
                         .arg(fill.name(QColor::HexArgb)));
    return l;
}

// A state that stops the approval: its headline, what the system said in a box, what to do.
QWidget* problemPage(const char* symbol, const QColor& color, const QString& title, QLabel* box,
                     const QString& advice) {
    auto* w = new QWidget;
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(10);
    l->addWidget(USBStyle::symbolLabel(symbol, color, title, Font::headline));
    // Adding the box to the layout makes it a child of this page, while the sheet keeps its own
    // pointer to fill in the message later.
    l->addWidget(box);
    auto* adviceLabel = USBStyle::label(advice, Font::callout, USBStyle::secondary());
    adviceLabel->setWordWrap(true);
    l->addWidget(adviceLabel);
    l->addStretch();
    return w;
}

} // namespace

// Used both for the instructions on screen and for the clipboard, so the two can't differ. The
// option --now starts the socket at once instead of at the next boot.
std::string HelperApprovalSheet::enableCommand() {
    return std::string("systemctl enable --now ") + kFormatHelperIdentifier + ".socket";
}

HelperApprovalSheet::HelperApprovalSheet(std::shared_ptr<FormatHelperClient> client,
                                         std::function<void()> onApproved, QWidget* parent)
    : QDialog(parent), client_(std::move(client)), onApproved_(std::move(onApproved)) {
    setObjectName(QStringLiteral("helperApprovalSheet"));
    setWindowTitle(tr("Format Helper"));
    setWindowModality(Qt::WindowModal);
    setMinimumWidth(540);
    setMaximumWidth(640);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 22, 22, 22);
    layout->setSpacing(16);
    layout->addLayout(buildHeader());
    layout->addLayout(buildExplanation());
    layout->addWidget(buildStates());
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);
    layout->addLayout(buildFooter());

    // Both need the pointers that buildStates and buildFooter assign, so they come after them.
    connectButtons();
    refresh();
    USBStyle::fitToWrappedText(*this, 580);
}

QLayout* HelperApprovalSheet::buildHeader() {
    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    auto* shield = new QLabel;
    shield->setPixmap(Icons::symbol("lock.shield.fill", palette().color(QPalette::Highlight)).pixmap(28, 28));
    header->addWidget(shield);
    header->addWidget(USBStyle::label(tr("Set up disk-formatting permission"), Font::title3, QColor(), true));
    header->addStretch();
    return header;
}

// Why the helper exists and what it may do, the same in every state.
QLayout* HelperApprovalSheet::buildExplanation() {
    auto* explanation = new QVBoxLayout;
    explanation->setSpacing(10);
    explanation->addWidget(USBStyle::label(tr("Why Velmora needs this"), Font::headline));
    auto* paragraph = USBStyle::label(tr("Linux lets only administrators reformat drives. To format your USB "
                                         "stick, Velmora comes with a small "
                                         "system service, the format helper, installed with Velmora and "
                                         "built by the Velmora developers. It runs "
                                         "the format command on Velmora's behalf once systemd has enabled "
                                         "it, which takes an administrator's "
                                         "password once."),
                                      Font::callout);
    paragraph->setWordWrap(true);
    explanation->addWidget(paragraph);
    auto* promise = USBStyle::symbolLabel(
        "checkmark.shield", USBStyle::secondary(),
        tr("The helper only runs when you click Format Drive. You can revoke its permission anytime."),
        Font::callout, USBStyle::secondary());
    promise->setContentsMargins(0, 4, 0, 0);
    explanation->addWidget(promise);
    return explanation;
}

// One page per view, in the order of `View`.
QStackedWidget* HelperApprovalSheet::buildStates() {
    state_ = new QStackedWidget;
    state_->setObjectName(QStringLiteral("state"));
    state_->addWidget(callToActionPage());
    state_->addWidget(instructionsPage());
    // Created empty and kept as a member: the message is known only after a call, and refresh puts
    // it in.
    rejectionText_ = boxedLabel("rejectionText", USBStyle::red());
    state_->addWidget(
        problemPage("exclamationmark.octagon.fill", USBStyle::red(),
                    tr("systemd refused to enable the helper"), rejectionText_,
                    tr("This is a system-level rejection. The most reliable fix is to reinstall "
                       "Velmora from the official package.")));
    unavailableText_ = boxedLabel("unavailableText", USBStyle::orange());
    state_->addWidget(problemPage(
        "exclamationmark.triangle.fill", USBStyle::orange(),
        tr("Formatting drives is not available on this system"), unavailableText_,
        tr("Velmora formats drives through its format helper, a system service that systemd starts. Install "
           "Velmora with its format helper (from its package, or \"make install\" run by an administrator) "
           "on a "
           "system that runs systemd, then click Check Again. Everything else in Velmora works without "
           "it.")));
    return state_;
}

QWidget* HelperApprovalSheet::callToActionPage() {
    auto* w = new QWidget;
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(8);
    l->addWidget(USBStyle::label(tr("Approve once to enable formatting"), Font::headline));
    l->addWidget(
        richLabel(tr("Click the button below. Velmora asks systemd to enable its format helper; enter "
                     "an <b>administrator's</b> password when you are asked."),
                  Font::callout));
    l->addStretch();
    return w;
}

// After the request: the way to enable the helper by hand when no password prompt came.
QWidget* HelperApprovalSheet::instructionsPage() {
    auto* w = new QWidget;
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(8);
    auto* title = USBStyle::symbolLabel("exclamationmark.triangle.fill", USBStyle::orange(),
                                        tr("The helper is not enabled yet"), Font::headline);
    l->addWidget(title);
    auto* lines = new QVBoxLayout;
    lines->setContentsMargins(4, 0, 0, 0);
    lines->setSpacing(4);
    const QString command = QString::fromStdString(enableCommand()).toHtmlEscaped();
    for (const QString& line :
         {tr("Now:"), tr("1. If no password prompt appeared, click \"Copy Command\" below."),
          tr("2. Have an administrator run it in a terminal: <b>%1</b>").arg(command),
          tr("3. Come back here and click <b>\"I've approved \u2014 continue\"</b>.")})
        lines->addWidget(richLabel(line, Font::callout, USBStyle::secondary()));
    l->addLayout(lines);
    l->addStretch();
    return w;
}

QLayout* HelperApprovalSheet::buildFooter() {
    auto* footer = new QHBoxLayout;
    footer->setSpacing(10);
    auto* cancel = new QPushButton(tr("Cancel"));
    cancel->setObjectName(QStringLiteral("cancel"));
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    footer->addWidget(cancel);
    footer->addStretch();
    // All five action buttons exist for as long as the sheet does; refresh shows those that belong
    // to the current view. With auto-default off, Enter in the dialog does not start a request by
    // accident.
    tryAgain_ = new QPushButton(tr("Try again"));
    tryAgain_->setObjectName(QStringLiteral("tryAgain"));
    checkAgain_ = new QPushButton(tr("Check Again"));
    checkAgain_->setObjectName(QStringLiteral("checkAgain"));
    copyCommand_ = new QPushButton(tr("Copy Command"));
    copyCommand_->setObjectName(QStringLiteral("copyCommand"));
    continue_ = new QPushButton(tr("I've approved \u2014 continue"));
    continue_->setObjectName(QStringLiteral("continue"));
    enable_ = new QPushButton(tr("Enable Helper\u2026"));
    enable_->setObjectName(QStringLiteral("enable"));
    for (auto* b : {tryAgain_, checkAgain_, copyCommand_, continue_, enable_}) {
        b->setAutoDefault(false);
        footer->addWidget(b);
    }
    return footer;
}

void HelperApprovalSheet::connectButtons() {
    connect(enable_, &QPushButton::clicked, this, &HelperApprovalSheet::registerHelper);
    connect(tryAgain_, &QPushButton::clicked, this, [this] {
        // Clearing both members first puts the sheet back on the call to action while the new
        // request runs; if that is refused again, registerHelper's callback returns to the
        // rejection page.
        rejectionError_.reset();
        didCallRegister_ = false;
        registerHelper();
    });
    connect(checkAgain_, &QPushButton::clicked, this, &HelperApprovalSheet::refreshStatus);
    connect(copyCommand_, &QPushButton::clicked, this,
            [] { QGuiApplication::clipboard()->setText(QString::fromStdString(enableCommand())); });
    connect(continue_, &QPushButton::clicked, this, &HelperApprovalSheet::checkAndProceed);
}

// The causes are ranked. Unavailability hides a rejection without erasing it, so the rejection
// page comes back once the helper is available, unless the message was cleared meanwhile. With a
// rejection stored and didCallRegister_ true the result is rejection; instructions need both
// causes to be empty.
HelperApprovalSheet::View HelperApprovalSheet::view() const {
    if (unavailableCause_)
        return View::unavailable;
    if (rejectionError_)
        return View::rejection;
    return didCallRegister_ ? View::instructions : View::callToAction;
}

// Only reads the members and writes the widgets, so it can be called after any change of state.
// The buttons that start a query are disabled while one runs, which keeps a second request from
// overlapping the first.
void HelperApprovalSheet::refresh() {
    const View v = view();
    state_->setCurrentIndex(static_cast<int>(v));
    if (rejectionError_)
        rejectionText_->setText(QString::fromStdString(*rejectionError_));
    if (unavailableCause_)
        unavailableText_->setText(QString::fromStdString(*unavailableCause_));
    tryAgain_->setVisible(v == View::rejection);
    checkAgain_->setVisible(v == View::unavailable);
    checkAgain_->setEnabled(!busy_);
    copyCommand_->setVisible(v == View::instructions);
    continue_->setVisible(v == View::instructions);
    enable_->setVisible(v == View::callToAction);
    continue_->setEnabled(!checkInProgress_ && !busy_);
    enable_->setEnabled(!busy_);
    tryAgain_->setEnabled(!busy_);
}

// A dialog can be shown more than once, for instance after being hidden; the flag limits the
// automatic query to the first time. If the helper is already enabled, that query closes the sheet
// without a click.
void HelperApprovalSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (refreshedOnShow_)
        return;
    refreshedOnShow_ = true;
    refreshStatus();
}

// The work runs off the GUI thread and must not touch the sheet; the callers give it a copy of the
// shared client pointer, which also keeps the client alive until the work returns. Members are
// changed in done, which runs once the status is there.
void HelperApprovalSheet::call(std::function<Status()> work, std::function<void(const Status&)> done) {
    // Without a client, done runs before call returns, so callers must set their flags beforehand.
    // The notRegistered status makes registerHelper show the instructions.
    if (!client_) {
        done(Status::notRegistered("no format helper client"));
        refresh();
        emit statusHandled();
        return;
    }
    busy_ = true;
    refresh();
    runInBackground<Status>(this, std::move(work),
                            [this, done = std::move(done)](CallOutcome<Status> outcome) {
                                busy_ = false;
                                // The client reports its failures as a status; anything it threw
                                // is shown the same way.
                                done(outcome.value ? *outcome.value : Status::rejected(outcome.error));
                                // The order matters: done changes the state, refresh shows it, and
                                // a listener of statusHandled then finds both settled.
                                refresh();
                                emit statusHandled();
                            });
}

// The callbacks of all three queries pass their status through here, so an earlier cause doesn't
// linger: any status other than unavailable clears it.
void HelperApprovalSheet::noteAvailability(const Status& s) {
    if (s.kind == Status::Case::unavailable)
        unavailableCause_ = s.message;
    else
        unavailableCause_.reset();
}

// Also "Check Again": once the helper is installed the call to action comes back.
void HelperApprovalSheet::refreshStatus() {
    call([client = client_] { return client->currentStatus(); },
         [this](const Status& s) {
             status_ = s;
             noteAvailability(s);
             if (s.kind == Status::Case::enabled)
                 closeOnApproval();
         });
}

// Needing approval and still not being registered are treated alike: the request was made but the
// helper is not enabled, so the manual steps are offered. A rejection leaves didCallRegister_ as
// it was, since view() ranks the message above it. Unavailable needs no work in the switch because
// noteAvailability has stored the cause.
void HelperApprovalSheet::registerHelper() {
    call([client = client_] { return client->registerAndOpenSettings(); },
         [this](const Status& s) {
             status_ = s;
             noteAvailability(s);
             switch (s.kind) {
             case Status::Case::needsApproval:
             case Status::Case::notRegistered:
                 didCallRegister_ = true;
                 rejectionError_.reset();
                 break;
             case Status::Case::rejected:
                 rejectionError_ = s.message;
                 break;
             case Status::Case::enabled:
                 closeOnApproval();
                 break;
             case Status::Case::unavailable:
                 break;
             }
         });
}

void HelperApprovalSheet::checkAndProceed() {
    // Raised before call, because without a client the callback that lowers it runs inside call;
    // set afterwards, the flag would stay up and keep the continue button disabled.
    checkInProgress_ = true;
    call([client = client_] { return client->currentStatus(); },
         [this](const Status& s) {
             // A status that is neither enabled, rejected nor unavailable leaves the instructions
             // in place, so the user can finish the steps and click again.
             noteAvailability(s);
             if (s.kind == Status::Case::enabled)
                 closeOnApproval();
             else if (s.kind == Status::Case::rejected)
                 rejectionError_ = s.message;
             // Lowered before call's closing refresh, which enables the button again.
             checkInProgress_ = false;
         });
}

// The sheet is accepted first and the callback follows from the event loop. The timer hangs on
// qApp and holds a copy of the function, because the sheet may be deleted before it fires; with
// the sheet as context the callback would then be dropped.
void HelperApprovalSheet::closeOnApproval() {
    accept();
    // After this turn, when the sheet is on its way out, so the presenter can show its next sheet.
    if (onApproved_)
        QTimer::singleShot(0, qApp, [approved = onApproved_] { approved(); });
}
