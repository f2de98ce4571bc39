#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>

#include "App/Shell/AppIcon.h"
#include "tests/App/AppTestSupport.h"

// Every size drawn for the icon is built into the program and is a picture, not an empty square:
// a window's title bar and the task switcher each pick the size nearest their own.
TEST(AppIcon, EverySizeIsBuiltInAndDrawn) {
    VelmoraTest::ensureQtApplication();
    const QIcon icon = appIcon();
    ASSERT_FALSE(icon.isNull());
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size))) << size;
        const QImage image = icon.pixmap(QSize(size, size)).toImage();
        ASSERT_EQ(image.size(), QSize(size, size)) << size;
        // The record's label fills the middle; the corners lie outside the rounded tile.
        EXPECT_EQ(image.pixelColor(size / 2 + size / 8, size / 2).alpha(), 255) << size;
        EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << size;
    }
}
