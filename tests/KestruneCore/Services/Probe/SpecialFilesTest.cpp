#include "DurudEzovoz/Streaming/FileReader.h"
#include "KestruneCore/Models/AnalyserError.h"
#include "KestruneCore/Services/Analysis/AudioDecoder.h"
#include "KestruneCore/Services/Probe/ArtworkExtractor.h"
#include "KestruneCore/Services/Probe/ContainerProber.h"
#include "KestruneCore/Services/Probe/ID3Helpers.h"
#include "KestruneCore/Services/Probe/MP3HeaderParser.h"
#include "KestruneCore/Services/Probe/MetadataExtractor.h"
#include "KestruneSupport/ReadOnlyFile.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace KestruneCore;
using namespace VelmoraTest;

namespace {

// A bound Unix socket at `path`, closed (the name stays) when the test ends.
class BoundSocket {
public:
    explicit BoundSocket(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        bound_ = fd_ >= 0 && path.string().size() < sizeof(address.sun_path) &&
                 ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~BoundSocket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

// Runs `body` on a thread of its own and fails the test instead of hanging when it does not
// return: a reader that waits for a FIFO's writer never would.
void finishesPromptly(const std::string& what, std::function<void()> body) {
    std::packaged_task<void()> task(std::move(body));
    auto done = task.get_future();
    std::thread(std::move(task)).detach();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << what << " blocked";
    done.get();
}

// Every reader of a user's file refuses a FIFO, a socket and a device with its reason, at once.
TEST(SpecialFiles, AreFailedReadsWithTheirReasonNeverAHang) {
    TempDir dir;
    const auto fifo = dir / "fifo.mp3";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto socketPath = dir / "socket.flac";
    BoundSocket socket(socketPath);
    ASSERT_TRUE(socket.bound()) << "cannot bind a Unix socket at " << socketPath;

    struct Case {
        std::filesystem::path path;
        std::string kind;
    };
    for (const Case& c :
         {Case{fifo, "a FIFO"}, Case{socketPath, "a socket"}, Case{"/dev/zero", "a device"}}) {
        SCOPED_TRACE(c.path.string());
        finishesPromptly("probes", [&] {
            EXPECT_EQ(ContainerProber::probe(c.path).kind, ContainerKind::unknown);
            EXPECT_FALSE(MP3HeaderParser().parse(c.path));
            EXPECT_FALSE(ID3Helpers::audioDataSize(c.path));
            EXPECT_EQ(KestruneSupport::unreadableFileReason(c.path), "it is " + c.kind);
            for (const std::function<void()>& read :
                 {std::function<void()>([&] { (void)MetadataExtractor().extract(c.path); }),
                  std::function<void()>([&] { (void)AudioDecoder().decodeMono(c.path, 44100); }),
                  std::function<void()>([&] { (void)AudioDecoder().decodeWindows(c.path); }),
                  std::function<void()>([&] { (void)ArtworkExtractor::attachedPictures(c.path); })}) {
                try {
                    read();
                    ADD_FAILURE() << "read without an error";
                } catch (const AnalyserError& e) {
                    EXPECT_EQ(e.kind(), AnalyserError::Kind::fileUnreadable);
                    EXPECT_NE(std::string(e.what()).find("it is " + c.kind), std::string::npos) << e.what();
                }
            }
            // The tag codec's reader, which the inspector's tag panel reads through.
            try {
                DurudEzovoz::FileReader reader(c.path);
                ADD_FAILURE() << "opened without an error";
            } catch (const DurudEzovoz::StreamingError& e) {
                EXPECT_NE(std::string(e.what()).find("it is " + c.kind), std::string::npos) << e.what();
            }
        });
    }
}

} // namespace
