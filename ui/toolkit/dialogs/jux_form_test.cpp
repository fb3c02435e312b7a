// The form's share of the dialog framework: keyboard handling for loops that are not the form's own,
// child registration and the alpha base's slot, focus restore, attached forms and closing them.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "platform/gui/window/input.h"
#include "platform/process/thread.h"
#include "ui/toolkit/dialogs/jux_dialog.h"
#include "ui/toolkit/dialogs/jux_dialog_test_support.h"

namespace JUX::test {
namespace {

using vesku::test::CreateTestWindow;
using vesku::test::PumpMessages;

class JuxForm : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(standIn.Registered()); }
    void TearDown() override { PumpMessages(); }
    vesku::test::FakeClock clock;
    StandInDialogClass standIn;
};

// A child whose dialog code is chosen by the test and which answers the key query when told to.
struct CodedChild {
    UINT code = 0;
    LRESULT keyQueryAnswer = 0;
    int keyQueries = 0;
    HWND hwnd = nullptr;
    // The window's handler captures this, so the object must stay at its address and outlive the
    // window.
    void Make(HWND parent, int id, RECT rect = {10, 10, 60, 30}) {
        hwnd = CreateTestWindow(
            0, WS_CHILD | WS_VISIBLE | WS_TABSTOP, parent,
            [this](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
                // Read at each query, so a test can set code after Make, as the table test does.
                if (m == WM_GETDLGCODE) return code;
                if (m == kMsgKeyQuery) {
                    ++keyQueries;
                    return keyQueryAnswer;
                }
                return std::nullopt;
            },
            rect, u"", reinterpret_cast<HMENU>(static_cast<intptr_t>(id)));
    }
};

// Takes one matching message out of the queue without dispatching it. PeekMessageW returns posted
// messages only, so success also proves that the message was posted and not sent.
bool TakePosted(HWND window, UINT message, MSG* out = nullptr) {
    MSG msg{};
    if (!PeekMessageW(&msg, window, message, message, PM_REMOVE)) return false;
    if (out != nullptr) *out = msg;
    return true;
}

