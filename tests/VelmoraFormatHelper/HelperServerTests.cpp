/*
 * Exercises the helper's server over its socket: malformed frames, refused disks and labels,
 * cluster sizes, refused callers, a busy volume, the connection limit and the one-format-per-disk
 * claim. Tests send hand-built bytes through frame() and rawExchange(), or use the harness's
 * format and exchange calls and check the decoded reply. Where a disk must stay untouched, the
 * proof is a log without "runProcess:" lines and an image whose SHA-256 is the same before and
 * after. Each test sets up its own harness and is skipped when testProgramUnusable() gives a
 * reason.
 */
#include "VelmoraFormatHelper/HelperServer.h"

#include <condition_variable>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <fstream>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "KestruneSupport/FileHashing.h"
#include "tests/support/HelperHarness.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/LoopMount.h"

namespace fs = std::filesystem;
using namespace KestruneCore;
using namespace std::chrono_literals;
using VelmoraTest::HelperHarness;

namespace {

// The result is a fixed point in time, counted from this call, so each step that needs a full span
// calls it anew.
HelperDeadline in(std::chrono::milliseconds span) {
    return std::chrono::steady_clock::now() + span;
}

// Sends raw bytes on a fresh connection and returns what comes back: the reply, or the
// transport error's text when the helper closed without one.
// Unless the client stays silent, it closes its side after sending, as a crashed one would.
std::string rawExchange(HelperHarness& h, const std::string& bytes) {
    KestruneSupport::UniqueFd c = connectToHelper(h.socketPath, in(5s));
    // With empty bytes the sending side stays open as well, so the helper sees neither data nor an
    // end and has to give up by its own time limit.
    if (!bytes.empty()) {
        ::send(c.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::shutdown(c.get(), SHUT_WR);
    }
    try {
        return readHelperMessage(c.get(), in(20s));
    } catch (const HelperTransportError& e) {
        // Every transport error gets this prefix, so the prefix alone does not tell a close by the
        // helper from another failure while reading.
        return std::string("closed: ") + e.what();
    }
}

// The announced length goes out highest byte first: 65537 becomes 00 01 00 01. Keeping it apart
// from the payload lets a test announce more than it sends.
std::string frame(const std::string& payload, std::uint32_t announced) {
    std::string f(4, '\0');
    f[0] = static_cast<char>(announced >> 24);
    f[1] = static_cast<char>(announced >> 16);
    f[2] = static_cast<char>(announced >> 8);
    f[3] = static_cast<char>(announced);
    return f + payload;
}

// Announces the true size. An empty payload still sends four zero bytes, which is a request of
// length zero and not the same as sending nothing.
std::string frame(const std::string& payload) {
    return frame(payload, static_cast<std::uint32_t>(payload.size()));
}

// A small image whose every block differs, so that any write to it shows in its hash.
fs::path writeStickImage(const fs::path& image) {
    // The stream closes when the function returns, so a caller can hash the complete file straight
    // away.
    std::ofstream out(image, std::ios::binary);
    for (int i = 0; i < 4096; ++i)
        out << "velmora test stick block " << i << '\n';
    return image;
}

const std::string kVerifySdb =
    R"({"op":"verify","bsdName":"sdb","expectedFilesystem":"fat32","expectedVolumeName":"X"})";

} // namespace

// A bad frame that began to arrive is refused with a reply that says what was wrong, in the
// shape of what it asked for (a verification for a verify, a format reply otherwise); a caller
// that sent nothing gets no reply. The helper goes on serving either way.
TEST(HelperServer, RefusesBadFrames) {
    if (auto why = VelmoraTest::testProgramUnusable(); !why.empty())
        GTEST_SKIP() << why;
    HelperHarness::Options options;
    // Keeps the silent case short. The other cases send their bytes at once and close their side,
    // so they do not wait for this limit.
    options.server.requestTimeLimit = 300ms;
    HelperHarness h(options);
    h.tree.addDisk(HelperHarness::usbStick("sdb", 16));

    const std::string unreadable = "The format helper could not read the request: ";
    struct Case {
        std::string what;
        std::string bytes;
        std::string error; // the refusal's text; empty: no reply
    };
    // The cases go from the frame inwards: a length over the limit, a body that ends early (6 of
    // 40 announced bytes in "cut short"), bytes that are not JSON, then JSON with a wrong shape,
    // operation, type or key.
    const std::vector<Case> bad = {
        {"above 64 KiB", frame("", 64 * 1024 + 1),
         unreadable + "A message announced 65537 bytes, above the limit of 65536 bytes."},
        {"length only", frame("", 10), unreadable + "The connection ended in the middle of a message."},
        {"cut short", frame("{\"op\":", 40), unreadable + "The connection ended in the middle of a message."},
        {"garbage", frame("\x01\x02not json at all"), unreadable + "The request is not valid JSON."},
        {"empty request", frame(""), unreadable + "Empty request."},
        {"not an object", frame("[1,2]"), ""},
        {"unknown op", frame(R"({"op":"erase","bsdName":"sdb"})"), unreadable + "Unknown request \"erase\"."},
        {"op of the wrong type", frame(R"({"op":7,"bsdName":"sdb"})"), ""},
        {"cluster size of the wrong type",
         frame(
             R"({"op":"format","bsdName":"sdb","filesystem":"exfat","volumeName":"X","clusterSizeBytes":"0"})"),
         ""},
        {"unknown key",
         frame(
             R"({"op":"verify","bsdName":"sdb","expectedFilesystem":"exfat","expectedVolumeName":"X","force":1})"),
         unreadable + "Unexpected key \"force\"."},
        {"silence", "", ""},
    };
    // All cases share one harness, so each one also shows that the helper outlived the bad frames
    // before it.
    for (const auto& c : bad) {
        const auto started = std::chrono::steady_clock::now();
        const std::string reply = rawExchange(h, c.bytes);
        // The bound lies below the 20 s that rawExchange() waits for a reply, so a helper that
        // just hangs fails here even in the silent case, where a "closed: " text is expected.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.what;
        if (c.what == "silence") {
            EXPECT_EQ(reply.rfind("closed: ", 0), 0u) << c.what << ": " << reply;
            continue;
        }
        // Stops the test at once, because the text of a transport error is no reply and could not
        // be decoded below.
        ASSERT_NE(reply.rfind("closed: ", 0), 0u) << c.what << ": " << reply;
        std::string error;
        // This is the one case whose operation is "verify", so its refusal arrives as the single
        // entry in failures. The others, an unknown operation included, come back as a format
        // result with exit code -1.
        if (c.what == "unknown key") {
            const auto v = decodeVerificationResult(reply);
            EXPECT_FALSE(v.passed);
            ASSERT_EQ(v.failures.size(), 1u) << c.what;
            error = v.failures[0];
        } else {
            const auto r = decodeFormatResult(reply);
            EXPECT_FALSE(r.success) << c.what;
            EXPECT_EQ(r.exitCode, -1) << c.what;
            error = r.error.value_or("");
        }
        // For a case that gets this far, an empty expected text means that only the prefix is
        // checked; the rest of the message is left open for a non-object or a wrongly typed field.
        if (c.error.empty())
            EXPECT_EQ(error.rfind(unreadable, 0), 0u) << c.what << ": " << error;
        else
            EXPECT_EQ(error, c.error) << c.what;
    }
    EXPECT_FALSE(h.log.has("runProcess:"));
    EXPECT_TRUE(h.log.has("above the limit of 65536 bytes"));
    EXPECT_TRUE(h.log.has("Timed out while waiting for a message"));
    EXPECT_TRUE(h.log.has("The connection ended in the middle of a message."));
    EXPECT_TRUE(h.log.has("Unknown request \"erase\""));

    // Still serving, and a request of exactly 64 KiB is read whole.
    std::string big =
        R"({"op":"format","bsdName":"sdb","filesystem":"exfat","clusterSizeBytes":0,"volumeName":")";
    // The 2 stands for the closing quote and brace. The text so far has 87 bytes, so the label
    // gets 65536 - 87 - 2 = 65447 letters and the request lands exactly on the limit.
    const std::size_t labelLength = 64 * 1024 - big.size() - 2;
    big += std::string(labelLength, 'A') + "\"}";
    ASSERT_EQ(big.size(), 64u * 1024u);
    const auto reply = decodeFormatResult(h.exchange(big));
    EXPECT_FALSE(reply.success);
    // The refusal has to come from the label check, not from the frame reader, and the length it
    // quotes shows that the whole label arrived.
    EXPECT_EQ(reply.error,
              "exFAT volume name must be 11 characters or fewer (got " + std::to_string(labelLength) + ").");
}

