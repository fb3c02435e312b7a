/*
 * Checks the tunnel objects from both ends: the thunks are called directly with a scripted
 * implementer, and creation and destruction run against a real library instance with manual ticks.
 * The thunk tests need no library, since a tunnel that was never created keeps id 0 and its
 * destructor has nothing to hand back. Stream ownership is observed through a socket that counts
 * its own deletions.
 */
#include "transport/zelv/zelv_tunnel.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/system/error.h"
#include "tests/support/fake_clock.h"
#include "transport/zelv/zelv_library.h"

namespace {

// Implementer whose results the test chooses: entries of script are used up first, then answer is
// returned for each further datagram.
class ScriptedTunnel : public CJUXZELVTunnelExt {
public:
    // Destroys the tunnel while these overrides and vectors still exist, as the base class asks of
    // its implementers.
    ~ScriptedTunnel() override { DestroyTunnel(); }
    DWORD SendDatagram(const BYTE*, DWORD length, uint32_t address, uint16_t port) override {
        // Recorded before any result is chosen, so a datagram answered with busy shows up here
        // too, and again when it is offered a second time.
        lengths.push_back(length);
        if (!script.empty()) {
            const DWORD scripted = script.front();
            script.erase(script.begin());
            // A scripted result returns early and leaves the last* fields as they were; only
            // datagrams answered with answer update them.
            return scripted;
        }
        lastLength = length;
        lastAddress = address;
        lastPort = port;
        return answer;
    }
    int DatagramSize(uint32_t address, uint16_t port) override {
        lastAddress = address;
        lastPort = port;
        return 1234;
    }
    DWORD answer = 0;
    std::vector<DWORD> script;   // answers given before `answer`
    std::vector<DWORD> lengths;  // of every datagram offered
    DWORD lastLength = 0;
    uint32_t lastAddress = 0;
    uint16_t lastPort = 0;
};

// Counts its deletions in an int of the test, which must outlive the socket.
class CountedSocket : public CJUXUDPSocket {
public:
    explicit CountedSocket(int* deleted) : m_deleted(deleted) {}
    ~CountedSocket() override { ++*m_deleted; }

private:
    int* m_deleted;
};

struct ThunkCase {
    DWORD answer;
    int expected;
};

TEST(ZelvTunnel, SendThunkMapsTheRuntimeResult) {
    ScriptedTunnel tunnel;
    const ThunkCase cases[] = {{0, 0}, {JUX_E_STREAM_BUSY, 1}, {JUX_E_STREAM_ABORTED, 2}, {10054, 2}};
    const BYTE datagram[60] = {};
    const ZelvEndpoint endpoint{0x0100007F, 0x3412};
    for (const ThunkCase& c : cases) {
        tunnel.answer = c.answer;
        EXPECT_EQ(ZelvTunnelSendThunk(static_cast<CJUXZELVTunnel*>(&tunnel), datagram, 60, &endpoint), c.expected)
            << c.answer;
    }
    EXPECT_EQ(tunnel.lastLength, 60u);
    EXPECT_EQ(tunnel.lastAddress, 0x0100007Fu) << "passed as stored, network order";
    EXPECT_EQ(tunnel.lastPort, 0x3412);
    EXPECT_EQ(ZelvTunnelMTUThunk(static_cast<CJUXZELVTunnel*>(&tunnel), &endpoint), 1234);
}

// The default batch send offers each datagram in order and stops at a busy one; a lost one counts as
// taken.
TEST(ZelvTunnel, BatchThunkSendsInOrderAndStopsAtTheFirstBusyDatagram) {
    ScriptedTunnel tunnel;
    const BYTE bytes[100] = {};
    const ZelvDatagram datagrams[] = {{bytes, 40}, {bytes, 50}, {bytes, 60}, {bytes, 70}};
    const ZelvEndpoint endpoint{0x0100007F, 0x3412};
    auto* context = static_cast<CJUXZELVTunnel*>(&tunnel);
    // Datagram 40 is sent, 50 is lost but counts as taken, 60 meets busy: the call returns 2, and
    // 70 is never offered.
    tunnel.script = {0, JUX_E_STREAM_ABORTED, JUX_E_STREAM_BUSY};
    EXPECT_EQ(ZelvTunnelSendBatchThunk(context, datagrams, 4, &endpoint), 2);
    EXPECT_EQ(tunnel.lengths, (std::vector<DWORD>{40, 50, 60}));
    // Resumes at the refused datagram, as a caller would after a count of 2; the script is used
    // up, so both get answer 0.
    EXPECT_EQ(ZelvTunnelSendBatchThunk(context, datagrams + 2, 2, &endpoint), 2);
    EXPECT_EQ(tunnel.lengths, (std::vector<DWORD>{40, 50, 60, 60, 70}));
    EXPECT_EQ(tunnel.lastAddress, 0x0100007Fu);
    EXPECT_EQ(tunnel.lastPort, 0x3412);
}

TEST(ZelvTunnel, CreateAndDestroyGoThroughTheLibrary) {
    vesku::test::FakeClock clock;
    ZelvBaseOptions options;
    options.manualTicks = true;
    ASSERT_EQ(JUXZELVInitWithOptions(options), 1);
    int deleted = 0;
    CountedSocket socket(&deleted);
    {
        ScriptedTunnel tunnel;
        // The library tunnel is made with host checksums (2); the tunnel's own flags stay 0: it does not
        // own the stream.
        tunnel.SetSocketStream(&socket, 0);
        ASSERT_TRUE(tunnel.CreateTunnel());
        const int id = tunnel.TunnelId();
        EXPECT_GT(id, 0);
        EXPECT_EQ(ZelvCurrentLibrary()->TunnelCount(), 1u);
        tunnel.DestroyTunnel();
        EXPECT_EQ(tunnel.TunnelId(), 0);
        EXPECT_EQ(ZelvCurrentLibrary()->TunnelCount(), 0u);
        // Created again so that the end of the scope has a live tunnel to destroy; the explicit
        // destroy above left id 0.
        ASSERT_TRUE(tunnel.CreateTunnel());
    }
    EXPECT_EQ(ZelvCurrentLibrary()->TunnelCount(), 0u) << "the destructor destroys it";
    EXPECT_EQ(deleted, 0);
    JUXZELVCleanup();
    ScriptedTunnel orphan;
    EXPECT_FALSE(orphan.CreateTunnel()) << "no library";
}

struct OwnershipCase {
    const char* name;
    uint32_t flags;
    int deleted;
};

TEST(ZelvTunnel, DestroyDeletesTheSocketStreamOnlyWhenItsOwnFlagSaysSo) {
    // The value 1 | 4 is 5, which lacks bit 2, so it shows that the flag is tested as a bit and
    // not as non-zero.
    const OwnershipCase cases[] = {
        {"owned", CJUXZELVTunnel::kOwnsSocketStream, 1}, {"none", 0, 0}, {"otherBits", 1 | 4, 0}};
    for (const OwnershipCase& c : cases) {
        int deleted = 0;
        auto* socket = new CountedSocket(&deleted);
        {
            ScriptedTunnel tunnel;
            tunnel.SetSocketStream(socket, c.flags);
            tunnel.DestroyTunnel();
            // The second call, and the destructor after it, must not delete the stream again: the
            // first one cleared the pointer and the flag.
            tunnel.DestroyTunnel();
        }
        EXPECT_EQ(deleted, c.deleted) << c.name;
        // A stream the tunnel did not own is still alive here and belongs to the test.
        if (deleted == 0) delete socket;
    }
}

}  // namespace