// Each row gives the focused child's dialog code and one message, then states the return value and
// what may be posted as a consequence. A fresh dialog per row keeps focus and queued messages from
// leaking into the next one.
TEST_F(JuxForm, PreTranslateMessageTable) {
    struct Case {
        const char* name;
        UINT code;
        UINT message;
        WPARAM key;
        BOOL handled;
        UINT postedToChild;   // 0: none expected
        int commandToDialog;  // 0: none expected
    };
    // Two rows traced: "Return elsewhere" has code 0, so no button bit matches and OnEnterKey
    // leaves a WM_COMMAND with IDOK in the dialog's queue. "key query answered" also carries
    // DLGC_WANTALLKEYS, which alone would give FALSE for 'A'; TRUE shows that the query is asked
    // first.
    const Case cases[] = {
        {"want-all Return", DLGC_WANTALLKEYS, WM_KEYDOWN, VK_RETURN, FALSE, 0, 0},
        {"Return on a default button", DLGC_DEFPUSHBUTTON | DLGC_BUTTON, WM_KEYDOWN, VK_RETURN, TRUE, BM_CLICK, 0},
        {"Return on another button", DLGC_UNDEFPUSHBUTTON | DLGC_BUTTON, WM_KEYDOWN, VK_RETURN, TRUE, BM_CLICK, 0},
        {"Return elsewhere", 0, WM_KEYDOWN, VK_RETURN, TRUE, 0, IDOK},
        {"Return released", 0, WM_KEYUP, VK_RETURN, FALSE, 0, 0},
        {"Escape", DLGC_WANTTAB, WM_KEYDOWN, VK_ESCAPE, TRUE, 0, IDCANCEL},
        {"want-all Escape", DLGC_WANTALLKEYS, WM_KEYDOWN, VK_ESCAPE, FALSE, 0, 0},
        {"Tab wanted", DLGC_WANTTAB, WM_KEYDOWN, VK_TAB, FALSE, 0, 0},
        {"Tab navigates", 0, WM_KEYDOWN, VK_TAB, TRUE, 0, 0},
        {"other key", 0, WM_KEYDOWN, 'A', FALSE, 0, 0},
        {"char tab", 0, WM_CHAR, u'\t', TRUE, 0, 0},
        {"char tab wanted", DLGC_WANTTAB, WM_CHAR, u'\t', FALSE, 0, 0},
        {"char return", 0, WM_CHAR, u'\r', TRUE, 0, 0},
        {"char escape", 0, WM_CHAR, 0x1B, TRUE, 0, 0},
        {"char want-all", DLGC_WANTALLKEYS, WM_CHAR, u'\r', FALSE, 0, 0},
        {"char letter", 0, WM_CHAR, u'a', FALSE, 0, 0},
        {"key query answered", kDlgcKeyQuery | DLGC_WANTALLKEYS, WM_KEYDOWN, 'A', TRUE, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDialog dialog;
        ASSERT_EQ(S_OK, dialog.Create(nullptr, nullptr, nullptr, WS_POPUP | WS_VISIBLE));
        CodedChild child, next;
        child.Make(dialog.m_hWnd, 100);
        // A second tab stop, so that Tab has somewhere to go.
        next.Make(dialog.m_hWnd, 101, {10, 40, 60, 60});
        child.code = c.code;
        // Set for every row, though it matters only where the code has kDlgcKeyQuery; the count at
        // the end of the row shows that other children are never asked.
        child.keyQueryAnswer = 1;
        SetFocus(child.hwnd);
        MSG msg{child.hwnd, c.message, c.key, 0, 0, {0, 0}};
        EXPECT_EQ(c.handled, dialog.PreTranslateMessage(&msg));
        MSG posted{};
        EXPECT_EQ(c.postedToChild != 0, TakePosted(child.hwnd, BM_CLICK));
        const bool command = TakePosted(dialog.m_hWnd, WM_COMMAND, &posted);
        EXPECT_EQ(c.commandToDialog != 0, command);
        if (command) {
            // Compares the whole wParam, so the high word must be 0 as well, as it is for a click.
            EXPECT_EQ(static_cast<WPARAM>(c.commandToDialog), posted.wParam);
        }
        // Converted to std::string because comparing two const char* values would compare
        // addresses.
        if (std::string(c.name) == "Tab navigates") {
            EXPECT_EQ(next.hwnd, GetFocus());
        }
        // Exactly one query per message for a child that asks for it, none for the others.
        EXPECT_EQ((c.code & kDlgcKeyQuery) != 0 ? 1 : 0, child.keyQueries);
        DestroyWindow(dialog.m_hWnd);
    }
}

TEST_F(JuxForm, AKeyQueryAnsweredWithZeroGoesOnToTheUsualRules) {
    TestDialog dialog;
    ASSERT_EQ(S_OK, dialog.Create(nullptr));
    CodedChild child;
    child.Make(dialog.m_hWnd, 100);
    // keyQueryAnswer keeps its 0, so the query is asked but does not consume the key, and Escape
    // reaches OnEscapeKey.
    child.code = kDlgcKeyQuery;
    MSG msg{child.hwnd, WM_KEYDOWN, VK_ESCAPE, 0, 0, {0, 0}};
    EXPECT_TRUE(dialog.PreTranslateMessage(&msg));
    EXPECT_EQ(1, child.keyQueries);
    EXPECT_TRUE(TakePosted(dialog.m_hWnd, WM_COMMAND));
    // Without a window the form handles nothing.
    DestroyWindow(dialog.m_hWnd);
    // The message still names the destroyed child; the check of m_hWnd returns before anything is
    // sent to it.
    EXPECT_FALSE(dialog.PreTranslateMessage(&msg));
}

// ---- Children ---------------------------------------------------------------------------------------

class RecordingAlphaBase : public IDialogAlphaBase {
public:
    // Claims a single message with a recognisable result, so a test can tell who answered it.
    bool ProcessMessage(HWND, UINT message, WPARAM, LPARAM, LRESULT& result) override {
        if (message != WM_APP + 9) return false;
        result = 99;
        return true;
    }
    void SubclassChild(HWND child) override { subclassed.push_back(child); }
    void RemoveChild(HWND child) override { removed.push_back(child); }
    std::vector<HWND> subclassed, removed;
};

class CountingDialog : public CJuxDialogImpl<CountingDialog> {
public:
    BOOL PreTranslateMessage(MSG* msg) override {
        // Counted before the base class decides, so messages the form declines are included too.
        ++translated;
        return CJuxDialogImpl<CountingDialog>::PreTranslateMessage(msg);
    }
    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
        if (CJuxDialogImpl<CountingDialog>::ProcessWindowMessage(window, message, wParam, lParam, result)) return true;
        // Reached only when the base chain, alpha base included, has left the message unhandled.
        if (message == WM_APP + 9) ++derivedSaw;
        return false;
    }
    int translated = 0;
    int derivedSaw = 0;
};