// Each refusal carries its reason, and the disk behind the name is never touched.
TEST(HelperServer, RefusalsLeaveTheDiskUntouched) {
    if (auto why = VelmoraTest::testProgramUnusable(); !why.empty())
        GTEST_SKIP() << why;
    HelperHarness h;
    const fs::path image = writeStickImage(h.dir / "stick.img");
    const std::string before = KestruneSupport::sha256HexOfFile(image);

    // Each name added in this test leads to the same image, so one hash at the end covers writes
    // through any of them.
    auto stick = [&](const std::string& name, int minor) {
        h.tree.addDisk(HelperHarness::usbStick(name, minor));
        h.nodes.add(name, image);
    };
    VelmoraTest::FakeDisk sata = HelperHarness::usbStick("sda", 0);
    // Both signs of USB are changed, the speed and the udev bus, so nothing set here still marks
    // sda as a USB disk.
    sata.usbSpeed.reset();
    sata.udev["ID_BUS"] = "ata";
    h.tree.addDisk(sata);
    h.nodes.add("sda", image);
    stick("sdb", 16);
    stick("sdc", 32);
    h.tree.mount("sdc1", "/", "ext4");
    stick("sdd", 48);
    // Appending keeps what the fake tree already has in its swap table. The temporary stream
    // closes at the end of the statement, before a request can make the helper read the file.
    std::ofstream(h.tree.root() / "proc/swaps", std::ios::app) << "/dev/sdd1 partition 1024 0 -2\n";
    stick("sde", 64);
    fs::create_directories(h.tree.root() / "sys/class/block/sde1/holders/dm-0");
    VelmoraTest::FakeDisk fourK = HelperHarness::usbStick("sdf", 80);
    fourK.logicalBlockSize = "4096";
    h.tree.addDisk(fourK);
    h.nodes.add("sdf", image);
    // The last argument is the size in 512-byte sectors; zero makes this a card reader with no
    // card in it.
    VelmoraTest::FakeDisk card = HelperHarness::usbStick("sdg", 96, 0);
    h.tree.addDisk(card);
    h.nodes.add("sdg", image);

    struct Case {
        std::string what;
        std::string name;
        std::string filesystem;
        std::string label;
        std::string error;
    };
    const std::string dash = "\u2014";
    // Label and filesystem cases use sdb, which has no fault of its own, so only the request can
    // cause the refusal. In the last case each U+1F3B5 takes two UTF-16 units, so six characters
    // count as 12, one above the limit of 11.
    const std::vector<Case> cases = {
        {"SATA disk", "sda", "exfat", "X", "sda is not on the USB bus."},
        {"NVMe disk", "nvme0n1", "exfat", "X",
         "Invalid disk name 'nvme0n1' " + dash + " must match /^sd[a-z]+$/"},
        {"loop device", "loop0", "exfat", "X",
         "Invalid disk name 'loop0' " + dash + " must match /^sd[a-z]+$/"},
        {"partition", "sdb1", "exfat", "X", "Invalid disk name 'sdb1' " + dash + " must match /^sd[a-z]+$/"},
        {"capitals", "SDB", "exfat", "X", "Invalid disk name 'SDB' " + dash + " must match /^sd[a-z]+$/"},
        {"device path", "/dev/sdb", "exfat", "X",
         "Invalid disk name '/dev/sdb' " + dash + " must match /^sd[a-z]+$/"},
        {"empty name", "", "exfat", "X", "Invalid disk name '' " + dash + " must match /^sd[a-z]+$/"},
        {"system disk", "sdc", "exfat", "X", "sdc1 holds a system filesystem mounted at /."},
        {"swap", "sdd", "exfat", "X", "sdd1 is in use as swap."},
        {"holders", "sde", "exfat", "X", "sde1 is in use by dm-0."},
        {"no medium", "sdg", "exfat", "X", "sdg has no medium."},
        {"4Kn as FAT32", "sdf", "fat32", "X",
         "Drive sdf reports 4096-byte logical sectors (4Kn). Pioneer firmware before CDJ-3000 doesn't "
         "support 4Kn. "
         "Refusing to format as FAT32."},
        {"ntfs", "sdb", "ntfs", "X", "Unknown filesystem 'ntfs' " + dash + " must be fat32 or exfat"},
        {"FAT32 in capitals", "sdb", "FAT32", "X",
         "Unknown filesystem 'FAT32' " + dash + " must be fat32 or exfat"},
        {"label with a forbidden character", "sdb", "fat32", "DJ*SET",
         "Character not allowed in FAT32 volume name: '*'"},
        {"label too long", "sdb", "fat32", "TWELVE CHARS",
         "FAT32 volume name must be 11 characters or fewer (got 12)."},
        {"label with a control character", "sdb", "exfat", "DJ\tSET\x01",
         "Control characters not allowed in volume name."},
        {"exFAT label of 12 UTF-16 units", "sdb", "exfat",
         "\U0001F3B5\U0001F3B5\U0001F3B5\U0001F3B5\U0001F3B5\U0001F3B5",
         "exFAT volume name must be 11 characters or fewer (got 12)."},
    };
    for (const auto& c : cases) {
        // Built as raw JSON because FilesystemArg could not carry a name such as "ntfs" or "FAT32"
        // to the helper.
        KestruneSupport::Json request = {{"op", "format"},
                                         {"bsdName", c.name},
                                         {"filesystem", c.filesystem},
                                         {"volumeName", c.label},
                                         {"clusterSizeBytes", 0}};
        const auto reply = decodeFormatResult(h.exchange(request.dump()));
        EXPECT_FALSE(reply.success) << c.what;
        EXPECT_EQ(reply.exitCode, -1) << c.what;
        // The error is optional; a reply without one compares unequal to the text and fails here.
        EXPECT_EQ(reply.error, c.error) << c.what;
        EXPECT_FALSE(reply.verification) << c.what;
    }
    // Verify requests meet the same disk checks.
    const auto v = decodeVerificationResult(h.exchange(
        R"({"op":"verify","bsdName":"sda","expectedFilesystem":"fat32","expectedVolumeName":"X"})"));
    EXPECT_FALSE(v.passed);
    EXPECT_EQ(v.failures, std::vector<std::string>{"sda is not on the USB bus."});
    const auto unknown = decodeVerificationResult(h.exchange(
        R"({"op":"verify","bsdName":"sdb","expectedFilesystem":"ntfs","expectedVolumeName":"X"})"));
    EXPECT_EQ(unknown.failures,
              std::vector<std::string>{"Unknown filesystem 'ntfs' " + dash + " must be fat32 or exfat"});

    EXPECT_FALSE(h.log.has("runProcess:"));
    // Checked once after all requests, the verify ones included, so a write by any of them would
    // change the hash.
    EXPECT_EQ(KestruneSupport::sha256HexOfFile(image), before);
}

