#include "App/Shell/AppIcon.h"

#include <QString>

// The icon's resources sit in a static library: naming them keeps the linker from dropping them.
static void initAppIconResources() {
    Q_INIT_RESOURCE(AppIcon);
}

QIcon appIcon() {
    initAppIconResources();
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512})
        icon.addFile(QStringLiteral(":/icons/org.velmora.Velmora-%1.png").arg(size), QSize(size, size));
    return icon;
}
