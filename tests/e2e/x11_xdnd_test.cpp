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
#include "tests/e2e/xdnd_source.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::test {
namespace {

// Runs one whole drag against a registered window: the source thread sends enter, position and
// drop, while the test thread pumps the messages through which the recorder is called. The
// recorder copies the paths it is offered at enter and again at drop, and the checks run once the
// source thread has been joined.
constexpr int kPatienceMs = XdndSource::kPatienceMs;

class DropRecorder final : public IDropTarget {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    // The counts are constants because the recorder lives on the test's stack: no Release may
    // delete it.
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
    // Returns an empty list when the data offers no CF_HDROP. Otherwise it walks UTF-16 names,
    // each ended by a NUL, until an empty name closes the list.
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
            // Steps over the name and its NUL: "/srv/a b" has 8 units, so the step is 9 and lands
            // on the closing NUL.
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

class X11Xdnd : public X11UserTest {
protected:
    void SetUp() override {
        // Checked before the base SetUp, since both FAIL and GTEST_SKIP return from here. With CI
        // set to "true" a missing server is an error, elsewhere a skip.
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
    XdndSource source(m_server.display(), xid, {POINT{300, 300}}, "file:///srv/a%20b\r\nhttp://x/\r\n");
    source.Start();
    // Pumping must go on while the source waits for its answers; at 10 ms a turn this gives up
    // after 1500 turns.
    for (int waited = 0; waited < kPatienceMs && !source.finished; waited += 10) {
        PumpMessages();
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 10);
    }
    // copyAtom is a plain member written by the source thread, so it is read only after the join.
    source.Join();
    EXPECT_TRUE(source.accepted);
    EXPECT_TRUE(source.finished);
    EXPECT_EQ(static_cast<long>(source.copyAtom), source.finishedAction.load());
    EXPECT_EQ(std::vector<std::u16string>{u"/srv/a b"}, recorder.entered);
    EXPECT_EQ(std::vector<std::u16string>{u"/srv/a b"}, recorder.dropped);
    // The drop message carries no coordinates, so this 300 comes from the position sent before it.
    EXPECT_EQ(300, recorder.at.x);
    // Revoked while the window and the recorder both still exist.
    RevokeDragDrop(window);
    DestroyWindow(window);
    PumpMessages();
}

}  // namespace
}  // namespace vesku::test