// A cluster size the formatting tool would refuse is refused before the disk is touched: a
// refusal after repartitioning would leave the stick with a fresh table and no file system.
TEST(HelperServer, ClusterSizesAreCheckedBeforeTheDisk) {
    if (auto why = VelmoraTest::testProgramUnusable(); !why.empty())
        GTEST_SKIP() << why;
    HelperHarness h;
    const fs::path image = writeStickImage(h.dir / "stick.img");
    const std::string before = KestruneSupport::sha256HexOfFile(image);
    h.tree.addDisk(HelperHarness::usbStick("sdb", 16));
    h.nodes.add("sdb", image);

    const std::string fat32 = "FAT32 cluster size must be a power of two from 512 bytes to 64 KiB (got ";
    const std::string exfat = "exFAT cluster size must be a power of two from 512 bytes to 32 MiB (got ";
    struct Case {
        FilesystemArg filesystem;
        std::int64_t bytes;
        std::string error;
    };
    // 1536 is three times 512 and so no power of two; 256 and 131072 are the first powers of two
    // outside the FAT32 range. 1 << 62 is a power of two whose low 32 bits are all zero, so cut to
    // 32 bits it would turn into 0, the value that lets the tool choose. INT64_MIN has no positive
    // counterpart in 64 bits, so it must be refused without being negated.
    const std::vector<Case> cases = {
        {FilesystemArg::fat32, 1536, fat32 + "1536 bytes)."},
        {FilesystemArg::fat32, std::int64_t{1} << 62, fat32 + "4611686018427387904 bytes)."},
        {FilesystemArg::fat32, std::int64_t{64} << 20, fat32 + "67108864 bytes)."},
        {FilesystemArg::fat32, 128 << 10, fat32 + "131072 bytes)."},
        {FilesystemArg::fat32, 256, fat32 + "256 bytes)."},
        {FilesystemArg::fat32, -512,
         "Cluster size must not be negative (got -512); 0 lets the format tool choose."},
        {FilesystemArg::exfat, std::int64_t{64} << 20, exfat + "67108864 bytes)."},
        {FilesystemArg::exfat, 1000, exfat + "1000 bytes)."},
        {FilesystemArg::exfat, INT64_MIN,
         "Cluster size must not be negative (got -9223372036854775808); 0 lets the format tool choose."},
    };
    for (const auto& c : cases) {
        const auto reply = h.format(FormatRequest{"sdb", c.filesystem, "DJSET", c.bytes});
        EXPECT_FALSE(reply.success) << c.bytes;
        EXPECT_EQ(reply.exitCode, -1) << c.bytes;
        EXPECT_EQ(reply.error, c.error) << c.bytes;
    }
    // The size check has to come before the unmounting too, so that a refused request leaves a
    // mounted stick mounted.
    EXPECT_FALSE(h.log.has("unmount:"));
    EXPECT_FALSE(h.log.has("runProcess:"));
    EXPECT_EQ(KestruneSupport::sha256HexOfFile(image), before);
}

