/*
 * Builds a scrolling preferences window whose controls take their start values from the library's
 * preferences and write each change straight back, so there is no save step. The grading controls
 * share one settings value: each handler fetches it afresh, changes its own field and stores the
 * whole again, which keeps what the other controls have stored meanwhile. The fingerprint button
 * instead starts a job on the library and hears of its progress and its end through callbacks that
 * may outlive the window.
 */
#include "App/Shell/SettingsView.h"

#include <functional>
#include <memory>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "App/Shared/Formatters.h"
#include "App/Library/LibraryViewModel.h"
#include "App/USB/HiddenDrivesPreferences.h"
#include "KestruneCore/Services/Scan/FingerprintBackfill.h"

using namespace KestruneCore;

// Builds one sentence from the job's counts, leaving out the reasons that are zero. With 2
// unreadable, 1 without a print and none unsaved, it ends in "; 2 could not be read, 1 gave no
// fingerprint (silent or too short)."
QString SettingsView::fingerprintJobOutcome(const FingerprintBackfillSummary& s) {
    // A job that never started carries a reason, so this comes before the counts are looked at;
    // otherwise a total of 0 would read as if no track needed work.
    if (s.notStarted)
        return tr("Fingerprints could not be computed: %1.").arg(QString::fromStdString(*s.notStarted));
    if (s.total == 0)
        return tr("Every track already has a fingerprint.");
    std::string text = fmt::format("{}: {} of {} fingerprinted", s.stopped ? "Stopped" : "Done", s.printed,
                                   Formatters::counted(static_cast<std::size_t>(s.total), "track", "tracks"));
    std::vector<std::string> others;
    if (s.unreadable > 0)
        others.push_back(fmt::format("{} could not be read", s.unreadable));
    if (s.noPrint > 0)
        others.push_back(fmt::format("{} gave no fingerprint (silent or too short)", s.noPrint));
    if (s.notStored > 0)
        others.push_back(fmt::format("{} could not be saved in the library", s.notStored));
    // A semicolon sets the first reason off from the counts and commas part the rest. With no
    // reasons the loop does not run and only the full stop is added.
    for (std::size_t i = 0; i < others.size(); ++i)
        text += (i == 0 ? "; " : ", ") + others[i];
    return QString::fromStdString(text + ".");
}

// Takes the vendor as an int and casts it back to the enum. The switch has no default, so a value
// outside its cases ends in the empty string below; a new vendor needs a case here to get a label
// beside its players.
QString SettingsView::vendorLabel(int vendor) {
    switch (static_cast<Vendor>(vendor)) {
    case Vendor::pioneer:
        return tr("Pioneer / AlphaTheta");
    case Vendor::denon:
        return tr("Denon DJ");
    case Vendor::numark:
        return tr("Numark");
    case Vendor::reloop:
        return tr("Reloop");
    case Vendor::preset:
        return tr("Preset");
    }
    return {};
}

namespace {
// The label has no parent yet: the caller must add it to a layout, which gives it one. Plain text
// keeps Qt from reading markup into the words.
QLabel* caption(const QString& text) {
    auto* l = new QLabel(text);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setForegroundRole(QPalette::PlaceholderText);
    return l;
}
} // namespace

// Most widgets here are made without a parent and get their owner when they are added to a layout
// or set on the scroll area. The order of the addWidget calls is the order of the groups on
// screen.
SettingsView::SettingsView(LibraryViewModel& library, QWidget* parent,
                           KestruneCore::HiddenDrivesStore* hiddenDrives)
    : QWidget(parent), library_(library) {
    setWindowTitle(tr("Preferences"));
    setMinimumSize(520, 600);
    resize(580, 720);
    auto* outer = new QVBoxLayout(this);
    auto* scroll = new QScrollArea;
    // Lets the content follow the width of the window; otherwise it would keep its own size and
    // the wrapped captions would not reflow.
    scroll->setWidgetResizable(true);
    outer->addWidget(scroll);
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    scroll->setWidget(content);
    layout->addWidget(makeLossyGroup());
    layout->addWidget(makeLosslessGroup());
    layout->addWidget(makeFileActionsGroup());
    layout->addWidget(makeDuplicatesGroup());
    layout->addWidget(makeGearGroup());
    auto* hidden = new QGroupBox(tr("Hidden USB Drives"));
    auto* hiddenLayout = new QVBoxLayout(hidden);
    hiddenLayout->addWidget(new HiddenDrivesPreferences(
        hiddenDrives ? *hiddenDrives : KestruneCore::HiddenDrivesStore::shared()));
    layout->addWidget(hidden);
    // Takes up the spare height, so that the groups keep together at the top of a tall window.
    layout->addStretch();
}

