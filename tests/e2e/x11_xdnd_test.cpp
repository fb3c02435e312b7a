// The X drop target against Xvfb: a test source (another client, on a thread of its own) drops a
// list with a local file and a web address on a registered window; the target hears the local path
// alone and the source hears the copy.
#include <gtest/gtest.h>
// After the test headers: Xlib's None and Bool macros would break them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/gui/shell/drag_drop.h"
#include "platform/gui/window/window.h"
#include "platform/gui/x11/x11_display.h"
#include "tests/e2e/x11_fixture.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::test {
namespace {

constexpr int kPatienceMs = 15000;

class DropRecorder final : public IDropTarget {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT DragEnter(IDataObject* data, DWORD, POINTL, DWORD* effect) override {
        entered = Paths(data);
        *effect = DROPEFFECT_COPY;
        return S_OK;
    }
    HRESULT DragOver(DWORD, POINTL, DWORD* effect) override {
        *effect = DROPEFFECT_COPY;
        return S_OK;
    }
    HRESULT DragLeave() override { return S_OK; }
    HRESULT Drop(IDataObject* data, DWORD, POINTL point, DWORD* effect) override {
        dropped = Paths(data);
        at = point;
        *effect = DROPEFFECT_COPY;
        return S_OK;
    }
    static std::vector<std::u16string> Paths(IDataObject* data) {
        std::vector<std::u16string> paths;
        FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        STGMEDIUM medium{};
        if (data->GetData(&format, &medium) != S_OK) return paths;
        const auto* base = static_cast<const BYTE*>(GlobalLock(medium.hGlobal));
        DROPFILES header{};
        std::memcpy(&header, base, sizeof header);
        for (const auto* name = reinterpret_cast<const char16_t*>(base + header.pFiles); *name != u'\0';) {
            paths.emplace_back(name);
            name += paths.back().size() + 1;
        }
        GlobalUnlock(medium.hGlobal);
        ReleaseStgMedium(&medium);
        return paths;
    }
    std::vector<std::u16string> entered;
    std::vector<std::u16string> dropped;
    POINTL at{};
};

// The drag source: enters, moves to a point, waits for the status, drops, serves the selection and
// waits for the finish. Everything on its own connection and thread.
class XdndSource {
public:
    XdndSource(const std::string& display, ::Window target, POINT point) : m_target(target), m_point(point) {
        m_display = XOpenDisplay(display.c_str());
    }
    ~XdndSource() {
        if (m_thread.joinable()) m_thread.join();
        if (m_display != nullptr) XCloseDisplay(m_display);
    }
    void Start() {
        m_thread = std::thread([this] { Run(); });
    }
    void Join() {
        if (m_thread.joinable()) m_thread.join();
    }
    std::atomic<bool> accepted{false};
    std::atomic<bool> finished{false};
    std::atomic<long> finishedAction{0};
    Atom copyAtom = 0;

private:
    Atom A(const char* name) { return XInternAtom(m_display, name, False); }
    void Send(const char* type, long l1, long l2, long l3, long l4) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = m_target;
        event.xclient.message_type = A(type);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(m_window);
        event.xclient.data.l[1] = l1;
        event.xclient.data.l[2] = l2;
        event.xclient.data.l[3] = l3;
        event.xclient.data.l[4] = l4;
        XSendEvent(m_display, m_target, False, NoEventMask, &event);
        XFlush(m_display);
    }
    // Handles events until `done` or the patience ends.
    template <class Done>
    void Serve(Done done) {
        for (int waited = 0; waited < kPatienceMs && !done(); waited += 10) {
            while (XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
                Handle(event);
            }
            if (done()) return;
            pollfd fd{ConnectionNumber(m_display), POLLIN, 0};
            ::poll(&fd, 1, 10);
        }
    }
    void Handle(const XEvent& event) {
        if (event.type == ClientMessage && event.xclient.message_type == A("XdndStatus")) {
            accepted = (event.xclient.data.l[1] & 1) != 0;
            m_statusSeen = true;
        } else if (event.type == ClientMessage && event.xclient.message_type == A("XdndFinished")) {
            finishedAction = event.xclient.data.l[2];
            finished = true;
        } else if (event.type == SelectionRequest) {
            const XSelectionRequestEvent& request = event.xselectionrequest;
            const std::string list = "file:///srv/a%20b\r\nhttp://x/\r\n";
            XChangeProperty(m_display, request.requestor, request.property, request.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
            XEvent reply{};
            reply.xselection.type = SelectionNotify;
            reply.xselection.requestor = request.requestor;
            reply.xselection.selection = request.selection;
            reply.xselection.target = request.target;
            reply.xselection.property = request.property;
            reply.xselection.time = request.time;
            XSendEvent(m_display, request.requestor, False, NoEventMask, &reply);
            XFlush(m_display);
        }
    }
    void Run() {
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
        copyAtom = A("XdndActionCopy");
        XSetSelectionOwner(m_display, A("XdndSelection"), m_window, CurrentTime);
        Send("XdndEnter", 5L << 24, static_cast<long>(A("text/uri-list")), 0, 0);
        Send("XdndPosition", 0, (m_point.x << 16) | m_point.y, CurrentTime, static_cast<long>(copyAtom));
        Serve([this] { return m_statusSeen; });
        Send("XdndDrop", 0, CurrentTime, 0, 0);
        Serve([this] { return finished.load(); });
    }

    ::Display* m_display = nullptr;
    ::Window m_target;
    ::Window m_window = 0;
    POINT m_point;
    bool m_statusSeen = false;
    std::thread m_thread;
};

class X11Xdnd : public X11UserTest {
protected:
    void SetUp() override {
        if (!Xvfb::Installed()) {
            if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") {
                FAIL() << "Xvfb is not installed";
            }
            GTEST_SKIP() << "Xvfb is not installed";
        }
        X11UserTest::SetUp();
    }
};

TEST_F(X11Xdnd, ADropOfAFileAndAWebAddressGivesTheFileAlone) {
    HWND window = CreateTestWindow(0, WS_POPUP | WS_VISIBLE, nullptr, {}, RECT{200, 200, 500, 400});
    PumpMessages();
    platform::gui::SyncX11Display();
    DropRecorder recorder;
    ASSERT_EQ(S_OK, RegisterDragDrop(window, &recorder));
    const uint32_t xid = platform::gui::X11WindowOf(window);
    ASSERT_NE(0u, xid);
    XdndSource source(m_server.display(), xid, POINT{300, 300});
    source.Start();
    for (int waited = 0; waited < kPatienceMs && !source.finished; waited += 10) {
        PumpMessages();
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 10);
    }
    source.Join();
    EXPECT_TRUE(source.accepted);
    EXPECT_TRUE(source.finished);
    EXPECT_EQ(static_cast<long>(source.copyAtom), source.finishedAction.load());
    EXPECT_EQ(std::vector<std::u16string>{u"/srv/a b"}, recorder.entered);
    EXPECT_EQ(std::vector<std::u16string>{u"/srv/a b"}, recorder.dropped);
    EXPECT_EQ(300, recorder.at.x);
    RevokeDragDrop(window);
    DestroyWindow(window);
    PumpMessages();
}

}  // namespace
}  // namespace vesku::test