// A caller that does not pass the check never gets its request read.
TEST(HelperServer, RefusedCallersGetNoReply) {
    if (auto why = VelmoraTest::testProgramUnusable(); !why.empty())
        GTEST_SKIP() << why;
    // The client connects from this same process, so the pid the helper logs for its caller is the
    // test's own.
    const std::string pid = std::to_string(::getpid());
    {
        HelperHarness h;
        h.tree.addDisk(HelperHarness::usbStick("sdb", 16));
        h.authority.answer = VelmoraTest::ScriptedAuthority::Answer::no;
        EXPECT_EQ(rawExchange(h, frame(kVerifySdb)).rfind("closed: ", 0), 0u);
        // The whole log is compared, not searched: a line about reading or handling the request,
        // or a different order, would fail the test.
        EXPECT_EQ(h.log.lines(),
                  (std::vector<std::string>{
                      "shouldAcceptNewConnection \u2014 pid=" + pid,
                      "validateClient: polkit CheckAuthorization(pid=" + pid + ") denied",
                      "REJECTED connection pid=" + pid + " \u2014 caller check did not pass"}));
    }
    {
        HelperHarness h;
        std::ofstream(h.requirement.recordedHashFile) << std::string(64, '0');
        EXPECT_EQ(rawExchange(h, frame(kVerifySdb)).rfind("closed: ", 0), 0u);
        EXPECT_TRUE(h.log.has("validateClient: executable check failed (pid=" + pid + "): SHA-256 "));
        EXPECT_TRUE(h.log.has("does not match the recorded 0000000000000000"));
        // The executable check comes before polkit, so a program that fails it never causes an
        // authorization question.
        EXPECT_TRUE(h.authority.asked.empty());
        EXPECT_FALSE(h.log.has("verify:"));
    }
    {
        // The order of the lines for a caller that passes.
        HelperHarness h;
        h.tree.addDisk(HelperHarness::usbStick("sdb", 16));
        // The decoded result is dropped on purpose; this block looks at the order of the log
        // lines, whatever the verification finds.
        decodeVerificationResult(h.exchange(kVerifySdb));
        const auto lines = h.log.linesStartingWith({"shouldAccept", "validateClient", "connection accepted"});
        EXPECT_EQ(lines, (std::vector<std::string>{"shouldAcceptNewConnection \u2014 pid=" + pid,
                                                   "validateClient: PASSED (pid=" + pid + ")",
                                                   "connection accepted pid=" + pid}));
    }
}

