// The clipboard against Xvfb and a second X client: our copy reads as UTF-8 there, its selection
// pastes into our edit, and a client that owns CLIPBOARD but never answers gives an empty paste
// within the bound.
#include <gtest/gtest.h>
// After the test headers: Xlib's None and Bool macros would break them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/window/clipboard.h"
#include "platform/gui/window/display.h"
#include "platform/gui/x11/x11_display.h"
#include "tests/e2e/xvfb_runner.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::test {
namespace {

// Another X client on its own connection and thread: it takes CLIPBOARD with `text`, and answers
// UTF8_STRING requests unless it is silent.
class OtherClient {
public:
    // If the connection does not open, the constructor returns early: no window, no thread, and
    // owns() is false. Otherwise the selection is claimed on the constructing thread, before
    // Serve() runs, so a test may paste as soon as the object exists.
    OtherClient(const std::string& display, std::string text, bool silent) : m_text(std::move(text)), m_silent(silent) {
        m_display = XOpenDisplay(display.c_str());
        if (m_display == nullptr) return;
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
        m_clipboard = XInternAtom(m_display, "CLIPBOARD", False);
        m_utf8 = XInternAtom(m_display, "UTF8_STRING", False);
        XSetSelectionOwner(m_display, m_clipboard, m_window, CurrentTime);
        // The round trip makes the server handle the ownership request before the constructor
        // returns. Without it a paste, which travels on another connection, could reach the server
        // first and find no such owner.
        XSync(m_display, False);
        // Started last: from here until the join, only this thread uses m_display.
        m_thread = std::thread([this] { Serve(); });
    }
    // The order matters: Serve() uses the connection until it returns, so the thread is stopped
    // and joined before the display is closed. The flag is noticed once pending events are drained
    // and the poll, at most 10 ms, is over.
    ~OtherClient() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_display != nullptr) XCloseDisplay(m_display);
    }
    bool owns() const { return m_display != nullptr; }

private:
    void Serve() {
        while (!m_stop) {
            while (XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
                // A silent client still takes requests off its queue but sends no refusal either,
                // so the asking side gets no SelectionNotify and has to end the wait itself.
                if (event.type != SelectionRequest || m_silent) continue;
                const XSelectionRequestEvent& request = event.xselectionrequest;
                XSelectionEvent reply{};
                reply.type = SelectionNotify;
                reply.requestor = request.requestor;
                reply.selection = request.selection;
                reply.target = request.target;
                reply.time = request.time;
                // None tells the requestor that the conversion was refused. It stays so for
                // targets other than UTF8_STRING, TARGETS included.
                reply.property = None;
                if (request.target == m_utf8) {
                    // The data is stored on the requestor's window before the notification is
                    // sent; requests on one connection are handled in order, so the text is there
                    // when the event arrives. With format 8 the count is in bytes, not characters.
                    XChangeProperty(m_display, request.requestor, request.property, m_utf8, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(m_text.data()),
                                    static_cast<int>(m_text.size()));
                    reply.property = request.property;
                }
                XSendEvent(m_display, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
                XFlush(m_display);
            }
            // XPending returned 0, so no event is left in Xlib's queue and sleeping on the socket
            // misses none.
            pollfd descriptor{ConnectionNumber(m_display), POLLIN, 0};
            ::poll(&descriptor, 1, 10);
        }
    }
    ::Display* m_display = nullptr;
    Window m_window = 0;
    Atom m_clipboard = 0, m_utf8 = 0;
    std::string m_text;
    bool m_silent;
    // Written by the destroying thread while Serve() reads it, hence atomic.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class X11Clipboard : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_server.ready()) << "Xvfb did not start";
        // Saved before the X display replaces it, so that TearDown can put it back.
        m_previous = platform::gui::CurrentDisplay();
        ASSERT_TRUE(platform::gui::StartX11Display(m_server.display().c_str()));
        m_window = CreateTestWindow(0, WS_POPUP | WS_VISIBLE, nullptr, {}, {50, 50, 450, 150});
        // The parent is 400 wide (50 to 450), so an edit of 380 at x 10 leaves 10 on either side.
        m_edit = CreateWindowExW(0, u"Edit", u"", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 10, 10, 380, 24, m_window,
                                 nullptr, nullptr, nullptr);
        PumpMessages();
    }
    // The window goes while the X display is still running, and the pump handles what its
    // destruction posted; only then is the display stopped and the earlier record restored.
    void TearDown() override {
        DestroyWindow(m_window);
        PumpMessages();
        platform::gui::StopX11Display();
        platform::gui::SetDisplay(m_previous);
    }
    // Holds at most 255 UTF-16 units and the terminator; longer text would be cut.
    std::u16string EditText() {
        char16_t buffer[256] = {};
        GetWindowTextW(m_edit, buffer, 256);
        return buffer;
    }
    Xvfb m_server;
    platform::gui::DisplayRecord m_previous;
    HWND m_window = nullptr;
    HWND m_edit = nullptr;
};

