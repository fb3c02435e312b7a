// Drag and drop: a drag reaches the innermost registered window, targets hear enter, over, leave and
// drop in order, and the dropped file list reads back as dragged.
#include "platform/gui/shell/drag_drop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/gui/window/input.h"
#include "platform/gui/window/window.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::test {
namespace {

using platform::gui::DragPathsOver;

// The paths of a CF_HDROP data object, as a drop target reads them.
std::vector<std::u16string> DroppedPaths(IDataObject* data) {
    std::vector<std::u16string> paths;
    FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    if (data->GetData(&format, &medium) != S_OK) return paths;
    const auto* base = static_cast<const BYTE*>(GlobalLock(medium.hGlobal));
    const size_t size = GlobalSize(medium.hGlobal);
    DROPFILES header{};
    // Copied out rather than read in place; the names are then found through pFiles, not by
    // assuming the header's size.
    std::memcpy(&header, base, sizeof header);
    EXPECT_TRUE(header.fWide);
    const auto* names = reinterpret_cast<const char16_t*>(base + header.pFiles);
    // GlobalSize may report more than was asked for, so the empty name is what normally ends the
    // list and this count is only the upper bound. For "/a" the first name moves `at` to 3, where
    // the final NUL stops the loop.
    const size_t units = (size - header.pFiles) / sizeof(char16_t);
    for (size_t at = 0; at < units && names[at] != u'\0';) {
        std::u16string name(names + at);
        at += name.size() + 1;
        paths.push_back(std::move(name));
    }
    GlobalUnlock(medium.hGlobal);
    // GetData left no release object, so this frees the block; it has to be unlocked first.
    ReleaseStgMedium(&medium);
    return paths;
}

// Keeps only the low byte of each UTF-16 unit, so Ž (U+017D) becomes "}". That is enough for the
// log because expected text with such letters goes through the same function.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// Writes one line per call, such as "outer enter 120,120 ctrl [/a]", into a log that several
// targets share, so the order of calls across targets can be compared as well. The reference count
// starts at 0 and therefore shows exactly what others hold.
class RecordingTarget final : public IDropTarget {
public:
    RecordingTarget(std::string name, std::vector<std::string>* log) : m_name(std::move(name)), m_log(log) {}
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (iid == IID_IUnknown || iid == IID_IDropTarget) {
            *object = this;
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++references; }
    ULONG Release() override { return --references; }  // lives on the test's stack
    HRESULT DragEnter(IDataObject* data, DWORD keys, POINTL point, DWORD* effect) override {
        Note("enter", point, keys, data);
        *effect = Effect(keys);
        return S_OK;
    }
    HRESULT DragOver(DWORD keys, POINTL point, DWORD* effect) override {
        Note("over", point, keys, nullptr);
        *effect = Effect(keys);
        return S_OK;
    }
    HRESULT DragLeave() override {
        m_log->push_back(m_name + " leave");
        return S_OK;
    }
    HRESULT Drop(IDataObject* data, DWORD keys, POINTL point, DWORD* effect) override {
        Note("drop", point, keys, data);
        *effect = Effect(keys);
        return S_OK;
    }
    ULONG references = 0;

private:
    // Depends on the keys alone and ignores the effects offered, which lets a test have it ask for
    // something the source does not permit.
    static DWORD Effect(DWORD keys) { return (keys & MK_CONTROL) ? DROPEFFECT_COPY : DROPEFFECT_MOVE; }
    void Note(const char* what, POINTL point, DWORD keys, IDataObject* data) {
        std::string line = m_name + " " + what + " " + std::to_string(point.x) + "," + std::to_string(point.y) +
                           ((keys & MK_CONTROL) ? " ctrl" : "");
        // DragOver passes null because it is given no data object; only enter and drop lines list
        // the paths.
        if (data != nullptr) {
            for (const std::u16string& path : DroppedPaths(data)) line += " [" + Narrow(path) + "]";
        }
        m_log->push_back(line);
    }
    std::string m_name;
    std::vector<std::string>* m_log;
};

// Child rectangles are relative to the parent: inner starts at screen 200,200 and leaf at 210,210,
// so 215,215 lies in the leaf. The leaf is left unregistered to force the search up to its parent,
// and the separate window stands for a place with no target.
class DragDrop : public ::testing::Test {
protected:
    void SetUp() override {
        outer_ = CreateTestWindow(0, WS_POPUP | WS_VISIBLE, nullptr, {}, RECT{100, 100, 500, 400});
        inner_ = CreateTestWindow(0, WS_CHILD | WS_VISIBLE, outer_, {}, RECT{100, 100, 300, 250});
        leaf_ = CreateTestWindow(0, WS_CHILD | WS_VISIBLE, inner_, {}, RECT{10, 10, 110, 60});
        other_ = CreateTestWindow(0, WS_POPUP | WS_VISIBLE, nullptr, {}, RECT{600, 100, 700, 200});
        PumpMessages();
        ASSERT_EQ(S_OK, RegisterDragDrop(outer_, &outerTarget_));
        ASSERT_EQ(S_OK, RegisterDragDrop(inner_, &innerTarget_));
    }
    // Revoking comes before the targets, which are members of this fixture, are destroyed;
    // otherwise the process-wide table would keep pointers to them. A test may have revoked one
    // already, so the results are ignored. Destroying the outer window takes its children along.
    void TearDown() override {
        RevokeDragDrop(outer_);
        RevokeDragDrop(inner_);
        for (HWND window : {other_, outer_}) DestroyWindow(window);
        PumpMessages();
    }

