/*
 * Turns a drive's description into a title, a detail line and a list of remarks on how its layout
 * suits DJ players. The texts come from functions that depend on the drive alone, and setDrive()
 * puts them into widgets, warnings before notes. The constructor draws through setDrive() too, so
 * there is a single path for the first and for later drives. The last drive drawn is kept to skip
 * redraws that would change nothing.
 */
#include "App/USB/USBIdentityCard.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "App/Shared/Icons.h"
#include "KestruneSupport/ByteCountFormatter.h"
#include "KestruneSupport/Unicode.h"

using namespace KestruneCore;
using USBStyle::Font;

std::string uiLabel(USBLinkSpeed speed) {
    switch (speed) {
    case USBLinkSpeed::usb2:
        return "USB 2.0 (480 Mbps)";
    case USBLinkSpeed::usb3:
        return "USB 3.0 (5 Gbps)";
    case USBLinkSpeed::usb3_10:
        return "USB 3.1 Gen 2 (10 Gbps)";
    case USBLinkSpeed::usb3_20:
        return "USB 3.2 Gen 2x2 (20 Gbps)";
    // Leaves the switch for the shared fallback below, which also catches a value outside the
    // named speeds.
    case USBLinkSpeed::unknown:
        break;
    }
    return "USB ?";
}

std::string driveTitle(const USBDrive& drive) {
    if (drive.volumeName)
        return *drive.volumeName;
    if (drive.model)
        return *drive.model;
    return drive.id;
}

std::string USBIdentityCard::detailLine(const USBDrive& drive) {
    const std::string fs =
        drive.filesystem ? KestruneSupport::uppercased(toString(*drive.filesystem)) : "Unformatted";
    const std::string scheme =
        drive.partitionScheme ? KestruneSupport::uppercased(toString(*drive.partitionScheme)) : "\u2014";
    return fs + " \u00B7 " + scheme + " \u00B7 " +
           KestruneSupport::ByteCountFormatter::fileStyle(drive.totalCapacityBytes) + " \u00B7 " +
           uiLabel(drive.usbLinkSpeed);
}

// The checks are independent and their order is the order on screen. A GPT drive with 3 partitions
// and 4096-byte sectors gets three warnings: table, partition count, sector size.
std::vector<std::string> USBIdentityCard::warnings(const USBDrive& drive) {
    std::vector<std::string> out;
    // An empty optional equals no scheme, so a drive whose partition scheme is absent gets no
    // warning here.
    if (drive.partitionScheme == PartitionScheme::gpt)
        out.push_back(
            "Partition table is GPT. Pioneer / Denon read only MBR \u2014 drive will not be recognised.");
    if (drive.partitionCount > 1)
        out.push_back("Drive has " + std::to_string(drive.partitionCount) +
                      " partitions. Only the first MBR partition is read by DJ players.");
    // A match with either value proves that the optional is filled, which the dereference below
    // relies on.
    if (drive.filesystem == Filesystem::apfs || drive.filesystem == Filesystem::ntfs)
        out.push_back(KestruneSupport::uppercased(toString(*drive.filesystem)) +
                      " is not supported by Pioneer/Denon DJ players. Reformat to FAT32 or exFAT.");
    if (drive.logicalSectorSize != 512)
        out.push_back(
            "Drive reports " + std::to_string(drive.logicalSectorSize) +
            "-byte logical sectors (4Kn). Pioneer firmware before CDJ-3000 cannot read 4Kn drives.");
    return out;
}

std::vector<std::string> USBIdentityCard::notes(const USBDrive& drive) {
    // An absent filesystem also differs from hfsPlus and returns no notes.
    if (drive.filesystem != Filesystem::hfsPlus)
        return {};
    // Named as Linux tools name it; advice for Mac users has no place in a Linux program.
    return {
        "HFS+ (Journaled) works on Pioneer CDJs \u2014 faster exports than FAT32 or exFAT. On Denon it's "
        "supported only on SC6000/SC6000M, not the Prime series. Use exFAT or FAT32 if you need broad Denon "
        "compatibility."};
}

USBIdentityCard::USBIdentityCard(const USBDrive& drive, QWidget* parent) : USBCard(tr("IDENTITY"), parent) {
    setObjectName(QStringLiteral("identityCard"));
    setDrive(drive);
}

void USBIdentityCard::setDrive(const USBDrive& drive) {
    // Compares the whole drive, not just its id, so a changed volume name or filesystem on the
    // same drive is redrawn. Before the first call shown_ is empty and the comparison fails, so
    // the constructor's call always draws.
    if (shown_ == drive)
        return;
    shown_ = drive;
    USBStyle::clear(body());
    auto* main = new QHBoxLayout;
    main->setSpacing(12);
    auto* icon = new QLabel;
    icon->setPixmap(Icons::symbol("externaldrive.fill").pixmap(36, 36));
    main->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = USBStyle::label(QString::fromStdString(driveTitle(drive)), Font::headline);
    title->setObjectName(QStringLiteral("title"));
    texts->addWidget(title);
    auto* detail =
        USBStyle::label(QString::fromStdString(detailLine(drive)), Font::subheadline, USBStyle::secondary());
    detail->setObjectName(QStringLiteral("detail"));
    texts->addWidget(detail);
    main->addLayout(texts);
    main->addStretch();
    body()->addLayout(main);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(6);
    // One label per warning, all with the same object name; a drive without warnings adds nothing
    // here.
    for (const auto& w : warnings(drive)) {
        auto* row = USBStyle::symbolLabel("exclamationmark.triangle.fill", USBStyle::orange(),
                                          QString::fromStdString(w), Font::callout, USBStyle::orange());
        row->setObjectName(QStringLiteral("warning"));
        lines->addWidget(row);
    }
    for (const auto& n : notes(drive)) {
        auto* row = USBStyle::symbolLabel("info.circle", USBStyle::secondary(), QString::fromStdString(n),
                                          Font::callout, USBStyle::secondary());
        row->setObjectName(QStringLiteral("note"));
        lines->addWidget(row);
    }
    body()->addLayout(lines);
}
