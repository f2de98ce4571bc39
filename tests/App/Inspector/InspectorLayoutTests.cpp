#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QScrollArea>

#include "App/Inspector/InspectorView.h"
#include "tests/App/Inspector/InspectorTestSupport.h"

using namespace KestruneCore;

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
        EXPECT_EQ(VelmoraTest::widgetsPastRightEdge(panel), std::vector<std::string>{})
            << "empty state at " << width;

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
        lib.model().setSelectedDeviceProfileIDs({"zeta", "lower", "alpha"});
        lib.model().setSelectedTrackID(t.id);
        VelmoraTest::settle();
        QCoreApplication::processEvents();
        EXPECT_EQ(VelmoraTest::widgetsPastRightEdge(panel), std::vector<std::string>{})
            << "a track at " << width;
    }
}