    std::vector<std::string> log_;
    RecordingTarget outerTarget_{"outer", &log_};
    RecordingTarget innerTarget_{"inner", &log_};
    HWND outer_ = nullptr, inner_ = nullptr, leaf_ = nullptr, other_ = nullptr;
};

// Five points give seven lines before the drop: the first finds no target and logs nothing, while
// entering a target logs an enter and an over at the same point. The drop repeats the last point
// without another over.
TEST_F(DragDrop, TheInnermostRegisteredWindowGetsTheDragAndTheDropReadsThePathsInOrder) {
    const std::vector<std::u16string> paths{u"/srv/a b", u"/home/ann/Žluťoučký kůň.txt", u"/tmp/x"};
    const DWORD effect = DragPathsOver(paths,
                                       {POINT{650, 150},   // over an unregistered window: nothing
                                        POINT{120, 120},   // the outer window
                                        POINT{130, 130},   // still the outer one
                                        POINT{215, 215},   // the leaf: its registered parent, the inner one
                                        POINT{250, 240}},  // the inner one itself
                                       MK_LBUTTON | MK_CONTROL);
    const std::string dragged = " [/srv/a b] [" + Narrow(paths[1]) + "] [/tmp/x]";
    const std::vector<std::string> expected{"outer enter 120,120 ctrl" + dragged,
                                           "outer over 120,120 ctrl",
                                           "outer over 130,130 ctrl",
                                           "outer leave",
                                           "inner enter 215,215 ctrl" + dragged,
                                           "inner over 215,215 ctrl",
                                           "inner over 250,240 ctrl",
                                           "inner drop 250,240 ctrl" + dragged};
    EXPECT_EQ(expected, log_);
    // Ctrl makes the target answer COPY (1), which passes the default mask of COPY | MOVE (3): 1 &
    // 3 = 1.
    EXPECT_EQ(DROPEFFECT_COPY, effect);
    EXPECT_EQ(1u, innerTarget_.references) << "only the registration's reference is left";
}

TEST_F(DragDrop, EffectsAreLimitedToWhatTheSourceAllowsAndALeavingDragDropsNothing) {
    // Without Ctrl the target answers MOVE (2), and 2 & 1 leaves nothing. It still hears every
    // call, so the log is cleared before the next drag.
    EXPECT_EQ(DROPEFFECT_NONE, DragPathsOver({u"/a"}, {POINT{120, 120}}, MK_LBUTTON, DROPEFFECT_COPY))
        << "the target wants a move; the source allows copies only";
    log_.clear();
    // The last point lies over the unregistered window, so the outer target has been left by then
    // and the drop finds nobody to call.
    EXPECT_EQ(DROPEFFECT_NONE, DragPathsOver({u"/a"}, {POINT{120, 120}, POINT{650, 150}}, MK_LBUTTON));
    EXPECT_EQ((std::vector<std::string>{"outer enter 120,120 [/a]", "outer over 120,120", "outer leave"}), log_);
    log_.clear();
    IDataObject* data = platform::gui::CreateFileDropData({u"/a"});
    {
        // Never dropped: the destructor at the end of this scope cancels the drag, which must log
        // the same leave as moving away does.
        platform::gui::DragSession session(data, DROPEFFECT_MOVE);
        session.Move(POINT{120, 120}, MK_LBUTTON);
    }  // called off
    data->Release();
    EXPECT_EQ((std::vector<std::string>{"outer enter 120,120 [/a]", "outer over 120,120", "outer leave"}), log_);
}

// A target that answers nothing on entering and decides on its first DragOver (as the drop area does):
// the first position over it already carries that decision, so a drop right after it is not refused.
TEST_F(DragDrop, TheFirstPositionOverATargetCarriesItsFirstDragOversAnswer) {
    // The reference calls return fixed numbers because the object lives on the stack and nothing
    // may delete it.
    class DecidesOnOver final : public IDropTarget {
    public:
        HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
        ULONG AddRef() override { return 2; }
        ULONG Release() override { return 1; }
        HRESULT DragEnter(IDataObject*, DWORD, POINTL, DWORD* effect) override {
            *effect = DROPEFFECT_NONE;
            return S_OK;
        }
        HRESULT DragOver(DWORD, POINTL, DWORD* effect) override {
            *effect = DROPEFFECT_COPY;
            return S_OK;
        }
        HRESULT DragLeave() override { return S_OK; }
        HRESULT Drop(IDataObject*, DWORD, POINTL, DWORD* effect) override {
            ++drops;
            *effect = DROPEFFECT_COPY;
            return S_OK;
        }
        int drops = 0;
    } target;
    ASSERT_EQ(S_OK, RegisterDragDrop(other_, &target));
    IDataObject* data = platform::gui::CreateFileDropData({u"/a"});
    {
        // LINK is permitted too, so the answer must come from the target: the mask is 1 | 4 = 5,
        // and 5 & 1 = 1 is COPY.
        platform::gui::DragSession session(data, DROPEFFECT_COPY | DROPEFFECT_LINK);
        // Would be DROPEFFECT_NONE if Move returned the answer from DragEnter.
        EXPECT_EQ(DROPEFFECT_COPY, session.Move(POINT{650, 150}, MK_LBUTTON));
        // Key state 0: the mouse button is up at the moment of the drop.
        EXPECT_EQ(DROPEFFECT_COPY, session.Drop(0));
    }
    data->Release();
    EXPECT_EQ(1, target.drops);
    // TearDown does not revoke this window, and the local target ends with the test, so its entry
    // has to go here.
    RevokeDragDrop(other_);
}

// The refused registrations must not keep a reference to the extra target: the zero count at the
// end covers them along with the destroyed window.
TEST_F(DragDrop, RegistrationsAreOnePerWindowAndGoWithRevokeOrTheWindow) {
    RecordingTarget extra("extra", &log_);
    EXPECT_EQ(DRAGDROP_E_ALREADYREGISTERED, RegisterDragDrop(inner_, &extra));
    EXPECT_EQ(DRAGDROP_E_NOTREGISTERED, RevokeDragDrop(other_));
    EXPECT_EQ(DRAGDROP_E_INVALIDHWND, RegisterDragDrop(reinterpret_cast<HWND>(uintptr_t{77}), &extra));
    // The null target is refused although the window is a real one.
    EXPECT_EQ(E_INVALIDARG, RegisterDragDrop(other_, nullptr));
    // Revoked: the leaf's drag reaches the outer window.
    ASSERT_EQ(S_OK, RevokeDragDrop(inner_));
    // Revoking gives the reference back at once; no later drag is needed to sweep it out.
    EXPECT_EQ(0u, innerTarget_.references);
    DragPathsOver({u"/a"}, {POINT{215, 215}}, MK_LBUTTON);
    EXPECT_EQ((std::vector<std::string>{"outer enter 215,215 [/a]", "outer over 215,215", "outer drop 215,215 [/a]"}),
              log_);
    // A window that goes takes its registration with it.
    HWND gone = CreateTestWindow(0, WS_POPUP | WS_VISIBLE, nullptr, {}, RECT{800, 100, 900, 200});
    // The extra target can be registered now because the limit is one target per window.
    ASSERT_EQ(S_OK, RegisterDragDrop(gone, &extra));
    DestroyWindow(gone);
    // This drag does more than find no target: its lookup sweeps out the destroyed window's entry
    // and releases the extra target. The count below would still be 1 if it were read before this
    // call.
    EXPECT_EQ(DROPEFFECT_NONE, DragPathsOver({u"/a"}, {POINT{850, 150}}, MK_LBUTTON));
    EXPECT_EQ(0u, extra.references);
}

}  // namespace
}  // namespace vesku::test