// Unmounting is never forced: a volume in use keeps the stick from being erased.
TEST(HelperServer, BusyVolumeStopsTheFormat) {
    if (auto why = VelmoraTest::testProgramUnusable(); !why.empty())
        GTEST_SKIP() << why;
    VelmoraTest::LoopMount volume(16 << 20);
    VELMORA_REQUIRE_VOLUME(volume);
    HelperHarness h;
    const fs::path image = h.dir / "stick.img";
    // The image is a separate file from the mounted volume. The fake tree ties both to sdh:
    // unmounting meets a real, busy mount, while a wrongly started format would show in the
    // image's hash.
    std::ofstream(image) << std::string(1 << 20, 'v');
    const std::string before = KestruneSupport::sha256HexOfFile(image);
    h.tree.addDisk(HelperHarness::usbStick("sdh", 112));
    h.nodes.add("sdh", image);
    h.tree.mount("sdh1", volume.mountPoint(), "ext4");
    // Something keeps a file open on the volume, as a player app or a shell would.
    KestruneSupport::UniqueFd busy(
        ::open((volume.mountPoint() / "open.txt").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644));
    ASSERT_TRUE(busy);

    const auto reply = h.format({"sdh", FilesystemArg::exfat, "DJ", 0});
    EXPECT_FALSE(reply.success);
    // The failed unmount is passed on with the system's text for EBUSY, which the descriptor held
    // open above causes.
    EXPECT_EQ(reply.error, "Could not unmount " + volume.mountPoint().string() + ": Device or resource busy");
    EXPECT_TRUE(fs::exists(volume.mountPoint() / "open.txt")); // still mounted
    EXPECT_FALSE(h.log.has("runProcess:"));
    EXPECT_EQ(KestruneSupport::sha256HexOfFile(image), before);
}

