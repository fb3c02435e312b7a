/*
 * Exercises EventManager by firing events at recording listeners and checking what arrived, in
 * what order and on how many subscriptions. Listeners on a MainThread receive queued events when
 * the test calls processPending, so those tests decide exactly when a delivery runs. Listeners on
 * a ManagedThread receive on a real second thread, and gates, spins and drains steer the two
 * threads into the wanted interleaving. Recorders carry no lock, so a test reads them after the
 * pump, the synchronous fire or the drain that ends the deliveries.
 */
#include "engine/framework/event_hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/framework/engine_events.h"
#include "engine/framework/thread_test_helpers.h"
#include "tests/support/fake_clock.h"

// Defined in engine_events_test.cpp: the key of a type as another translation unit sees it.
const char* GatewayAuthDoneEventNameFromAnotherUnit();

namespace {

using vesku::test::Drain;
using vesku::test::FakeClock;
using vesku::test::Gate;
using vesku::test::SpinUntil;

// Records what reaches it. Used on one thread at a time (its subscription's thread).
struct Recorder {
    void onGateway(const GatewayConnectedEvent& event) {
        // The text is stored before any change below, so this recorder's own list still shows what
        // arrived.
        gateways.push_back(std::u16string(event.gateway.CStr()));
        // Writes through the const reference into the very record the hub passed in. If two
        // subscribers shared one record, the second would read "changed".
        if (change) const_cast<GatewayConnectedEvent&>(event).gateway = TJUXStringW(u"changed");
    }
    void onAuth(const GatewayAuthDoneEvent& event) { auths.push_back(event.success); }
    void onDropped(const ClientConnectionDroppedEvent& event) { dropped.push_back(event.clientId); }