TEST_F(X11Clipboard, OurCopyReadsAsUtf8InAnotherClient) {
    SetWindowTextW(m_edit, u"copied on our side: ünïcødé ✓");
    // WM_COPY takes only the selection; 0 to -1 selects the whole text.
    SendMessageW(m_edit, EM_SETSEL, 0, -1);
    SendMessageW(m_edit, WM_COPY, 0, 0);
    PumpMessages();

    ::Display* probe = XOpenDisplay(m_server.display().c_str());
    ASSERT_NE(nullptr, probe);
    const Window window = XCreateSimpleWindow(probe, DefaultRootWindow(probe), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(probe, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(probe, "UTF8_STRING", False);
    const Atom targets = XInternAtom(probe, "TARGETS", False);
    const Atom property = XInternAtom(probe, "PROBE", False);
    ASSERT_NE(static_cast<Window>(None), XGetSelectionOwner(probe, clipboard));

    // Asks, then pumps our side until the answer arrives (bounded).
    auto ask = [&](Atom target, Atom* type, std::string* value) {
        XConvertSelection(probe, clipboard, target, property, window, CurrentTime);
        XFlush(probe);
        XEvent event;
        // The owner being asked lives on this same thread, so a blocking wait would never see an
        // answer. Each round pumps, looks, then sleeps up to 10 ms: about 3 s of sleeping in all.
        for (int i = 0; i < 300; ++i) {
            PumpMessages();
            if (XCheckTypedWindowEvent(probe, window, SelectionNotify, &event)) {
                if (event.xselection.property == None) return false;
                int format = 0;
                unsigned long count = 0, after = 0;
                unsigned char* data = nullptr;
                // True deletes the property once it is read whole, so the next ask starts without
                // the old value. The length counts 32-bit units: 65536 of them are 262144 bytes.
                XGetWindowProperty(probe, window, property, 0, 65536, True, AnyPropertyType, type, &format, &count,
                                   &after, &data);
                // Xlib returns format 32 items as longs, whatever their size on the wire. Where a
                // long has 8 bytes, two atoms give 16 bytes; format 8 gives one byte per item.
                value->assign(reinterpret_cast<const char*>(data),
                              count * (format == 32 ? sizeof(long) : static_cast<size_t>(format / 8)));
                XFree(data);
                return true;
            }
            pollfd descriptor{ConnectionNumber(probe), POLLIN, 0};
            ::poll(&descriptor, 1, 10);
        }
        return false;
    };
    Atom type = 0;
    std::string value;
    ASSERT_TRUE(ask(targets, &type, &value));
    EXPECT_EQ(XA_ATOM, type);
    ASSERT_EQ(2 * sizeof(long), value.size());  // two atoms, as Xlib hands 32-bit items
    ASSERT_TRUE(ask(utf8, &type, &value));
    EXPECT_EQ(utf8, type);
    EXPECT_EQ("copied on our side: ünïcødé ✓", value);
    XCloseDisplay(probe);
}

TEST_F(X11Clipboard, AnotherClientsSelectionPastesIntoOurEdit) {
    OtherClient other(m_server.display(), "from the other client: ünïcødé ✓", false);
    ASSERT_TRUE(other.owns());
    // The text is checked with no pump in between, so the paste has to be complete when
    // SendMessageW returns; meanwhile the other client answers from its own thread.
    SendMessageW(m_edit, WM_PASTE, 0, 0);
    EXPECT_EQ(u"from the other client: ünïcødé ✓", EditText());
}

TEST_F(X11Clipboard, ASilentOwnerGivesAnEmptyPasteWithinTheBound) {
    SetWindowTextW(m_edit, u"kept");
    OtherClient other(m_server.display(), "never sent", true);
    ASSERT_TRUE(other.owns());
    // The paste comes back (after the bounded wait) instead of hanging, and changes nothing.
    SendMessageW(m_edit, WM_PASTE, 0, 0);
    EXPECT_EQ(u"kept", EditText());
    // The silent client still owns CLIPBOARD here, so this asks the clipboard directly: it opens,
    // but has no text to give.
    ASSERT_TRUE(OpenClipboard(nullptr));
    EXPECT_EQ(nullptr, GetClipboardData(CF_UNICODETEXT));
    CloseClipboard();
}

}  // namespace
}  // namespace vesku::test
