/*
 * Drives CDNDDropTarget through its COM methods with a callback that records what it hears, so a
 * test can check the reported effect and the order of the callbacks together. Held takes the one
 * reference a registration would hold, and dropping it deletes the target. `effect` works in both
 * directions: it carries the source's allowed set into a call and the answer out, so the tests set
 * it again between calls. A callback must be declared before the Held that uses it, because
 * destroying the target can still call it.
 */
#include "app/windows/controls/drop_target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gui/window/input.h"

namespace {

// Adds one word per drag event and answers from the flags, which are read at each call.
// WantsLeaveAlways records nothing, so being asked about it does not show up in the expected
// lists.
class RecordingCallback : public IDNDDropTargetCallback {
public:
    bool OnDragEnter(IDataObject*, DWORD, POINTL) override {
        calls.push_back("enter");
        return acceptEnter;
    }
    bool OnDragOver(DWORD, POINTL) override {
        calls.push_back("over");
        return acceptOver;
    }
    void OnDragLeave() override { calls.push_back("leave"); }
    bool OnDrop(IDataObject*, DWORD, POINTL) override {
        calls.push_back("drop");
        return acceptDrop;
    }
    bool WantsLeaveAlways() override { return leaveAlways; }

    bool acceptEnter = true, acceptOver = true, acceptDrop = true, leaveAlways = false;
    std::vector<std::string> calls;
};

// Only the address matters: the target hands the object to the callback unread.
class NullData : public IDataObject {
public:
    // The counts are constant because the object lives on the test's stack and must not be deleted
    // through Release.
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT GetData(const FORMATETC*, STGMEDIUM*) override { return DV_E_FORMATETC; }
    HRESULT QueryGetData(const FORMATETC*) override { return DV_E_FORMATETC; }
};

// Keeps one reference for the test, as RegisterDragDrop would.
struct Held {
    // A new target has count 0, so this AddRef makes it 1 and the destructor's Release takes it
    // back to 0.
    explicit Held(IDNDDropTargetCallback* cb) : target(new CDNDDropTarget(cb)) { target->AddRef(); }
    ~Held() {
        if (target != nullptr) target->Release();
    }
    CDNDDropTarget* target;
};

// The recording callback ignores the point, so one arbitrary value serves every test.
constexpr POINTL kAt{5, 6};

TEST(DropTarget, NullArgumentsAreInvalid) {
    RecordingCallback cb;
    Held held(&cb);
    NullData data;
    DWORD effect = DROPEFFECT_COPY;
    // Each call has a single null argument and the rest valid, so each check is tested by itself.
    EXPECT_EQ(E_INVALIDARG, held.target->DragEnter(nullptr, 0, kAt, &effect));
    EXPECT_EQ(E_INVALIDARG, held.target->DragEnter(&data, 0, kAt, nullptr));
    EXPECT_EQ(E_INVALIDARG, held.target->DragOver(0, kAt, nullptr));
    EXPECT_EQ(E_INVALIDARG, held.target->Drop(nullptr, 0, kAt, &effect));
    EXPECT_EQ(E_INVALIDARG, held.target->Drop(&data, 0, kAt, nullptr));
    EXPECT_EQ(E_INVALIDARG, held.target->QueryInterface(IID_IDropTarget, nullptr));
    // The arguments have to be checked before the callback is reached, otherwise one of the calls
    // above would be listed.
    EXPECT_TRUE(cb.calls.empty());
}

TEST(DropTarget, AMoveOnlyDragIsNeverAcceptedAndTheCallbackNotAsked) {
    RecordingCallback cb;
    Held held(&cb);
    NullData data;
    // The source offers no copy, so the target refuses by itself. The calls still return S_OK: a
    // refusal is told through the effect, not through the result.
    DWORD effect = DROPEFFECT_MOVE;
    EXPECT_EQ(S_OK, held.target->DragEnter(&data, 0, kAt, &effect));
    EXPECT_EQ(DROPEFFECT_NONE, effect);
    // DragEnter has just written "none" here. Without the reset the next call would be offered
    // nothing, and its "none" would prove nothing.
    effect = DROPEFFECT_MOVE;
    EXPECT_EQ(S_OK, held.target->DragOver(0, kAt, &effect));
    EXPECT_EQ(DROPEFFECT_NONE, effect);
    effect = DROPEFFECT_MOVE;
    EXPECT_EQ(S_OK, held.target->Drop(&data, 0, kAt, &effect));
    EXPECT_EQ(DROPEFFECT_NONE, effect);
    EXPECT_TRUE(cb.calls.empty());
}

// Every key state and allowed set of an accepted drag: a link when offered (a copy with Ctrl), else a
// copy; never a move, which would make the source delete the folder just dropped.
TEST(DropTarget, AnAcceptedDragNeverAnswersMove) {
    struct Case {
        DWORD keys;
        DWORD allowed;
        DWORD expected;
    };
    // By convention Shift asks for a move. The last two rows show that it changes nothing here: C
    // | M still gives C, and C | M | L still gives L.
    const DWORD C = DROPEFFECT_COPY, M = DROPEFFECT_MOVE, L = DROPEFFECT_LINK;
    const Case cases[] = {
        {MK_LBUTTON, C | M, C},
        {MK_LBUTTON | MK_CONTROL, C | M, C},
        {MK_LBUTTON, C | M | L, L},
        {MK_LBUTTON | MK_CONTROL, C | M | L, C},
        {MK_LBUTTON, C, C},
        {MK_LBUTTON | MK_CONTROL, C, C},
        {MK_LBUTTON, C | L, L},
        {MK_LBUTTON | MK_SHIFT, C | M, C},
        {MK_LBUTTON | MK_SHIFT, C | M | L, L},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "keys " << c.keys << " allowed " << c.allowed);
        RecordingCallback cb;
        Held held(&cb);
        NullData data;
        DWORD effect = c.allowed;
        ASSERT_EQ(S_OK, held.target->DragEnter(&data, c.keys, kAt, &effect));
        EXPECT_EQ(DROPEFFECT_NONE, effect) << "enter reports no effect; the first DragOver does";
        effect = c.allowed;
        ASSERT_EQ(S_OK, held.target->DragOver(c.keys, kAt, &effect));
        EXPECT_EQ(c.expected, effect);
        effect = c.allowed;
        ASSERT_EQ(S_OK, held.target->Drop(&data, c.keys, kAt, &effect));
        EXPECT_EQ(c.expected, effect);
        // A drop ends the drag without a leave, and the flag is already clear when Held releases
        // the target.
        EXPECT_EQ((std::vector<std::string>{"enter", "over", "drop"}), cb.calls);
        EXPECT_FALSE(held.target->Accepted());
    }
}