// A choice among `options` for one of the grading thresholds, stored as soon as it changes.
QComboBox* SettingsView::makeGradingPicker(const std::vector<std::int64_t>& options,
                                           const std::function<QString(std::int64_t)>& label,
                                           std::int64_t GradingSettings::*threshold) {
    auto* box = new QComboBox;
    // The value travels with the entry as item data, so the handler never has to parse the label.
    // It is stored as qlonglong, the same type that findData is given below.
    for (auto v : options)
        box->addItem(label(v), QVariant::fromValue<qlonglong>(v));
    // The member pointer says which field of the settings this picker serves, so one function does
    // for all the thresholds.
    const std::int64_t current = library_.preferences().gradingSettings().*threshold;
    // findData gives -1 for a stored value that is not among the options, and max turns that into
    // the first entry. A stored 200 among 128, 160, 192 and so on shows 128, while the preference
    // stays 200 until another entry is picked.
    box->setCurrentIndex(std::max(0, box->findData(QVariant::fromValue<qlonglong>(current))));
    // Connected after the index is set, so that building the window stores nothing. The label
    // function is not captured, as it is needed only while the entries are made.
    connect(box, &QComboBox::currentIndexChanged, this, [this, box, threshold] {
        GradingSettings s = library_.preferences().gradingSettings();
        s.*threshold = box->currentData().toLongLong();
        library_.preferences().setGradingSettings(s);
    });
    return box;
}

QGroupBox* SettingsView::makeLossyGroup() {
    auto* lossy = new QGroupBox(tr("Lossy Quality Bar"));
    auto* form = new QFormLayout(lossy);
    form->addRow(tr("Lossy bitrate floor"),
                 makeGradingPicker(
                     {128, 160, 192, 224, 256, 320},
                     [](std::int64_t v) { return QString::fromStdString(fmt::format("{} kbps", v)); },
                     &GradingSettings::lossyFloorKbps));
    form->addRow(caption(tr("Lossy files below this bitrate are graded Poor.")));
    return lossy;
}

QGroupBox* SettingsView::makeLosslessGroup() {
    auto* lossless = new QGroupBox(tr("Lossless Quality Bar"));
    auto* form = new QFormLayout(lossless);
    // The options are the numbers that are stored; Formatters only shapes what the user reads, so
    // a change of wording there leaves the saved thresholds alone.
    form->addRow(tr("Minimum sample rate"),
                 makeGradingPicker(
                     {44100, 48000, 88200, 96000, 192000},
                     [](std::int64_t v) { return QString::fromStdString(Formatters::sampleRate(v)); },
                     &GradingSettings::losslessMinSampleRate));
    form->addRow(tr("Minimum bit depth"),
                 makeGradingPicker(
                     {16, 24}, [](std::int64_t v) { return QString::fromStdString(Formatters::bitDepth(v)); },
                     &GradingSettings::losslessMinBitDepth));
    form->addRow(caption(tr("Lossless files below these thresholds are graded Poor. Files at 24-bit + the "
                            "minimum sample rate or higher are graded Excellent.")));
    return lossless;
}

// Holds text only: nothing in this group reads or stores a preference.
QGroupBox* SettingsView::makeFileActionsGroup() {
    auto* actions = new QGroupBox(tr("File Actions"));
    auto* layout = new QVBoxLayout(actions);
    layout->addWidget(new QLabel(tr("Always confirm before moving or deleting files.")));
    layout->addWidget(caption(tr(
        "This safeguard is permanent \u2014 the app never touches files without an explicit confirmation.")));
    return actions;
}

// Fingerprinting during the scan, the match threshold and a fingerprint run over the tracks that
// have none.
QGroupBox* SettingsView::makeDuplicatesGroup() {
    auto* dupes = new QGroupBox(tr("Duplicate Detection"));
    auto* layout = new QVBoxLayout(dupes);
    auto* fp = new QCheckBox(tr("Compute acoustic fingerprint during scan"));
    // Set before the connection below, so that showing the stored state does not count as a change
    // by the user.
    fp->setChecked(library_.preferences().gradingSettings().fingerprintEnabled);
    connect(fp, &QCheckBox::toggled, this, [this](bool on) {
        GradingSettings s = library_.preferences().gradingSettings();
        s.fingerprintEnabled = on;
        library_.preferences().setGradingSettings(s);
    });
    layout->addWidget(fp);
    layout->addWidget(caption(tr("Adds ~50 ms per file. Required for the Duplicate Finder. One-time per "
                                 "file \u2014 results are cached.")));
    layout->addLayout(makeMatchThresholdRow());
    addComputeFingerprints(*layout);
    return dupes;
}