// Connections are served side by side (each may wait on its own polkit prompt), up to a limit.
TEST(HelperServer, ConnectionsRunSideBySideUpToALimit) {
    if (auto why = VelmoraTest::testProgramUnusable(); !why.empty())
        GTEST_SKIP() << why;
    HelperHarness::Options options;
    options.server.maxConnections = 2;
    HelperHarness h(options);
    h.tree.addDisk(HelperHarness::usbStick("sdb", 16));
    // Each check waits inside the "prompt" until the test lets it go.
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    bool release = false;
    // Runs while the helper waits for the authority's answer, once per connection, and holds that
    // connection there. The 20 s limit keeps a failed test from blocking for good.
    h.authority.during = [&] {
        std::unique_lock lock(mutex);
        ++inside;
        changed.notify_all();
        changed.wait_for(lock, 20s, [&] { return release; });
    };
    std::string first, second;
    std::thread a([&] { first = rawExchange(h, frame(kVerifySdb)); });
    std::thread b([&] { second = rawExchange(h, frame(kVerifySdb)); });
    {
        std::unique_lock lock(mutex);
        // The count reaches 2 only if both checks are open together. Served one after the other,
        // the first would hold the count at 1 for its full 20 s, longer than the 10 s allowed
        // here.
        EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return inside == 2; }))
            << "the two were not served at once";
    }
    // A third while two are served is closed at once.
    EXPECT_EQ(rawExchange(h, frame(kVerifySdb)).rfind("closed: ", 0), 0u);
    EXPECT_TRUE(h.log.has("listener: too many connections at once; one closed unanswered"));
    {
        // The flag changes under the mutex, so a waiter cannot test it, miss the notification and
        // then go to sleep. This must come after the third attempt, which needs both places taken.
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    // Both threads write to first and second, so the strings may be read only after the joins.
    a.join();
    b.join();
    // sdb is in the fake tree but has no image in h.nodes, so the sector read fails. Getting this
    // answer shows that both held requests were carried through after the release.
    EXPECT_EQ(decodeVerificationResult(first).failures, std::vector<std::string>{"Raw sector read failed"});
    EXPECT_EQ(decodeVerificationResult(second).failures, std::vector<std::string>{"Raw sector read failed"});
}

