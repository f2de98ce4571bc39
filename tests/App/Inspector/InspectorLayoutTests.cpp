#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QScrollArea>

#include "App/Inspector/InspectorView.h"
#include "tests/App/Inspector/InspectorTestSupport.h"

using namespace KestruneCore;

namespace {

// The visible widgets inside `panel` whose right edge lies past the panel's, by class and text.
QStringList overflowing(QWidget& panel) {
    QStringList out;
    for (QWidget* w : panel.findChildren<QWidget*>()) {
        if (!w->isVisibleTo(&panel) || w->width() == 0)
            continue;
        // A scroll area's viewport clips what it holds vertically; sideways nothing may pass.
        const QRect r(w->mapTo(&panel, QPoint(0, 0)), w->size());
        if (r.right() > panel.width() + 1)
            out << QString("%1 '%2' right=%3")
                       .arg(w->metaObject()->className(), w->property("text").toString())
                       .arg(r.right());
    }
    return out;
}

} // namespace

// At the default split the inspector is narrow: its empty state, header texts, badge and
// spectrum chart wrap or elide inside it instead of running past its edge.
TEST(InspectorLayout, NothingRunsPastTheNarrowPanel) {
    VelmoraTest::InspectorLibrary lib;
    VelmoraTest::TaggingSandbox sandbox;
    TagWritingEnvironment env(VelmoraTest::tagEnvironmentOptions(sandbox));
    QWidget panel;
    auto* layout = new QHBoxLayout(&panel);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new InspectorView(lib.model(), [&] { return TagsInspectorPanel::Services::of(env); });
    layout->addWidget(view);
    for (const int width : {300}) {
        panel.resize(width, 900);
        panel.show();
        lib.model().setSelectedTrackID(std::nullopt);
        QCoreApplication::processEvents();
        EXPECT_EQ(overflowing(panel), QStringList()) << "empty state at " << width;

        Track t =
            VelmoraTest::trackAt(sandbox / "An Extremely Long File Name Of A Club Mix Remastered 2024.flac");
        t.tags.title = "An Extraordinarily Long Title (Extended Club Mix Remastered)";
        t.tags.artist = "Somebody With A Very Long Artist Name feat. Another Long Name";
        t.tags.album = "The Complete Collection Of Very Long Album Names Volume Twelve";
        t.codec = AudioCodec::flac;
        t.sampleRate = 96000;
        t.bitDepth = 24;
        t.grade = QualityGrade::excellent;
        t.bpm = 124;
        t.spectralCutoffHz = 21500;
        t.spectrumPoints = {SpectrumPoint{50, -20}, SpectrumPoint{1000, -25}, SpectrumPoint{10000, -40},
                            SpectrumPoint{20000, -70}};
        lib.model().setTracks({t});
        lib.model().preferences().setSelectedDeviceProfileIDs({"zeta", "lower", "alpha"});
        lib.model().setSelectedTrackID(t.id);
        VelmoraTest::settle();
        QCoreApplication::processEvents();
        EXPECT_EQ(overflowing(panel), QStringList()) << "a track at " << width;
    }
}