TEST_F(JuxForm, RegistrationSubclassesOnceAndSkipsStaticsAndControlParents) {
    CountingDialog dialog;
    RecordingAlphaBase alpha;
    // Set before Create, so it is in place when the children are registered.
    dialog.SetAlphaBase(&alpha);
    ASSERT_EQ(S_OK, dialog.Create(nullptr, nullptr, nullptr, WS_POPUP | WS_VISIBLE));
    const HWND d = dialog.m_hWnd;
    HWND edit = CreateWindowExW(0, u"Edit", u"", WS_CHILD | WS_VISIBLE, 0, 0, 50, 20, d, nullptr, nullptr, nullptr);
    HWND label =
        CreateWindowExW(0, u"Static", u"x", WS_CHILD | WS_VISIBLE, 0, 30, 50, 20, d, nullptr, nullptr, nullptr);
    HWND panel = CreateWindowExW(WS_EX_CONTROLPARENT, u"Static", u"", WS_CHILD | WS_VISIBLE, 60, 0, 100, 100, d,
                                 nullptr, nullptr, nullptr);
    HWND inner =
        CreateWindowExW(0, u"Button", u"b", WS_CHILD | WS_VISIBLE, 0, 0, 40, 20, panel, nullptr, nullptr, nullptr);
    PumpMessages();  // kMsgRegisterChildren, posted at WM_INITDIALOG: the children were made after it
    EXPECT_TRUE(dialog.IsChildRegistered(edit));
    // The button sits inside the panel: the panel itself is skipped, yet its children are still
    // found.
    EXPECT_TRUE(dialog.IsChildRegistered(inner));
    EXPECT_FALSE(dialog.IsChildRegistered(label));
    EXPECT_FALSE(dialog.IsChildRegistered(panel));
    // The alpha base hears of every child, statics and control parents included.
    EXPECT_EQ((std::vector<HWND>{edit, label, panel, inner}), alpha.subclassed);

    // A second registration adds no second subclass: one key, one look.
    SendMessageW(d, kMsgRegisterChild, 0, reinterpret_cast<LPARAM>(edit));
    // Starts the count afresh, so that the one key below is all it holds.
    dialog.translated = 0;
    SendMessageW(edit, WM_KEYDOWN, 'A', 0);
    // With a second subclass on the edit the same key would be counted twice.
    EXPECT_EQ(1, dialog.translated);
    // Unregistered: the form no longer looks at the edit's keys.
    SendMessageW(d, kMsgRegisterChild, 1, reinterpret_cast<LPARAM>(edit));
    EXPECT_FALSE(dialog.IsChildRegistered(edit));
    EXPECT_EQ((std::vector<HWND>{edit}), alpha.removed);
    SendMessageW(edit, WM_KEYDOWN, 'A', 0);
    // Still the 1 from the first key: the second went straight to the edit.
    EXPECT_EQ(1, dialog.translated);

    // The alpha base comes first in the chain: what it handles, the derived class never sees.
    EXPECT_EQ(99, SendMessageW(d, WM_APP + 9, 0, 0));
    // The result 99 came from the alpha base, and the dialog's own handler was never reached.
    EXPECT_EQ(0, dialog.derivedSaw);
    DestroyWindow(d);
}