// One format per disk at a time: a second request for a disk being formatted is refused.
TEST(HelperServer, OneFormatPerDiskAtATime) {
    if (auto why = VelmoraTest::testProgramUnusable(); !why.empty())
        GTEST_SKIP() << why;
    VelmoraTest::TempDir tools;
    const fs::path gate = tools / "gate";
    // Opening a FIFO for reading blocks until a writer opens it, so the script below stops at its
    // read and the first format stays unfinished for as long as the test wants.
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    const fs::path sfdisk = tools / "sfdisk";
    // Partitioning that waits for the test, then fails.
    std::ofstream(sfdisk) << "#!/bin/sh\nread line < " << VelmoraTest::shellQuote(gate.string())
                          << "\necho 'no table written' >&2\nexit 1\n";
    fs::permissions(sfdisk, fs::perms(0755));
    HelperHarness::Options options;
    options.tools.sfdisk = sfdisk.string();
    HelperHarness h(options);
    const fs::path image = h.dir / "stick.img";
    VelmoraTest::makeSparseImage(image, 8 << 20);
    h.tree.addDisk(HelperHarness::usbStick("sdb", 16));
    h.nodes.add("sdb", image);

    FormatResult first;
    std::thread a([&] { first = h.format({"sdb", FilesystemArg::exfat, "ONE", 0}); });
    // Waits for the log line that shows the first request has reached partitioning. Without it,
    // the second request could arrive first and take the disk itself.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !h.log.has("runProcess: " + sfdisk.string()) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    // The answer must come while the first format is still stuck at the gate; a request that was
    // let through would block there as well.
    const auto second = h.format({"sdb", FilesystemArg::exfat, "TWO", 0});
    EXPECT_EQ(second.error, "Drive sdb is already being formatted.");
    // Opening for writing waits for a reader in turn, so the line cannot get lost if the script
    // has not reached its read yet.
    std::ofstream(gate) << "go\n";
    a.join();
    EXPECT_EQ(first.error, "Partitioning failed (exit 1): no table written");
    // The status of sfdisk appears in the error text alone; exitCode stays -1 because the
    // formatting tool was not run.
    EXPECT_EQ(first.exitCode, -1);
    // The claim goes with the request.
    std::thread c([&] { std::ofstream(gate) << "go\n"; });
    // Reaching sfdisk again shows that the failed first format gave up its claim on sdb. The gate
    // is opened from another thread because this call blocks until the script ends.
    EXPECT_EQ(h.format({"sdb", FilesystemArg::exfat, "THREE", 0}).error,
              "Partitioning failed (exit 1): no table written");
    c.join();
}
