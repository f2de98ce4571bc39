/*
 * A margin-free panel holds the inspector in two states, first with nothing selected and then with
 * a track carrying long names and three chosen players. After each change the test lets events
 * run, so that the layout has settled, and then asks for the widgets that reach past the right
 * edge. The expected answer is an empty list, so a failure prints the widgets at fault.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QScrollArea>

#include "App/Inspector/InspectorView.h"
#include "App/Shell/MainWindow.h"
#include "tests/App/Inspector/InspectorTestSupport.h"
#include "tests/App/LibraryFixture.h"

using namespace KestruneCore;

// At the default split the inspector is narrow: its empty state, header texts, badge and
// spectrum chart wrap or elide inside it instead of running past its edge.
TEST(InspectorLayout, NothingRunsPastTheNarrowPanel) {
    VelmoraTest::InspectorLibrary lib;
    VelmoraTest::TaggingSandbox sandbox;
    TagWritingEnvironment env(VelmoraTest::tagEnvironmentOptions(sandbox));
    // Declared after the library and the tag environment: the view inside the panel refers to
    // both, so the panel has to be destroyed first.
    QWidget panel;
    auto* layout = new QHBoxLayout(&panel);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new InspectorView(appContextOf(lib.model()), lib.model(),
                                   [&] { return TagsInspectorPanel::Services::of(env); });
    layout->addWidget(view);
    for (const int width : {300}) {
        panel.resize(width, 900);
        panel.show();
        lib.model().setSelectedTrackID(std::nullopt);
        QCoreApplication::processEvents();
        EXPECT_EQ(VelmoraTest::widgetsPastRightEdge(panel), std::vector<std::string>{})
            << "empty state at " << width;

        // Nothing creates this file, so its size is 0; the test needs only the long name.
        Track t =
            VelmoraTest::trackAt(sandbox / "An Extremely Long File Name Of A Club Mix Remastered 2024.flac");
        VelmoraTest::giveLongNames(t);
        lib.model().setTracks({t});
        lib.model().preferences().setSelectedDeviceProfileIDs({"zeta", "lower", "alpha"});
        lib.model().setSelectedTrackID(t.id);
        VelmoraTest::settle();
        QCoreApplication::processEvents();
        EXPECT_EQ(VelmoraTest::widgetsPastRightEdge(panel), std::vector<std::string>{})
            << "a track at " << width;
    }
}