TEST_F(JuxForm, AChildControlHandsKeysAndMouseToTheFormAndAConsumedOneStopsThere) {
    CountingDialog dialog;
    ASSERT_EQ(S_OK, dialog.Create(nullptr, nullptr, nullptr, WS_POPUP | WS_VISIBLE));
    int keysReachingChild = 0;
    HWND child = CreateTestWindow(0, WS_CHILD | WS_VISIBLE, dialog.m_hWnd,
                                  [&](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
                                      if (m == WM_KEYDOWN || m == WM_CHAR) ++keysReachingChild;
                                      return std::nullopt;
                                  });
    // Attached by hand. The queue is not pumped until the end of the test, so the form's own
    // posted registration has not run and cannot add a second subclass that would spoil the
    // counts.
    CJuxChildControl control(child, &dialog);
    EXPECT_TRUE(control.Attach());
    EXPECT_TRUE(control.Attach());           // once only
    SendMessageW(child, WM_CHAR, u'\r', 0);  // consumed by the form
    EXPECT_EQ(1, dialog.translated);
    EXPECT_EQ(0, keysReachingChild);
    SendMessageW(child, WM_CHAR, u'a', 0);  // not the form's: reaches the child
    EXPECT_EQ(1, keysReachingChild);
    SendMessageW(child, WM_PAINT, 0, 0);  // neither key nor mouse: not forwarded
    // One for the return character and one for the letter; WM_PAINT adds nothing.
    EXPECT_EQ(2, dialog.translated);
    // A start value the form never gives, so the check below proves that the answer was written.
    // The call itself returns 0 even though the form consumed the character.
    LRESULT answer = -5;
    EXPECT_EQ(0, ForwardChildMessage(&control, WM_CHAR, 0x1B, 0, &answer));
    EXPECT_EQ(TRUE, answer);
    control.Detach();
    EXPECT_FALSE(control.Attached());
    EXPECT_EQ(nullptr, control.Window());
    SendMessageW(child, WM_CHAR, u'\r', 0);
    // The letter was the first. After Detach the return character, which the form swallowed
    // before, arrives as the second.
    EXPECT_EQ(2, keysReachingChild);
    DestroyWindow(dialog.m_hWnd);
    PumpMessages();
}

// ---- Focus ---------------------------------------------------------------------------------------

