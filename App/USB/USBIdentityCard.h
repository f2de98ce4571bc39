#pragma once

#include <string>
#include <vector>

#include "App/USB/USBCard.h"
#include "KestruneCore/Models/USB/USBDrive.h"

// The display text of a link speed ("USB 3.0 (5 Gbps)", "USB ?").
std::string uiLabel(KestruneCore::USBLinkSpeed speed);
// A drive's title: its volume name, else its model, else its kernel name. Only absence moves
// on: an empty volume name gives an empty title.
std::string driveTitle(const KestruneCore::USBDrive& drive);

// Which drive is selected and whether its layout suits DJ players: the title, a summary line
// and the warnings and notes about layouts the players cannot read.
class USBIdentityCard : public USBCard {
    Q_OBJECT
public:
    explicit USBIdentityCard(const KestruneCore::USBDrive& drive, QWidget* parent = nullptr);
    void setDrive(const KestruneCore::USBDrive& drive);

    // Filesystem, partition scheme, capacity and link speed, joined by " · ".
    static std::string detailLine(const KestruneCore::USBDrive& drive);
    static std::vector<std::string> warnings(const KestruneCore::USBDrive& drive);
    static std::vector<std::string> notes(const KestruneCore::USBDrive& drive);

private:
    std::optional<KestruneCore::USBDrive> shown_;
};
