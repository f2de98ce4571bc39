// The USB tab under load: a report of 20,000 findings loaded into the compatibility card (sort
// and first paint), and a drive update with 16 sticks attached (from the device event to the
// refreshed tab). Prints one JSON line.
//   build/bench/usb_view [finding count]
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <QApplication>
#include <QListView>

#include <fmt/format.h>

#include "App/USB/USBCompatibilityCard.h"
#include "App/USB/USBTab.h"
#include "App/USB/USBViewModel.h"
#include "KestruneCore/Services/USB/HiddenDrivesStore.h"
#include "KestruneCore/Services/USB/SysfsTreeDeviceLayer.h"
#include "KestruneSupport/FileOps.h"
#include "bench/BenchSupport.h"
#include "tests/support/SysfsFixture.h"

using namespace KestruneCore;
namespace fs = std::filesystem;

namespace {

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The fixed seed gives each run the same severities, folders and names in the same order; only the
// issue identifiers are random.
std::shared_ptr<const CompatibilityReport> syntheticReport(std::size_t count) {
    // The names mix accented letters, full-width letters, a trailing space, leading dots and an
    // accent written as a separate combining character, so sorting and painting meet more than
    // plain ASCII.
    static const char* names[] = {"Café del Mar", "Niño",     "Über Track", "Warm Up",    "Ｆｕｌｌ",
                                  "Intro ",       "..hidden", "Señal",      "Deep House", "Cafe\u0301 Remix"};
    std::mt19937 rng(7);
    auto report = std::make_shared<CompatibilityReport>();
    report->scannedFileCount = static_cast<std::int64_t>(count * 3);
    report->issues.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // About a quarter of the findings are deal-breakers, and about half get a rename, drawn
        // independently, so all four combinations occur in a large report.
        const bool dealBreaker = rng() % 4 == 0;
        std::optional<SuggestedFix> fix;
        if (rng() % 2 == 0)
            fix = SuggestedFix::renameToASCII(fmt::format("track {}.mp3", i));
        report->issues.push_back(CompatibilityIssue{
            KestruneSupport::UUID::random(),
            fmt::format("/media/stick/Set {}/{} {}.mp3", rng() % 200, names[rng() % std::size(names)], i),
            IssueKinds::NonAsciiFilename{}, dealBreaker ? Severity::dealBreaker : Severity::warning, fix,
            "Non-ASCII characters can render unpredictably or hide tracks on older CDJ firmware."});
    }
    return report;
}

// i = 0 gives sdb with minor 16 and label DJ0. Sixteen sticks run up to sdq, and each minor block
// leaves room for the partition.
VelmoraTest::FakeDisk stick(int i) {
    VelmoraTest::FakeDisk d;
    d.name = std::string("sd") + static_cast<char>('b' + i);
    d.minor = 16 * (i + 1);
    d.udev = {
        {"ID_BUS", "usb"}, {"ID_MODEL_ENC", fmt::format("Stick\\x20{}", i)}, {"ID_PART_TABLE_TYPE", "dos"}};
    d.partitions = {{1, {{"ID_FS_TYPE", "vfat"}, {"ID_FS_LABEL_ENC", fmt::format("DJ{}", i)}}, 62'000'000}};
    return d;
}

} // namespace

int main(int argc, char** argv) {
    // Has to happen before QApplication is constructed, which is when Qt picks its platform
    // plugin. A value already set wins, so the bench can also be watched on a screen.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const std::size_t findings = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20'000;

    // Findings: from handing the report to the card until its first paint is done.
    const auto report = syntheticReport(findings);
    USBCompatibilityCard card;
    card.resize(900, 700);
    card.show();
    // Works off the events of showing the empty card before the clock starts.
    QCoreApplication::processEvents();
    const auto loadStart = std::chrono::steady_clock::now();
    card.setInputs({false, report, true, std::nullopt, std::nullopt});
    // Renders the card into a pixmap within the call, so layout and painting are finished when the
    // time is read.
    card.grab();
    const double findingsMS = msSince(loadStart);

    // A drive update: one of 16 sticks changes its label; from the device event to the tab showing it.
    const fs::path root = KestruneSupport::privateTemporaryDirectory() / "usb-view-bench";
    VelmoraTest::SysfsTree tree(root);
    for (int i = 0; i < 16; ++i)
        tree.addDisk(stick(i));
    auto layer = std::make_shared<SysfsTreeDeviceLayer>(root);
    // The tab's environment holds a plain pointer to this store, so it is declared before the tab
    // and outlives it.
    HiddenDrivesStore hidden(root / "hidden.json");
    USBViewModel::Environment env;
    env.deviceLayer = layer;
    env.hiddenDrives = &hidden;
    USBTab tab(std::move(env));
    tab.resize(1400, 900);
    tab.show();
    USBViewModel& vm = tab.viewModel();
    // Drives arrive through the event loop, so it has to be run here; each pass handles events for
    // up to 5 ms.
    while (vm.drives().size() < 16)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::vector<double> updates;
    // Every round uses a new label, so the wait below cannot end on the previous one. The odd
    // number of rounds gives a true middle value.
    for (int round = 0; round < 21; ++round) {
        const std::string label = fmt::format("ROUND{}", round);
        // The property is in place before the clock starts and before the event is posted, so the
        // device is read with the new label and the write is not timed.
        tree.setProperty("sdb1", "ID_FS_LABEL_ENC", label);
        const auto start = std::chrono::steady_clock::now();
        layer->postDeviceEvent({DeviceEvent::Action::change, "sdb1"});
        // Relies on sdb being first in the list. While the name is empty it compares unequal, and
        // the loop goes on.
        while (vm.drives().front().volumeName != label)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        // The model has the label by now; this pass lets events still queued, such as repaints,
        // run within the measured time.
        QCoreApplication::processEvents();
        updates.push_back(msSince(start));
    }
    std::sort(updates.begin(), updates.end());
    // The median, index 10 of 21, so a few slow rounds do not move the figure.
    const double updateMS = updates[updates.size() / 2];

    // fmt, not printf: the application has set the process locale.
    fmt::print("{{\"findings\":{},\"findings_ms\":{:.1f},\"update_ms\":{:.2f},\"rss_mb\":{:.1f}}}\n",
               findings, findingsMS, updateMS, VelmoraBench::peakRSSMegabytes());
    fs::remove_all(root);
    return 0;
}