TEST_F(JuxForm, FocusRestoreRules) {
    // The flags set the scene, and expected is an index into the array of windows built at the end
    // of each round.
    struct Case {
        const char* name;
        bool focusInside;
        bool active;
        bool rememberFirstEdit;
        bool hideRemembered;
        bool disableAll;
        int expected;  // 0 the focus stays, 1 the second edit, 2 the first focusable, 3 the dialog
    };
    const Case cases[] = {
        {"already inside", true, true, false, false, false, 0},
        {"remembered child", false, true, true, false, false, 1},
        {"remembered child hidden", false, true, true, true, false, 2},
        {"nothing focusable", false, true, false, false, true, 3},
        {"no longer active", false, false, true, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDialog dialog;
        ASSERT_EQ(S_OK, dialog.Create(nullptr, nullptr, nullptr, WS_POPUP | WS_VISIBLE));
        const HWND d = dialog.m_hWnd;
        // The static and the panel are made ahead of the edits, so the fallback has to skip them
        // to reach the first edit.
        dialog.AddControl(u"Static", 0, 10, {0, 0, 40, 20});
        HWND panel = dialog.AddControl(u"Static", 0, 11, {0, 20, 40, 40}, WS_EX_CONTROLPARENT);
        HWND first = dialog.AddControl(u"Edit", 0, 12, {0, 40, 40, 60});
        HWND second = dialog.AddControl(u"Edit", 0, 13, {0, 60, 40, 80});
        HWND other = CreateTestWindow(0, WS_POPUP | WS_VISIBLE, nullptr);
        // A nonzero wParam focuses that child and makes the dialog remember it. The second edit is
        // used so that a return to it cannot be confused with the fallback, which picks the first.
        if (c.rememberFirstEdit) SendMessageW(d, kMsgFocusChild, reinterpret_cast<WPARAM>(second), 0);
        if (c.hideRemembered) ShowWindow(second, SW_HIDE);
        if (c.disableAll) {
            EnableWindow(first, FALSE);
            EnableWindow(second, FALSE);
            (void)panel;
        }
        // As after an activation: the focus on the dialog itself (or inside it), or in another window
        // that took the activation since.
        SetActiveWindow(c.active ? d : other);
        SetFocus(c.focusInside ? first : (c.active ? d : other));
        // Taken once the scene is set, as the expected value for the rows in which nothing may
        // move.
        const HWND before = GetFocus();
        // wParam 0 asks for the restore. With the remembered edit hidden it fails the visibility
        // test, the walk passes the static and the panel, and the focus lands on the first edit,
        // index 2.
        SendMessageW(d, kMsgFocusChild, 0, 0);
        const HWND expected[] = {before, second, first, d};
        EXPECT_EQ(expected[c.expected], GetFocus());
        DestroyWindow(other);
        DestroyWindow(d);
    }
}

TEST_F(JuxForm, ActivationRestoresTheFocusAndPostSetFocusRemembersAChild) {
    TestDialog dialog;
    ASSERT_EQ(S_OK, dialog.Create(nullptr, nullptr, nullptr, WS_POPUP | WS_VISIBLE));
    HWND first = dialog.AddControl(u"Edit", 0, 12, {0, 40, 40, 60});
    HWND second = dialog.AddControl(u"Edit", 0, 13, {0, 60, 40, 80});
    dialog.PostSetFocus(second);
    // PostSetFocus takes effect only here, when the posted message is handled.
    PumpMessages();
    EXPECT_EQ(second, dialog.FocusChild());
    EXPECT_EQ(second, GetFocus());
    HWND other = CreateTestWindow(0, WS_POPUP | WS_VISIBLE, nullptr);
    SetActiveWindow(other);
    SetFocus(other);
    SetActiveWindow(dialog.m_hWnd);  // WM_ACTIVATE posts the restore
    PumpMessages();
    // The first edit would have the focus if the dialog had fallen back to its first usable child,
    // so this proves that the remembered one was used.
    EXPECT_EQ(second, GetFocus());
    (void)first;
    DestroyWindow(other);
    DestroyWindow(dialog.m_hWnd);
}

// ---- Attached forms ------------------------------------------------------------------------------------

TEST_F(JuxForm, AFormUnderAMinimisedOwnerStaysHiddenAndShowsWithinATickOfTheRestore) {
    TestDialog owner;
    ASSERT_EQ(S_OK, owner.Create(nullptr, nullptr, nullptr, WS_POPUP | WS_VISIBLE | WS_MINIMIZEBOX));
    ShowWindow(owner.m_hWnd, SW_MINIMIZE);
    PumpMessages();
    TestDialog form;
    ASSERT_EQ(S_OK, form.Create(owner.m_hWnd));
    // Already set when Create returns, before anything is pumped, so the form does not flash up
    // under its minimised owner.
    EXPECT_NE(0, form.ShowState() & kShowOwnerHidden);
    EXPECT_FALSE(IsWindowVisible(form.m_hWnd));
    PumpMessages();
    EXPECT_FALSE(IsWindowVisible(form.m_hWnd));
    // Hidden or not, the form is on the owner's list; the poll depends on that.
    EXPECT_EQ(1, SendMessageW(owner.m_hWnd, kMsgAttachedFormCount, 0, 0));

    ShowWindow(owner.m_hWnd, SW_RESTORE);
    PumpMessages();
    EXPECT_FALSE(IsWindowVisible(form.m_hWnd));  // the owner's poll has not run yet
    // One period makes the timer due. In the pump that follows, the tick notices the change, the
    // owner posts itself kMsgOwnerVisibility, and that posts the show state to the form.
    clock.Advance(kAttachedFormsPeriodMs);
    PumpMessages();
    EXPECT_TRUE(IsWindowVisible(form.m_hWnd));

    // Minimised again: hidden at the next tick; the form's own show command is kept.
    ShowWindow(owner.m_hWnd, SW_MINIMIZE);
    clock.Advance(kAttachedFormsPeriodMs);
    PumpMessages();
    EXPECT_FALSE(IsWindowVisible(form.m_hWnd));
    // Hiding by the owner sets a separate bit, so SW_SHOW is still there to be applied at the next
    // restore.
    EXPECT_EQ(SW_SHOW, form.ShowState() & kShowCommandMask);

    // The form going detaches it; the count and the poll go with it.
    DestroyWindow(form.m_hWnd);
    // Checked without a pump: on the same thread the detach is complete when DestroyWindow
    // returns.
    EXPECT_EQ(0, SendMessageW(owner.m_hWnd, kMsgAttachedFormCount, 0, 0));
    DestroyWindow(owner.m_hWnd);
}

TEST_F(JuxForm, CloseOwnedPopupsFlags) {
    // Covers each combination of the two flags, including neither.
    for (uint32_t flags : {0u, kCloseAndDestroy, kCloseNestedParents, kCloseAndDestroy | kCloseNestedParents}) {
        SCOPED_TRACE(flags);
        TestDialog owner;
        ASSERT_EQ(S_OK, owner.Create(nullptr, nullptr, nullptr, WS_POPUP | WS_VISIBLE));
        TestDialog form;
        ASSERT_EQ(S_OK, form.Create(owner.m_hWnd));
        PumpMessages();
        // A plain window attached by hand ignores the close message; only WM_CLOSE and the destroy end it.
        int closes = 0;
        HWND plain =
            CreateTestWindow(0, WS_POPUP, nullptr, [&](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
                if (m == WM_CLOSE) {
                    ++closes;
                    // Swallowing WM_CLOSE keeps the window alive, so only the DestroyWindow that
                    // follows in CloseOwnedPopups can end it.
                    return 0;
                }
                return std::nullopt;
            });
        SendMessageW(owner.m_hWnd, kMsgAttachForm, 1, reinterpret_cast<LPARAM>(plain));
        std::vector<WPARAM> nested;
        HWND panel = CreateTestWindow(WS_EX_CONTROLPARENT, WS_CHILD | WS_VISIBLE, owner.m_hWnd,
                                      [&](HWND, UINT m, WPARAM wp, LPARAM) -> std::optional<LRESULT> {
                                          // Records the flags passed down and leaves the message
                                          // to default handling.
                                          if (m == kMsgCloseAttachedForms) nested.push_back(wp);
                                          return std::nullopt;
                                      });
        // The form attached itself through Create, and the plain window was attached by hand.
        ASSERT_EQ(2, SendMessageW(owner.m_hWnd, kMsgAttachedFormCount, 0, 0));

        SendMessageW(owner.m_hWnd, kMsgCloseAttachedForms, flags, 0);
        // No pump is needed, because a form on the same thread is sent its close message.
        EXPECT_EQ(nullptr, form.m_hWnd);  // closed in every case
        const bool destroy = (flags & kCloseAndDestroy) != 0;
        EXPECT_EQ(destroy, !IsWindow(plain));
        EXPECT_EQ(destroy ? 1 : 0, closes);
        if ((flags & kCloseNestedParents) != 0) {
            // With both flags set the panel receives kCloseAndDestroy alone; with only the nested
            // flag it receives 0.
            EXPECT_EQ((std::vector<WPARAM>{flags & ~kCloseNestedParents}), nested);
        } else {
            EXPECT_TRUE(nested.empty());
        }
        (void)panel;
        // Its handler refers to the local counter, so a surviving window has to go before the
        // round ends.
        if (IsWindow(plain)) DestroyWindow(plain);
        DestroyWindow(owner.m_hWnd);
        PumpMessages();
    }
}

// An owner window on another thread records what reaches it; everything must come posted.
class ForeignOwner {
public:
    ForeignOwner() {
        std::promise<HWND> made;
        // Started in the constructor's body, when the lock and the list used by the handler
        // already exist. The promise may be captured by reference because the constructor waits
        // for its value before returning.
        m_thread = std::thread([this, &made] {
            // Made on the new thread, since a window's messages are handled by the thread that
            // created it.
            HWND window = CreateTestWindow(0, WS_POPUP, nullptr,
                                           [this](HWND, UINT m, WPARAM wp, LPARAM lp) -> std::optional<LRESULT> {
                                               if (m == kMsgAttachForm || m == kMsgClose) {
                                                   std::lock_guard<std::mutex> lock(m_lock);
                                                   // InSendMessage is true while a message sent from
                                                   // another thread is being handled, which tells a
                                                   // sent message from a posted one.
                                                   m_seen.push_back({m, wp, lp, InSendMessage() != FALSE});
                                               }
                                               return std::nullopt;
                                           });
            made.set_value(window);
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
            // A window can be destroyed only by its own thread, so this happens here, after the
            // loop has ended.
            DestroyWindow(window);
        });
        m_window = made.get_future().get();
        m_threadId = GetWindowThreadProcessId(m_window, nullptr);
    }
    // Ends the thread once it has handled everything posted before.
    void Stop() {
        // Makes a second call harmless: the destructor calls Stop again after a test has already
        // done so.
        if (!m_thread.joinable()) return;
        PostThreadMessageW(m_threadId, WM_QUIT, 0, 0);
        m_thread.join();
    }
    ~ForeignOwner() { Stop(); }

    struct Seen {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        bool sent;
    };
    std::vector<Seen> SeenMessages() {
        // The lock covers the copy, because the other thread may still be adding to the list.
        std::lock_guard<std::mutex> lock(m_lock);
        return m_seen;
    }
    HWND m_window = nullptr;

private:
    std::thread m_thread;
    DWORD m_threadId = 0;
    std::mutex m_lock;
    std::vector<Seen> m_seen;
};

TEST_F(JuxForm, AnOwnerOnAnotherThreadIsOnlyPostedTo) {
    ForeignOwner foreign;
    TestDialog form;
    ASSERT_EQ(S_OK, form.Create(foreign.m_window));
    // Kept for the comparison below, because the form's m_hWnd does not survive the destroy.
    const HWND made = form.m_hWnd;
    DestroyWindow(made);  // detaching: posted, not sent, across threads

    // A form of the other thread attached to a form of this one gets its close posted and is forgotten.
    TestDialog owner;
    ASSERT_EQ(S_OK, owner.Create(nullptr));
    SendMessageW(owner.m_hWnd, kMsgAttachForm, 1, reinterpret_cast<LPARAM>(foreign.m_window));
    // Called directly, with no flags. The count is 0 right after it, since a foreign window is
    // dropped from the list without waiting for it to act on the close.
    owner.CloseOwnedPopups(0);
    EXPECT_EQ(0, SendMessageW(owner.m_hWnd, kMsgAttachedFormCount, 0, 0));
    // Joins the thread first, so every posted message has been recorded before the list is read.
    foreign.Stop();

    const auto seen = foreign.SeenMessages();
    // In posting order: the attach from Create, the detach from DestroyWindow and the close from
    // CloseOwnedPopups.
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ(kMsgAttachForm, seen[0].message);
    EXPECT_EQ(1u, seen[0].wParam);
    EXPECT_EQ(kMsgAttachForm, seen[1].message);
    EXPECT_EQ(0u, seen[1].wParam);
    EXPECT_EQ(reinterpret_cast<LPARAM>(made), seen[1].lParam);
    EXPECT_EQ(kMsgClose, seen[2].message);
    for (const auto& s : seen) EXPECT_FALSE(s.sent);
    DestroyWindow(owner.m_hWnd);
}

}  // namespace
}  // namespace JUX::test