// The slider counts in whole percent while the preference is a fraction: position 85 is stored as
// 0.85.
QHBoxLayout* SettingsView::makeMatchThresholdRow() {
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(tr("Match threshold")));
    auto* slider = new QSlider(Qt::Horizontal);
    // QSlider holds its value within this range, so the user can store nothing below 0.60 or above
    // 0.99 from here.
    slider->setRange(60, 99);
    slider->setMaximumWidth(280);
    // Adding 0.5 before the cast rounds to the nearest percent. A product that comes out as
    // 84.9999 becomes 85.4999 and is cut to 85, where the cast alone would give 84.
    slider->setValue(static_cast<int>(library_.preferences().duplicateMatchThreshold() * 100 + 0.5));
    auto* value = new QLabel;
    value->setFixedWidth(44);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Reads the preference and not the slider, so the label shows what has been stored. That is
    // why the handler below stores first and calls this second.
    auto showValue = [this, value] {
        value->setText(QString::fromStdString(
            fmt::format("{:.0f}%", library_.preferences().duplicateMatchThreshold() * 100)));
    };
    connect(slider, &QSlider::valueChanged, this, [this, showValue](int v) {
        library_.preferences().setDuplicateMatchThreshold(v / 100.0);
        showValue();
    });
    // The slider got its value before the handler was connected, so the label needs this first
    // call.
    showValue();
    row->addWidget(slider);
    row->addWidget(value);
    row->addStretch();
    return row;
}

// One job at a time from here: the button waits for the end, which the label under it reports.
void SettingsView::addComputeFingerprints(QVBoxLayout& layout) {
    auto* computeNow = new QPushButton(tr("Compute fingerprints for all unfingerprinted tracks now"));
    computeNow->setObjectName("computeFingerprintsNow");
    auto* computeStatus = new QLabel;
    computeStatus->setObjectName("computeFingerprintsStatus");
    computeStatus->setTextFormat(Qt::PlainText);
    computeStatus->setForegroundRole(QPalette::PlaceholderText);
    // The end of a run names what became of the tracks: a sentence that wraps under the button.
    computeStatus->setWordWrap(true);
    connect(computeNow, &QPushButton::clicked, this, [this, computeNow, computeStatus] {
        // Disabled before the job is started, so that a second click cannot start another from
        // this window.
        computeNow->setEnabled(false);
        computeStatus->setText(tr("Computing fingerprints\u2026"));
        // The job can end after the window and its widgets are gone. These pointers turn null
        // then, and the callbacks test them before each use; they capture neither the window nor a
        // plain pointer to a widget.
        QPointer<QLabel> status(computeStatus);
        QPointer<QPushButton> button(computeNow);
        library_.computeFingerprintsForAllTracks(
            std::nullopt,
            [status](int done, int total) {
                if (status)
                    status->setText(QString::fromStdString(fmt::format(
                        "Fingerprinted {} of {}\u2026", done,
                        Formatters::counted(static_cast<std::size_t>(total), "track", "tracks"))));
            },
            [status, button](const FingerprintBackfillSummary& summary) {
                if (status)
                    status->setText(fingerprintJobOutcome(summary));
                // Done whatever the summary says, so a job that was stopped or could not start can
                // be tried again.
                if (button)
                    button->setEnabled(true);
            });
    });
    auto* computeRow = new QHBoxLayout;
    computeRow->addWidget(computeNow);
    computeRow->addStretch();
    layout.addLayout(computeRow);
    layout.addWidget(computeStatus);
}

// One toggle per player in the catalogue, after the reason when the catalogue could not be read.
QGroupBox* SettingsView::makeGearGroup() {
    auto* gear = new QGroupBox(tr("My DJ Gear"));
    auto* layout = new QVBoxLayout(gear);
    layout->addWidget(
        caption(tr("Select the DJ hardware you use. Tracks unplayable on any selected device will "
                   "be flagged as Unsupported.")));
    // The error does not end the method: players that the catalogue holds all the same still get
    // their toggles below.
    if (!library_.preferences().deviceCatalogError().empty()) {
        auto* error =
            new QLabel(tr("The device list could not be loaded: %1")
                           .arg(QString::fromStdString(library_.preferences().deviceCatalogError())));
        // The reason comes from outside this window and may hold characters that Qt would take for
        // markup.
        error->setTextFormat(Qt::PlainText);
        error->setWordWrap(true);
        error->setStyleSheet("color: #d70015");
        layout->addWidget(error);
    }
    for (const auto& profile : library_.preferences().deviceCatalog().all()) {
        auto* toggle = new QCheckBox(QString::fromStdString(profile.displayName) + "  \u2014  " +
                                     vendorLabel(static_cast<int>(profile.vendor)));
        // The profile's id names the toggle, so it can be found without going by its translated
        // label.
        toggle->setObjectName(QString::fromStdString(profile.id));
        toggle->setChecked(library_.preferences().selectedDeviceProfileIDs().contains(profile.id));
        // A copy, because the handler runs long after the loop's reference to the profile has
        // ended.
        const std::string id = profile.id;
        connect(toggle, &QCheckBox::toggled, this, [this, id](bool on) {
            // Fetched at each toggle and not once for the window, so that players switched since
            // then are not lost when the whole set is stored again.
            auto ids = library_.preferences().selectedDeviceProfileIDs();
            if (on)
                ids.insert(id);
            else
                ids.erase(id);
            library_.preferences().setSelectedDeviceProfileIDs(std::move(ids));
        });
        layout->addWidget(toggle);
    }
    return gear;
}

// Only Escape without modifiers closes the window; other keys go on to the base class, as
// overriding this method would otherwise swallow them.
void SettingsView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}
