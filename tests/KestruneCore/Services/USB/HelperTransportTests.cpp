/*
 * Exercises the helper's message framing, a four-byte big-endian length followed by the body, over
 * connected socket pairs. One end is driven with raw bytes or a writer thread while the other goes
 * through the transport functions, and failures are told apart by the error's kind. Deadlines keep
 * a broken transfer from hanging the run.
 */
#include "KestruneCore/Services/USB/HelperTransport.h"

#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

using namespace KestruneCore;
using namespace std::chrono_literals;
using Kind = HelperTransportError::Kind;

namespace {

// Two connected stream sockets, each closed by its owner. Resetting one end is how the tests
// simulate a peer that goes away.
struct Pair {
    KestruneSupport::UniqueFd a, b;
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
};

// Turns a span into the absolute deadline the transport expects, so the clock starts at this call.
HelperDeadline in(std::chrono::milliseconds span) {
    return std::chrono::steady_clock::now() + span;
}

// Returns the kind of the expected failure. If a message is read after all, the test is marked as
// failed and the returned kind is merely a filler.
Kind readFailure(int fd, std::chrono::milliseconds span = 2s) {
    try {
        readHelperMessage(fd, in(span));
    } catch (const HelperTransportError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "a message was read";
    return Kind::io;
}

// Bypasses the framing, so malformed or partial messages can be sent.
void sendRaw(int fd, const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

} // namespace

TEST(HelperTransport, LengthPrefixIsBigEndian) {
    // The length 0x0102 is 258 and has two different non-zero bytes, so a swapped byte order would
    // show.
    Pair p;
    std::thread writer([&] { writeHelperMessage(p.a.get(), std::string(0x0102, 'x'), in(2s)); });
    char header[4];
    ASSERT_EQ(::recv(p.b.get(), header, 4, MSG_WAITALL), 4);
    std::string body(0x0102, '\0');
    ASSERT_EQ(::recv(p.b.get(), body.data(), body.size(), MSG_WAITALL), 0x0102);
    writer.join();
    // The explicit length is needed because the header begins with zero bytes, which would end a C
    // string.
    EXPECT_EQ(std::string(header, 4), std::string("\x00\x00\x01\x02", 4));

    sendRaw(p.a.get(), std::string("\x00\x00\x00\x03{}x", 7));
    EXPECT_EQ(readHelperMessage(p.b.get(), in(2s)), "{}x");
}

TEST(HelperTransport, SizesUpToTheLimit) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, kHelperMessageMaxBytes}) {
        Pair p;
        const std::string payload(size, 'j');
        // Larger than a socket buffer: the writer must wait for the reader.
        std::thread writer([&] { writeHelperMessage(p.a.get(), payload, in(5s)); });
        EXPECT_EQ(readHelperMessage(p.b.get(), in(5s)), payload) << size;
        writer.join();
    }
}

TEST(HelperTransport, RefusesOversizedMessagesBothWays) {
    Pair p;
    try {
        writeHelperMessage(p.a.get(), std::string(kHelperMessageMaxBytes + 1, 'j'), in(2s));
        ADD_FAILURE() << "oversized message sent";
    } catch (const HelperTransportError& e) {
        EXPECT_EQ(e.kind(), Kind::tooLarge);
    }
    // A zero timeout only looks: no byte, not even a header, may have been sent for the refused
    // message.
    pollfd nothing{p.b.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&nothing, 1, 0), 0) << "bytes were sent for a refused message";

    // An announced length above the limit is refused before its body is read.
    sendRaw(p.a.get(), std::string("\x00\x01\x00\x01", 4));
    EXPECT_EQ(readFailure(p.b.get()), Kind::tooLarge);
    // Reusing the connection works because the refused message consisted of its header alone, so
    // the next four bytes are a fresh header.
    sendRaw(p.a.get(), std::string("\xff\xff\xff\xff", 4));
    EXPECT_EQ(readFailure(p.b.get()), Kind::tooLarge);
}

TEST(HelperTransport, CutShortSilentAndClosedPeers) {
    {
        Pair p;
        // Two of the four header bytes, then the end of the stream.
        sendRaw(p.a.get(), std::string("\x00\x00", 2));
        p.a.reset();
        EXPECT_EQ(readFailure(p.b.get()), Kind::closed);
    }
    {
        Pair p;
        // Announces 16 bytes of body but delivers five before closing.
        sendRaw(p.a.get(), std::string("\x00\x00\x00\x10{\"op\"", 9));
        p.a.reset();
        EXPECT_EQ(readFailure(p.b.get()), Kind::closed);
    }
    {
        Pair p;
        p.a.reset();
        EXPECT_EQ(readFailure(p.b.get()), Kind::closed);
        try {
            // Must surface as an exception; a plain write to a closed socket would raise SIGPIPE
            // and end the process.
            writeHelperMessage(p.b.get(), "{}", in(1s));
            ADD_FAILURE() << "wrote to a closed peer";
        } catch (const HelperTransportError& e) {
            EXPECT_EQ(e.kind(), Kind::closed);
        }
    }
    {
        Pair p;
        sendRaw(p.a.get(), std::string("\x00\x00\x00\x10{", 5)); // then silence
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(readFailure(p.b.get(), 150ms), Kind::timedOut);
        const auto took = std::chrono::steady_clock::now() - started;
        // Slightly below the 150 ms span to allow for timing differences. The upper bound is
        // generous for slow machines.
        EXPECT_GE(took, 140ms);
        EXPECT_LT(took, 5s);
    }
}

TEST(HelperTransport, ConnectAndPeerCredentials) {
    VelmoraTest::TempDir dir;
    try {
        connectToHelper(dir / "missing.sock", in(1s));
        ADD_FAILURE() << "connected to nothing";
    } catch (const HelperTransportError& e) {
        EXPECT_EQ(e.kind(), Kind::connectFailed);
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
    }
    std::ofstream(dir / "plain") << "not a socket";
    EXPECT_THROW(connectToHelper(dir / "plain", in(1s)), HelperTransportError);

    Pair p;
    const PeerCredentials peer = peerCredentials(p.a.get());
    // Both ends were created by this process, so the peer is the test itself.
    EXPECT_EQ(peer.pid, ::getpid());
    EXPECT_EQ(peer.uid, ::getuid());
}
