/*
 * Builds two widgets completely in their constructors: a red box that lists why a track does not
 * play on a device, and a popup that splits a score into its parts. Neither keeps the data it was
 * given, so other data needs a new widget. Both make their text labels through plainLabel(), and
 * the wording of reasons and numbers sits in static functions that can be called without a widget.
 */
#include "App/Shared/CompatibilityBadge.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "App/Shared/GradeStyle.h"
#include "App/Shared/Icons.h"

using namespace KestruneCore;

namespace {
QString upper(const std::string& s) {
    return QString::fromStdString(s).toUpper();
}

// QLabel guesses the format by default and would render a name that looks like HTML as markup. The
// label has no parent yet; the layout it is added to hands it to the widget.
QLabel* plainLabel(const QString& text) {
    auto* l = new QLabel(text);
    l->setTextFormat(Qt::PlainText);
    return l;
}
} // namespace

QString CompatibilityBadge::reasonText(const IncompatReason& r) {
    using K = IncompatReason::Kind;
    // The kind decides which fields of the reason are read. There is no default branch, so a
    // compiler that checks switches over enums can point out a kind added later; such a kind would
    // give the empty text at the end.
    switch (r.kind) {
    case K::containerMismatch:
        // Both values go in with a single arg() call, so a "%1" inside the file extension is not
        // taken for a placeholder.
        return QObject::tr("Container mismatch: actually %1, named .%2")
            .arg(upper(toString(r.actualContainer)), QString::fromStdString(r.claimedExtension));
    case K::codecUnsupported:
        return QObject::tr("Codec not supported: %1").arg(upper(toString(r.codec)));
    case K::sampleRateUnsupported:
        // fmt ignores the locale here, so the rate appears without grouping marks, as in 44100.
        return QObject::tr("Sample rate %1 Hz not supported")
            .arg(QString::fromStdString(fmt::format("{}", r.value)));
    case K::bitDepthUnsupported:
        return r.isFloat ? QObject::tr("%1-bit float not supported (needs integer PCM)").arg(r.value)
                         : QObject::tr("%1-bit depth not supported").arg(r.value);
    case K::drmLocked:
        return QObject::tr("DRM-protected \u2014 cannot be played on consumer DJ hardware");
    case K::unparseable:
        return QObject::tr("File can't be read \u2014 possibly corrupt or unsupported format");
    }
    return {};
}

CompatibilityBadge::CompatibilityBadge(const Compatibility& compatibility, const QString& primaryDeviceName,
                                       const std::optional<std::string>& failureReason,
                                       std::function<void()> onSendToConverter, QWidget* parent)
    : QWidget(parent) {
    // The style below selects by this name, which keeps the border and background off the child
    // labels. A QWidget subclass also needs the attribute set next to paint a style sheet
    // background.
    setObjectName("CompatibilityBadge");
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(
        "#CompatibilityBadge { background: rgba(255,59,48,20); border: 1px solid rgba(255,59,48,64);"
        " border-radius: 8px; }");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(6);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    auto* icon = new QLabel;
    icon->setPixmap(Icons::symbol("exclamationmark.triangle.fill", GradeStyle::red()).pixmap(14, 14));
    titleRow->addWidget(icon, 0, Qt::AlignTop);
    auto* title = plainLabel(tr("Not playable on %1").arg(primaryDeviceName));
    QFont f = title->font();
    f.setBold(true);
    title->setFont(f);
    QPalette p = title->palette();
    p.setColor(QPalette::WindowText, GradeStyle::red());
    title->setPalette(p);
    // A long list of players wraps inside a narrow column instead of widening it.
    title->setWordWrap(true);
    titleRow->addWidget(title, 1);
    layout->addLayout(titleRow);
    for (const auto& reason : compatibility.reasons) {
        // The message from the failed analysis replaces only the general sentence for an
        // unreadable file; for the other kinds it is ignored.
        const QString text = reason.kind == IncompatReason::Kind::unparseable && failureReason
                                 ? QString::fromStdString(*failureReason)
                                 : reasonText(reason);
        auto* line = plainLabel(QStringLiteral("\u2022 ") + text);
        line->setWordWrap(true);
        line->setForegroundRole(QPalette::PlaceholderText);
        layout->addWidget(line);
    }
    // An empty function means there is nothing to send to, so the button is left out.
    if (onSendToConverter) {
        auto* send = new QPushButton(tr("Send to Converter \u2192"));
        send->setToolTip(tr("Queue this file for conversion and switch to the Converter tab."));
        // The lambda holds its own copy of the action, since the argument is gone when the
        // constructor returns.
        connect(send, &QPushButton::clicked, this, [onSendToConverter] { onSendToConverter(); });
        layout->addWidget(send, 0, Qt::AlignLeft);
    }
}

// One decimal place: 87.26 becomes "87.3".
QString ScoreBreakdownPopover::totalText(double total) {
    return QString::fromStdString(fmt::format("{:.1f}", total));
}

// The sign is always written, so 5 becomes "+5.0" and 0 becomes "+0.0".
QString ScoreBreakdownPopover::pointsText(double points) {
    return QString::fromStdString(fmt::format("{:+.1f}", points));
}

// As a Qt::Popup the window closes when the user clicks outside it.
ScoreBreakdownPopover::ScoreBreakdownPopover(double total, const std::vector<Component>& breakdown,
                                             QWidget* parent)
    : QWidget(parent, Qt::Popup) {
    // The fixed width makes long details wrap downwards; less the two margins of 14, 252 pixels
    // remain for the rows.
    setFixedWidth(280);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(6);
    auto* header = new QHBoxLayout;
    auto* title = plainLabel(tr("Quality score"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    header->addWidget(title);
    header->addStretch();
    auto* totalLabel = plainLabel(totalText(total));
    totalLabel->setFont(bold);
    header->addWidget(totalLabel);
    layout->addLayout(header);
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    layout->addWidget(line);
    for (const auto& c : breakdown) {
        auto* row = new QHBoxLayout;
        row->addWidget(plainLabel(c.name));
        row->addStretch();
        auto* points = plainLabel(pointsText(c.points));
        // Only deductions turn red; a component worth 0 keeps the normal colour.
        if (c.points < 0) {
            QPalette p = points->palette();
            p.setColor(QPalette::WindowText, GradeStyle::red());
            points->setPalette(p);
        }
        row->addWidget(points);
        layout->addLayout(row);
        auto* detail = plainLabel(c.detail);
        detail->setWordWrap(true);
        detail->setForegroundRole(QPalette::PlaceholderText);
        layout->addWidget(detail);
    }
}