    std::vector<std::u16string> gateways;
    std::vector<bool> auths;
    std::vector<uint64_t> dropped;
    bool change = false;
};

// Builds an event with just the gateway text set; other fields keep their defaults.
GatewayConnectedEvent Gateway(const char16_t* text) {
    GatewayConnectedEvent event;
    event.gateway = TJUXStringW(text);
    return event;
}

class EventHubTest : public testing::Test {
protected:
    // Members are destroyed in reverse order: the hub goes first, while the thread its
    // subscriptions name is still alive, and the clock goes last.
    FakeClock clock_;
    MainThread main_;  // the test thread is its UI thread
    EventManager hub_;
};

// The edge list: one case per row, each on a fresh hub.
struct EdgeCase {
    // Put into the failure output by SCOPED_TRACE, since all rows run inside one test.
    const char* name;
    // A plain function pointer, so a row's lambda cannot capture anything and has to work from the
    // hub and thread it is given.
    void (*run)(EventManager& hub, MainThread& main);
};

const EdgeCase kEdgeCases[] = {
    {"ids are consecutive across types and never reused",
     [](EventManager& hub, MainThread& main) {
         Recorder r;
         EXPECT_EQ(hub.AddListener(&main, &r, &Recorder::onGateway), 0);
         EXPECT_EQ(hub.AddListener(&main, &r, &Recorder::onAuth), 1);
         // Frees id 1 so that the next subscription could take it again; the expected 2 shows that
         // the counter just moves on.
         hub.RemoveListener<GatewayAuthDoneEvent>(1);
         EXPECT_EQ(hub.AddListener(&main, &r, &Recorder::onAuth), 2);
         EXPECT_EQ(hub.AddListener(&main, &r, &Recorder::onDropped), 3);
     }},
    {"fire from the subscriber's own thread queues the delivery",
     [](EventManager& hub, MainThread& main) {
         Recorder r;
         hub.AddListener(&main, &r, &Recorder::onGateway);
         hub.fire(Gateway(u"gw"));
         EXPECT_TRUE(r.gateways.empty());
         // With false the pump does not block: it takes what is queued at that moment as one batch
         // and returns.
         main.processPending(false);
         EXPECT_EQ(r.gateways, std::vector<std::u16string>{u"gw"});
     }},
    {"fireSync from the subscriber's own thread calls it before returning",
     [](EventManager& hub, MainThread& main) {
         Recorder r;
         hub.AddListener(&main, &r, &Recorder::onAuth);
         GatewayAuthDoneEvent event;
         event.success = false;
         hub.fireSync(event);
         EXPECT_EQ(r.auths, std::vector<bool>{false});
         // An empty queue shows that the listener was called in place, with no delivery posted for
         // a later pump.
         EXPECT_EQ(main.queuedCountForTesting(), 0u);
     }},
    {"a subscriber changing its copy does not change what others receive",
     [](EventManager& hub, MainThread& main) {
         Recorder first;
         Recorder second;
         // The changing subscriber registers first, so a change leaking out of its copy would
         // reach the second one.
         first.change = true;
         hub.AddListener(&main, &first, &Recorder::onGateway);
         hub.AddListener(&main, &second, &Recorder::onGateway);
         hub.fire(Gateway(u"gw"));
         main.processPending(false);
         EXPECT_EQ(first.gateways, std::vector<std::u16string>{u"gw"});
         EXPECT_EQ(second.gateways, std::vector<std::u16string>{u"gw"});
     }},
    {"removal with another type's id leaves that subscription in place",
     [](EventManager& hub, MainThread& main) {
         Recorder r;
         const int32_t gateway = hub.AddListener(&main, &r, &Recorder::onGateway);
         const int32_t auth = hub.AddListener(&main, &r, &Recorder::onAuth);
         // The two ids are swapped here: each exists in the hub, but under the other event type. A
         // removal has to match both type and id, so both counts below stay at 1.
         hub.RemoveListener<GatewayConnectedEvent>(auth);
         hub.RemoveListener<GatewayAuthDoneEvent>(gateway);
         hub.RemoveListener<ClientConnectionDroppedEvent>(auth);  // a type without dispatcher
         EXPECT_EQ(hub.listenerCountForTesting<GatewayConnectedEvent>(), 1u);
         EXPECT_EQ(hub.listenerCountForTesting<GatewayAuthDoneEvent>(), 1u);
     }},
    {"firing a type without subscribers does nothing",
     [](EventManager& hub, MainThread& main) {
         hub.fire(EngineStoppedEvent{});
         // With nobody to wait for, the synchronous form has to return at once instead of
         // blocking.
         hub.fireSync(EngineStoppedEvent{});
         hub.fire(SyncPauseStateChangedEvent{});
         hub.fire(ClientConnectionDroppedEvent{});
         EXPECT_EQ(main.queuedCountForTesting(), 0u);
     }},
    {"an event fired while the thread is busy comes after what was queued",
     [](EventManager& hub, MainThread& main) {
         Recorder r;
         std::vector<std::string> order;
         hub.AddListener(&main, &r, &Recorder::onGateway);
         main.post(MakeCallback([&] { order.push_back("queued before"); }), false);
         hub.fire(Gateway(u"gw"));
         // The text is chosen when this callback runs, not when it is posted. It therefore reads
         // "event" only if the gateway delivery ran between the two callbacks.
         main.post(MakeCallback([&] { order.push_back(r.gateways.empty() ? "no event" : "event"); }), false);
         main.processPending(false);
         EXPECT_EQ(order, (std::vector<std::string>{"queued before", "event"}));
     }},
    {"subscribing twice delivers twice",
     [](EventManager& hub, MainThread& main) {
         Recorder r;
         hub.AddListener(&main, &r, &Recorder::onAuth);
         // Same thread, object and method as above, yet a second subscription in its own right:
         // one fire gives two entries in auths.
         hub.AddListener(&main, &r, &Recorder::onAuth);
         hub.fire(GatewayAuthDoneEvent{});
         main.processPending(false);
         EXPECT_EQ(r.auths.size(), 2u);
     }},
    {"a queued delivery is dropped once its subscription is removed",
     [](EventManager& hub, MainThread& main) {
         Recorder r;
         const int32_t id = hub.AddListener(&main, &r, &Recorder::onGateway);
         hub.fire(Gateway(u"gw"));
         // The delivery was posted while the subscription was active, so checking for removal at
         // fire time would not be enough; it has to be checked when the delivery runs.
         hub.RemoveListener<GatewayConnectedEvent>(id);
         main.processPending(false);
         EXPECT_TRUE(r.gateways.empty());
     }},
};

TEST_F(EventHubTest, EdgeCases) {
    for (const EdgeCase& edge : kEdgeCases) {
        SCOPED_TRACE(edge.name);
        // These locals shadow nothing from the fixture and start each row afresh, which the first
        // row needs because it expects its first id to be 0.
        EventManager hub;
        MainThread main;
        edge.run(hub, main);
    }
}

TEST_F(EventHubTest, FiredRecordMayChangeOrDieRightAfterFire) {
    Recorder r;
    hub_.AddListener(&main_, &r, &Recorder::onGateway);
    {
        GatewayConnectedEvent event = Gateway(u"original");
        hub_.fire(event);
        // Changed after the fire but before the pump, and then destroyed at the end of the scope.
        // The listener can still see "original" only if fire took its own copy.
        event.gateway = TJUXStringW(u"later");
    }
    main_.processPending(false);
    EXPECT_EQ(r.gateways, std::vector<std::u16string>{u"original"});
}

struct SelfRemover {
    // Changes the hub from within a delivery: it removes its own subscription, then one that is
    // still to be served, then adds one of another type. The ids must be filled in before the
    // event is fired.
    void onAuth(const GatewayAuthDoneEvent&) {
        ++calls;
        hub->RemoveListener<GatewayAuthDoneEvent>(ownId);
        hub->RemoveListener<GatewayAuthDoneEvent>(otherId);
        // Subscribing from inside a synchronous delivery must not deadlock either.
        lateId = hub->AddListener(thread, this, &SelfRemover::onDropped);
    }
    void onDropped(const ClientConnectionDroppedEvent&) {}

