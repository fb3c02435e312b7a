/*
 * Exercises the base mostly in manual mode, where ticks run on whichever thread calls RunTicks, so
 * timer firings can be compared with exact tick numbers. Timer callbacks arm themselves again from
 * inside the wheel, which keeps them going for as long as a test steps the clock. Refused starts
 * and a run with three threads at once are covered too; the latter ends by checking that no socket
 * and no pool buffer is left.
 */
#include "transport/zelv/zelv_base.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(ZelvBase, TwoManualBasesTickOnlyWhenSteppedAndKeepTheirOwnClocks) {
    ZelvBase first(ZelvBaseOptions{.manualTicks = true});
    ZelvBase second(ZelvBaseOptions{.manualTicks = true});
    ASSERT_TRUE(first.Init());
    ASSERT_TRUE(second.Init());
    first.AddTunnel();
    second.AddTunnel();
    struct Counter {
        ZelvTimer timer;
        ZelvBase* base;
        std::vector<uint32_t> ticks;
        static void Fire(void* self) {
            auto* c = static_cast<Counter*>(self);
            c->ticks.push_back(c->base->Ticks());
            // Counted from the tick being processed: armed at 0 it fires at 2, then at 4 and 6.
            c->base->Wheel().Arm(&c->timer, 2, &Fire, c);
        }
    } a{{}, &first, {}}, b{{}, &second, {}};
    first.Wheel().Arm(&a.timer, 2, &Counter::Fire, &a);
    second.Wheel().Arm(&b.timer, 2, &Counter::Fire, &b);
    // The steps add up to 6 ticks for first and 3 for second, so b fires at 2 and its next firing,
    // due at 4, is not reached.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(2, first.RunTicks(2));
        EXPECT_EQ(1, second.RunTicks(1));
    }
    EXPECT_EQ(6u, first.Ticks());
    EXPECT_EQ(3u, second.Ticks());
    EXPECT_EQ((std::vector<uint32_t>{2, 4, 6}), a.ticks);
    EXPECT_EQ((std::vector<uint32_t>{2}), b.ticks);
    // Both timers are still armed and live in this stack frame, so they leave the wheels before
    // they are destroyed.
    first.Wheel().Stop(&a.timer, false);
    second.Wheel().Stop(&b.timer, false);
}

TEST(ZelvBase, InitFailsCleanlyWhenTheFirstChunkCannotBeHad) {
    ZelvBufferPool::Allocator failing{[](size_t, void*) -> void* { return nullptr; }, [](void*, void*) {}, nullptr};
    // Without manual ticks, yet no thread starts: Init returns at the pool's failure, before it
    // creates the events.
    ZelvBase base(ZelvBaseOptions{.allocator = failing});
    EXPECT_FALSE(base.Init());
    ZelvBase tooLarge(ZelvBaseOptions{.bufferSize = ZelvBase::kMaxBufferSize + 1, .manualTicks = true});
    EXPECT_FALSE(tooLarge.Init());
}

// Application threads, a ticking thread whose timers act as the engine does, and socket creation and
// release, all at once: every path takes the named locks in the one order (library lock, "tcp", "inp",
// "Accept" before a socket buffer lock, "Mem" last), which ThreadSanitizer checks.
TEST(ZelvBase, TheNamedLocksAreTakenInOneOrderConcurrent) {
    ZelvBase base(ZelvBaseOptions{.manualTicks = true});
    ASSERT_TRUE(base.Init());
    base.AddTunnel();
    std::unique_ptr<ZelvSocket> socket = base.NewSocket();
    CJUXCriticalSection inp;  // one protocol control block's lock
    struct Engine {
        ZelvTimer timer;
        ZelvBase* base;
        ZelvSocket* socket;
        CJUXCriticalSection* inp;
        static void Fire(void* self) {
            auto* e = static_cast<Engine*>(self);
            CJUXLockGuard tcp(&e->base->tcp);
            CJUXLockGuard pcb(e->inp);
            CJUXLockGuard receive(e->socket->receive.Lock());
            e->socket->receive.Append(e->base->Pool().Get(false));
            e->socket->receive.Flush();
            e->socket->receive.WakeAfterChange(receive);
            e->base->Wheel().Arm(&e->timer, 1, &Fire, e);
        }
    } engine{{}, &base, socket.get(), &inp};
    base.Wheel().Arm(&engine.timer, 1, &Engine::Fire, &engine);
    std::thread ticker([&] { base.RunTicks(500); });
    std::thread application([&] {
        for (int i = 0; i < 500; ++i) {
            uint16_t port = 0;
            CJUXLockGuard library(&base.libraryLock);
            CJUXLockGuard send(socket->send.Lock());
            socket->send.Append(base.Pool().Get(false));
            socket->send.Flush();
            // Both locks go before TakePort, which takes the library lock itself: holding the send
            // lock there would reverse the order.
            library.Leave();
            send.Leave();
            base.TakePort(&port);
            base.ReleasePort(port);
        }
    });
    std::thread sockets([&] {
        for (int i = 0; i < 500; ++i) base.FreeSocket(base.NewSocket());
    });
    ticker.join();
    application.join();
    sockets.join();
    // Every firing arms the timer again, so it is still armed after 500 ticks and must stop before
    // the socket it uses is freed.
    base.Wheel().Stop(&engine.timer, true);
    base.FreeSocket(std::move(socket));
    EXPECT_EQ(0u, base.SocketCount());
    EXPECT_EQ(0u, base.Pool().BuffersInUse());
}

}  // namespace
