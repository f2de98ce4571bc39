/*
 * Gives telemetry tests a ready fixture: one loopback server shared across the test program, an
 * install identity built from files in the test's folder, and clients wired to both. SetUp runs
 * first and either skips the test or clears the server, so test bodies can use server() without a
 * null check.
 */
#include "tests/KestruneCore/Services/Telemetry/TelemetryTestSupport.h"

#include <fstream>

using namespace KestruneCore;

namespace TelemetryTest {

VelmoraTest::TelemetryTestServer* ServerTest::server() {
    static VelmoraTest::TelemetryTestServer* instance =
        VelmoraTest::TelemetryTestServer::missingTools().empty() ? new VelmoraTest::TelemetryTestServer
                                                                 : nullptr;
    return instance;
}

void ServerTest::SetUp() {
    if (!server())
        GTEST_SKIP() << "the loopback test server needs " << VelmoraTest::TelemetryTestServer::missingTools();
    server()->reset();
}

InstallIdentity ServerTest::identity() {
    // Each temporary stream closes at the end of its statement, so the contents are on disk before
    // the identity is built.
    std::ofstream(dir / "install_id") << kInstallID;
    std::ofstream(dir / "os-release")
        << "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
           "VERSION_ID=\"12\"\n";
    InstallIdentity::SystemFiles files{dir / "os-release", dir / "none", dir / "none", "x86_64"};
    return InstallIdentity(dir / "install_id", "1.4.2", files);
}

std::unique_ptr<TelemetryClient> ServerTest::makeClient(bool trustServer) {
    auto transport = std::make_shared<CurlHttpTransport>(
        CurlHttpTransport::Options{trustServer ? server()->caFile() : std::string(), nullptr});
    // The clock reads the fixture's now at each call, so a test can move time by assigning to it;
    // the client must not outlive the fixture.
    return std::make_unique<TelemetryClient>(server()->base(), identity(), state, transport, log, "de_DE",
                                             [this] { return now; });
}

TelemetryScanEvent ServerTest::event(int i) const {
    TelemetryScanEvent e;
    e.fingerprint_b64 = "fp" + std::to_string(i);
    e.scanned_at = "2024-05-01 10:00:00";
    e.is_transcode = false;
    return e;
}

} // namespace TelemetryTest
