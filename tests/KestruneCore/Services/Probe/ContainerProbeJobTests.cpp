#include "KestruneCore/Services/Probe/ContainerProbeJob.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <stdexcept>

using namespace KestruneCore;
using namespace std::chrono_literals;

namespace {

FileFingerprint file(const std::string& path) {
    FileFingerprint f;
    f.absolutePath = path;
    return f;
}

// Returns only once next() hands back an empty optional, so a job that never closes its channel
// would hang the test here.
std::vector<ContainerProbeOutcome> drain(ContainerProbeChannel& channel) {
    std::vector<ContainerProbeOutcome> out;
    while (auto o = channel.next())
        out.push_back(std::move(*o));
    return out;
}

} // namespace

TEST(ContainerProbeJob, SendsEveryFileInOrderWithItsContainerOrItsReasonThenFinishes) {
    auto channel = ContainerProbeJob::start(
        {file("a.mp3"), file("fifo.mp3"), file("b.flac")},
        [](const std::string& path) -> std::optional<ContainerKind> {
            // The text thrown here must come back as the failure of this one file, while b.flac
            // after it is still probed.
            if (path == "fifo.mp3")
                throw std::runtime_error("it is a FIFO");
            return path == "a.mp3" ? ContainerKind::mp3 : ContainerKind::flac;
        },
        10s);
    const auto outcomes = drain(*channel);
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].kind, ContainerKind::mp3);
    EXPECT_EQ(outcomes[1].failure, "it is a FIFO");
    EXPECT_EQ(outcomes[2].file.absolutePath, "b.flac");
    EXPECT_EQ(outcomes[2].kind, ContainerKind::flac);
}

// A read stuck on a hung mount is given up on after the stall limit: the stuck file says so, the
// files after it are still read, and its late answer never arrives.
TEST(ContainerProbeJob, AStalledReadIsGivenUpOnAndTheRestAreStillRead) {
    std::promise<void> unstick;
    // A shared future can be copied into the callback, which a plain future, being move-only, does
    // not allow.
    auto stuck = unstick.get_future().share();
    auto channel = ContainerProbeJob::start(
        {file("a.mp3"), file("hung.mp3"), file("b.mp3")},
        [stuck](const std::string& path) -> std::optional<ContainerKind> {
            if (path == "hung.mp3") {
                stuck.wait();
                return ContainerKind::flac;
            }
            return ContainerKind::mp3;
        },
        100ms);
    const auto started = std::chrono::steady_clock::now();
    const auto outcomes = drain(*channel);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // Set only after the drain: the channel had to end while the read was still blocked, so the
    // time check above cannot pass through the read returning by itself.
    unstick.set_value();
    // Keyed by path so the checks do not depend on the order of arrival. emplace ignores a second
    // outcome for the same path, which is why the count is taken from the vector and not from the
    // map.
    std::map<std::string, ContainerProbeOutcome> byPath;
    for (const auto& o : outcomes)
        byPath.emplace(o.file.absolutePath, o);
    ASSERT_EQ(outcomes.size(), 3u);
    // The wording carries the limit given to start(), 100 ms, as 0.1 seconds; changing one means
    // changing the other.
    EXPECT_EQ(byPath.at("hung.mp3").failure, "the file did not answer within 0.1 seconds");
    EXPECT_EQ(byPath.at("hung.mp3").kind, ContainerKind::unknown);
    EXPECT_EQ(byPath.at("b.mp3").kind, ContainerKind::mp3);
    EXPECT_FALSE(byPath.at("b.mp3").failure);
}

TEST(ContainerProbeJob, CancellingStopsBeforeTheNextFile) {
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<int> probed{0};
    auto channel = ContainerProbeJob::start(
        {file("a"), file("b"), file("c")},
        [&probed, gate](const std::string&) -> std::optional<ContainerKind> {
            ++probed;
            gate.wait();
            return std::nullopt;
        },
        10s);
    // Waits until the first probe is inside the gate. Cancelling earlier could end the job before
    // any file, leaving the count at 0.
    while (probed == 0)
        std::this_thread::yield();
    channel->cancel();
    release.set_value();
    // Gives a job that ignored the cancel time to reach "b", where the open gate would no longer
    // hold it and the count would pass 1.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(probed, 1);
}