TEST(DropTarget, RefusalsByTheCallbackGiveNoEffect) {
    NullData data;
    {
        RecordingCallback cb;
        cb.acceptEnter = false;
        Held held(&cb);
        DWORD effect = DROPEFFECT_COPY;
        // The callback's false leaves the drag unaccepted, so the later calls answer "none" from
        // the flag alone, although a copy is allowed.
        held.target->DragEnter(&data, 0, kAt, &effect);
        effect = DROPEFFECT_COPY;
        held.target->DragOver(0, kAt, &effect);
        EXPECT_EQ(DROPEFFECT_NONE, effect);
        effect = DROPEFFECT_COPY;
        held.target->Drop(&data, 0, kAt, &effect);
        EXPECT_EQ(DROPEFFECT_NONE, effect);
        EXPECT_EQ((std::vector<std::string>{"enter"}), cb.calls) << "a refused drag is not asked again";
    }
    {
        // Here the enter is accepted, so it is OnDragOver's false that has to turn an allowed copy
        // into no effect.
        RecordingCallback cb;
        cb.acceptOver = false;
        cb.acceptDrop = false;
        Held held(&cb);
        DWORD effect = DROPEFFECT_COPY;
        held.target->DragEnter(&data, 0, kAt, &effect);
        effect = DROPEFFECT_COPY;
        held.target->DragOver(0, kAt, &effect);
        EXPECT_EQ(DROPEFFECT_NONE, effect);
        effect = DROPEFFECT_COPY;
        held.target->Drop(&data, 0, kAt, &effect);
        EXPECT_EQ(DROPEFFECT_NONE, effect);
    }
}