    EventManager* hub = nullptr;
    IManagedThread* thread = nullptr;
    // The ids these tests see start at 0, so -1 marks a subscription not made yet.
    int32_t ownId = -1;
    int32_t otherId = -1;
    int32_t lateId = -1;
    int calls = 0;
};

// The ids run 0 for the remover, 1 for the recorder and 2 for the late subscription. The first
// fire calls the remover, which removes 0 and 1, so the recorder is skipped although it was
// subscribed when the fire began. The second fire finds no listener, and calls stays at 1.
TEST_F(EventHubTest, RemoveListenerInsideASynchronousDeliveryDropsTheRest) {
    SelfRemover remover;
    Recorder other;
    remover.hub = &hub_;
    remover.thread = &main_;
    remover.ownId = hub_.AddListener(&main_, &remover, &SelfRemover::onAuth);
    remover.otherId = hub_.AddListener(&main_, &other, &Recorder::onAuth);
    hub_.fireSync(GatewayAuthDoneEvent{});
    EXPECT_EQ(remover.calls, 1);
    EXPECT_TRUE(other.auths.empty());
    EXPECT_EQ(remover.lateId, 2);
    hub_.fireSync(GatewayAuthDoneEvent{});
    EXPECT_EQ(remover.calls, 1);
}

TEST_F(EventHubTest, DeliveriesQueuedWhenTheHubIsDestroyedAreDropped) {
    Recorder r;
    auto hub = std::make_unique<EventManager>();
    hub->AddListener(&main_, &r, &Recorder::onGateway);
    hub->fire(Gateway(u"gw"));
    // The thread outlives the hub here and still holds the delivery, so the pump below runs with
    // the hub gone and must neither use it nor call the recorder.
    hub.reset();
    main_.processPending(false);
    EXPECT_TRUE(r.gateways.empty());
}

TEST_F(EventHubTest, FireSyncToAnotherThreadReturnsAfterDelivery) {
    ManagedThread worker(TJUXStringA("Listener"));
    worker.start();
    Recorder r;
    hub_.AddListener(&worker, &r, &Recorder::onDropped);
    ClientConnectionDroppedEvent event;
    event.clientId = 42;
    hub_.fireSync(event);
    // Read without a lock or a drain: the worker's write has to be finished by the time fireSync
    // returns.
    EXPECT_EQ(r.dropped, std::vector<uint64_t>{42});
}

TEST_F(EventHubTest, WorkersFireSyncToAUiListenerCompletesWhenTheUiPumps) {
    ManagedThread worker(TJUXStringA("Engine"));
    worker.start();
    Recorder r;
    hub_.AddListener(&main_, &r, &Recorder::onAuth);
    std::atomic<bool> returned{false};
    // The worker blocks inside fireSync until the test thread pumps, so the callback must be
    // posted without waiting. A waiting post would leave each thread waiting for the other.
    worker.post(MakeCallback([&] {
                    GatewayAuthDoneEvent event;
                    event.success = true;
                    hub_.fireSync(event);
                    returned = true;
                }),
                false);
    main_.processPending(true);  // blocks until the delivery arrives, then runs it
    EXPECT_EQ(r.auths, std::vector<bool>{true});
    // The pump can return before the worker has stored returned, so the worker finishes its
    // callback first.
    Drain(worker);
    EXPECT_TRUE(returned.load());
}

TEST_F(EventHubTest, NoEventReachesTheObjectAfterRemoveListenerOnItsThread) {
    ManagedThread worker(TJUXStringA("Listener"));
    worker.start();
    // A raw pointer, because the callback on the worker deletes it.
    auto* r = new Recorder;
    const int32_t id = hub_.AddListener(&worker, r, &Recorder::onDropped);
    Gate entered;
    Gate release;
    worker.post(MakeCallback([&] {
                    entered.Open();
                    // Holds the removal back until the event has been fired. Had the removal come
                    // first, the fire would find no subscriber and queue nothing, and the test
                    // would prove nothing.
                    release.Wait();
                    hub_.RemoveListener<ClientConnectionDroppedEvent>(id);
                    delete r;  // the owner may destroy the object at once
                }),
                false);
    entered.Wait();
    hub_.fire(ClientConnectionDroppedEvent{});  // queued behind the removal
    release.Open();
    Drain(worker);  // a delivery to the deleted object would be reported by the sanitizer
    SUCCEED();
}

TEST_F(EventHubTest, TypeKeyIsOneAddressAcrossTranslationUnits) {
    // Compares the two pointers, not their text: equal text at two addresses would fail here. The
    // next check compares the characters.
    EXPECT_EQ(GatewayAuthDoneEvent::getName(), GatewayAuthDoneEventNameFromAnotherUnit());
    EXPECT_STREQ(GatewayAuthDoneEvent::getName(), "GatewayAuthDoneEvent::getName");
}

TEST_F(EventHubTest, ConcurrentSubscribeUnsubscribeAndFireAcrossTypes) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    ManagedThread sink(TJUXStringA("Sink"));
    sink.start();
    // The sink thread counts and the test thread reads. The stable object stays subscribed
    // throughout and must miss nothing, while churn comes and goes, so its totals depend on timing
    // and are not checked.
    struct Counter {
        void onAuth(const GatewayAuthDoneEvent&) { ++auths; }
        void onDropped(const ClientConnectionDroppedEvent&) { ++dropped; }
        std::atomic<int> auths{0};
        std::atomic<int> dropped{0};
    } stable, churn;
    hub_.AddListener(&sink, &stable, &Counter::onAuth);
    hub_.AddListener(&sink, &stable, &Counter::onDropped);

