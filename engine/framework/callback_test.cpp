/*
 * Runs callbacks on the test's own thread, with no managed thread or queue involved. A receiver or
 * a pair of counters is declared before the callback that points at it, so it outlives the
 * functor, and the checks read it after the run or the destruction.
 */
#include "engine/framework/callback.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/framework/engine_events.h"

namespace {

struct Receiver {
    void onGateway(const GatewayConnectedEvent& event) { received.push_back(std::u16string(event.gateway.CStr())); }
    void onSum(int a, uint64_t b, const TJUXStringA& c) {
        // The cast keeps the sum signed: -5 and 7 give 2 without passing through unsigned
        // arithmetic.
        sum = a + static_cast<int64_t>(b);
        text = c.CStr();
    }
    void onNothing() { ++calls; }

    std::vector<std::u16string> received;
    int64_t sum = 0;
    std::string text;
    int calls = 0;
};

// Counts its own destruction and calls.
class Tracked : public IFunctor<void()> {
public:
    // The counters belong to the test, because they are read after this object is gone.
    Tracked(int* calls, int* destroyed) : m_calls(calls), m_destroyed(destroyed) {}
    ~Tracked() override { ++*m_destroyed; }
    void call() override { ++*m_calls; }

private:
    int* m_calls;
    int* m_destroyed;
};

TEST(Callback, EventCallbackHoldsItsOwnCopyOfTheRecord) {
    Receiver receiver;
    auto event = std::make_unique<GatewayConnectedEvent>();
    event->gateway = TJUXStringW(u"gw1.example:443");
    Callback01<const GatewayConnectedEvent&> callback(MakeFunctor(&receiver, &Receiver::onGateway), *event);

    // The source is changed and then freed before the run, so a callback that kept a reference
    // would show the new text or read freed memory.
    event->gateway = TJUXStringW(u"changed");
    event.reset();
    callback.run();

    EXPECT_EQ(receiver.received, std::vector<std::u16string>{u"gw1.example:443"});
}

TEST(Callback, SharesReferenceCountedTextWithTheFiredRecord) {
    Receiver receiver;
    GatewayConnectedEvent event;
    event.gateway = TJUXStringW(u"gw");
    Callback01<const GatewayConnectedEvent&> callback(MakeFunctor(&receiver, &Receiver::onGateway), event);

    // Compares the two pointers, not the characters: they are equal only when both strings use one
    // block.
    EXPECT_EQ(std::get<0>(callback.arguments()).gateway.CStr(), event.gateway.CStr());
}

TEST(Callback, PassesStoredArgumentsInOrder) {
    Receiver receiver;
    Callback03<int, uint64_t, const TJUXStringA&> callback(MakeFunctor(&receiver, &Receiver::onSum), -5, 7ull,
                                                           TJUXStringA("seven"));
    callback.run();
    EXPECT_EQ(receiver.sum, 2);
    EXPECT_EQ(receiver.text, "seven");
}

TEST(Callback, DestroyedUnrunDestroysItsFunctorWithoutCallingIt) {
    int calls = 0;
    int destroyed = 0;
    { CFSCallback00 callback(new Tracked(&calls, &destroyed)); }
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(destroyed, 1);

    {
        // The counters carry on from the first block: this functor takes calls from 0 to 1 and
        // destroyed from 1 to 2.
        CFSCallback00 callback(new Tracked(&calls, &destroyed));
        callback.run();
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(destroyed, 2);
}

// A member function of a class with two bases: the call must reach the right sub-object.
struct LeftBase {
    // The virtual destructor and the field give this base a size, so RightBase starts at a
    // non-zero offset inside Both.
    virtual ~LeftBase() = default;
    int left = 1;
};
struct RightBase {
    virtual ~RightBase() = default;
    void bump() { ++right; }
    int right = 10;
};
struct Both : LeftBase, RightBase {};

TEST(Functor, MemberOfASecondBaseReachesItsSubObject) {
    Both both;
    // A pointer to a member of Both that lives in its second base carries the offset to that base.
    CFSCallback00 callback(new Functor<Both, void>(&both, &Both::bump));
    callback.run();
    EXPECT_EQ(both.right, 11);
    EXPECT_EQ(both.left, 1);
}

}  // namespace