TEST(DropTarget, LeaveReachesTheCallbackWhenAcceptedOrAskedForAlways) {
    struct Case {
        bool accept;
        bool always;
        bool hears;
    };
    const Case cases[] = {{true, false, true}, {false, false, false}, {false, true, true}, {true, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "accept " << c.accept << " always " << c.always);
        RecordingCallback cb;
        cb.acceptEnter = c.accept;
        cb.leaveAlways = c.always;
        Held held(&cb);
        NullData data;
        // The set must contain a copy: without one OnDragEnter is not asked, `calls` stays empty
        // and the back() below has no element to read.
        DWORD effect = DROPEFFECT_COPY | DROPEFFECT_MOVE;
        held.target->DragEnter(&data, 0, kAt, &effect);
        EXPECT_EQ(S_OK, held.target->DragLeave());
        EXPECT_EQ(c.hears, cb.calls.back() == "leave");
        EXPECT_FALSE(held.target->Accepted());
        // A second leave finds the flag cleared.
        cb.calls.clear();
        // With the flag cleared only WantsLeaveAlways can let the call through. The first case,
        // heard a moment ago, is silent now.
        held.target->DragLeave();
        EXPECT_EQ(c.always, !cb.calls.empty());
    }
}

TEST(DropTarget, DestructionDuringAnAcceptedDragRunsTheLeave) {
    RecordingCallback cb;
    NullData data;
    // A plain pointer instead of Held, because the test needs the result of the last Release and
    // then looks at what the destructor told the callback.
    auto* target = new CDNDDropTarget(&cb);
    target->AddRef();
    DWORD effect = DROPEFFECT_COPY;
    target->DragEnter(&data, 0, kAt, &effect);
    ASSERT_TRUE(target->Accepted());
    // A result of 0 means the object is gone, so only `cb` may be used from here on.
    EXPECT_EQ(0u, target->Release());
    EXPECT_EQ((std::vector<std::string>{"enter", "leave"}), cb.calls);

    RecordingCallback idle;
    auto* unused = new CDNDDropTarget(&idle);
    unused->AddRef();
    unused->Release();
    EXPECT_TRUE(idle.calls.empty()) << "no drag, no leave";
}

TEST(DropTarget, ReferenceCountsAndInterfaces) {
    RecordingCallback cb;
    // No AddRef here: each successful QueryInterface adds a reference, so the two below bring the
    // count from 0 to 2.
    auto* target = new CDNDDropTarget(&cb);
    void* found = nullptr;
    EXPECT_EQ(S_OK, target->QueryInterface(IID_IDropTarget, &found));
    EXPECT_EQ(static_cast<IDropTarget*>(target), found);
    EXPECT_EQ(S_OK, target->QueryInterface(IID_IUnknown, &found));
    EXPECT_EQ(static_cast<IDropTarget*>(target), found);
    // `found` still holds the earlier pointer, so the null check shows that a failed request
    // clears it.
    EXPECT_EQ(E_NOINTERFACE, target->QueryInterface(IID_IDataObject, &found));
    EXPECT_EQ(nullptr, found);
    // The failed request must not have counted: 2 + 1 is 3, where a stray reference would give 4.
    EXPECT_EQ(3u, target->AddRef());
    EXPECT_EQ(2u, target->Release());
    EXPECT_EQ(1u, target->Release());
    EXPECT_EQ(0u, target->Release());  // deleted: ASan reports a leak or a double free otherwise
}

}  // namespace