    // Sized before the threads start and not resized afterwards; each thread appends to its own
    // inner list, so no lock is needed.
    std::vector<std::vector<int32_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The loop variable is captured by value, or a thread could read it after it had moved on
        // and write to another thread's list.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const int32_t a = hub_.AddListener(&sink, &churn, &Counter::onAuth);
                const int32_t b = hub_.AddListener(&sink, &churn, &Counter::onDropped);
                ids[t].push_back(a);
                ids[t].push_back(b);
                hub_.fire(GatewayAuthDoneEvent{});
                // Rounds 0, 10, up to 190 fire synchronously, 20 of the 200 per thread. This mixes
                // waiting fires with queued ones while other threads subscribe and unsubscribe.
                if (i % 10 == 0) {
                    hub_.fireSync(ClientConnectionDroppedEvent{});
                } else {
                    hub_.fire(ClientConnectionDroppedEvent{});
                }
                hub_.RemoveListener<GatewayAuthDoneEvent>(a);
                hub_.RemoveListener<ClientConnectionDroppedEvent>(b);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Drained after the join, when no thread can fire any more, so the queue holds the last
    // deliveries. The stable totals are then exact: 4 threads times 200 rounds, 800 per type.
    Drain(sink);

    EXPECT_EQ(stable.auths.load(), kThreads * kRounds);
    EXPECT_EQ(stable.dropped.load(), kThreads * kRounds);
    std::vector<int32_t> all;
    for (const auto& list : ids) all.insert(all.end(), list.begin(), list.end());
    std::sort(all.begin(), all.end());
    // Sorting puts equal ids side by side, so finding no equal neighbours among the 1600 collected
    // ids proves that none was given out twice.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(hub_.listenerCountForTesting<GatewayAuthDoneEvent>(), 1u);
    EXPECT_EQ(hub_.listenerCountForTesting<ClientConnectionDroppedEvent>(), 1u);
}

// An event whose copy, once armed, stops in the middle until the test lets it go on.
struct SlowCopyEvent {
    static const char* getName() { return "SlowCopyEvent::getName"; }
    SlowCopyEvent() = default;
    SlowCopyEvent(const SlowCopyEvent&) {
        // The exchange takes the gate and disarms the event in one step, so one copy stops and
        // later copies pass straight through.
        if (Gate* entered = armedEntered.exchange(nullptr)) {
            entered->Open();
            armedRelease->Wait();
        }
    }
    static inline std::atomic<Gate*> armedEntered{nullptr};
    // A plain pointer, so it has to be set before armedEntered; the atomic store and exchange of
    // that one make it visible to the copying thread.
    static inline Gate* armedRelease = nullptr;
};

struct SlowCopyListener {
    void onSlow(const SlowCopyEvent&) { ++calls; }
    std::atomic<int> calls{0};
};

// Stops a fire between its active check and its post, then removes the subscription from another
// thread. The removal has to wait for that post, because its caller deletes the listener's thread
// right afterwards and the post would land on a destroyed object.
TEST_F(EventHubTest, ConcurrentFireKeepsRemoveListenerWaitingUntilItsPostIsQueued) {
    auto* thread = new ManagedThread(TJUXStringA("Listener"));
    thread->start();
    SlowCopyListener listener;
    const int32_t id = hub_.AddListener(thread, &listener, &SlowCopyListener::onSlow);
    Gate copying;
    Gate release;
    SlowCopyEvent::armedRelease = &release;
    SlowCopyEvent::armedEntered = &copying;

    std::atomic<bool> fired{false};
    std::thread firer([&] {
        // The temporary is default-constructed and does not stop; the first copy made while the
        // event is being fired does.
        hub_.fire(SlowCopyEvent{});
        fired = true;
    });
    copying.Wait();  // the fire is past its active check, copying the event for the listener's thread
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        hub_.RemoveListener<SlowCopyEvent>(id);
        removed = true;
        delete thread;  // the owner may destroy the thread as soon as the removal returned
    });
    // Ends on either outcome, a removal that returned too early or one counted as waiting, so a
    // wrong result fails the next check instead of hanging.
    SpinUntil([&] { return removed.load() || SubscriptionState::WaitingRemovalsForTesting().load() > 0; });
    EXPECT_FALSE(removed.load()) << "RemoveListener returned while a fire still had to post to the thread";
    release.Open();
    firer.join();
    remover.join();
    EXPECT_TRUE(fired.load());
    // Both threads are joined and the listener's thread is deleted, so no call can still come. The
    // late post reached a subscription already being removed, hence 0.
    EXPECT_EQ(listener.calls.load(), 0);
}

TEST_F(EventHubTest, ConcurrentSynchronousFireWhoseListenerUnsubscribesItselfCompletes) {
    ManagedThread worker(TJUXStringA("Listener"));
    worker.start();
    struct Unsubscriber {
        void onDropped(const ClientConnectionDroppedEvent&) {
            ++calls;
            // Runs on the worker while the firing thread waits for this very delivery. If the
            // removal waited for that fire to end, neither thread could go on.
            hub->RemoveListener<ClientConnectionDroppedEvent>(id);
        }
        EventManager* hub = nullptr;
        int32_t id = -1;
        int calls = 0;
    } unsubscriber;
    unsubscriber.hub = &hub_;
    unsubscriber.id = hub_.AddListener(&worker, &unsubscriber, &Unsubscriber::onDropped);
    hub_.fireSync(ClientConnectionDroppedEvent{});  // waits on the worker, which removes the subscription
    // The subscription is gone, so this fire returns without a call and the count stays at 1.
    hub_.fireSync(ClientConnectionDroppedEvent{});
    Drain(worker);
    EXPECT_EQ(unsubscriber.calls, 1);
}

TEST_F(EventHubTest, SynchronousFireToAThreadDestroyedWithTheDeliveryQueuedReturns) {
    auto* worker = new ManagedThread(TJUXStringA("Stopped"));  // never started: the delivery stays queued
    Recorder r;
    hub_.AddListener(worker, &r, &Recorder::onDropped);
    std::atomic<bool> returned{false};
    std::thread firer([&] {
        hub_.fireSync(ClientConnectionDroppedEvent{});
        returned = true;
    });
    // The worker may be deleted only after the delivery is in its queue; earlier, the firing
    // thread could still be about to post to it.
    SpinUntil([&] { return worker->queuedCountForTesting() == 1; });
    delete worker;  // discards the delivery unrun; the synchronous fire must be let go
    // This join returns only if the discarded delivery released the waiting fire; otherwise the
    // test hangs here.
    firer.join();
    EXPECT_TRUE(returned.load());
    EXPECT_TRUE(r.dropped.empty());
}

}  // namespace
