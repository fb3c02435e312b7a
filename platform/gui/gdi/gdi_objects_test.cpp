// The object table: handle values, stale and wrong-kind handles, selection rules, stock objects.
#include <gtest/gtest.h>

#include "platform/base/event.h"
#include "platform/base/handle.h"
#include "platform/base/last_error.h"
#include "platform/gui/gdi/gdi_test_support.h"

namespace vesku::test {
namespace {

using GdiObjects = GdiTest;

// Checks the rules of the drawing object table from outside, through the calls that user interface
// code makes. Handles are created, misused, selected into contexts and deleted, and the checks
// read return values, the last error and painted pixels. The fixture compares the count of live
// objects before and after, so each test has to delete what it creates. Order matters inside a
// test, because later steps rely on a handle having just gone stale or come free.
TEST_F(GdiObjects, HandlesAreNeitherKernelNorWindowHandlesAndStaleOnesFailWithoutHarm) {
    HBRUSH brush = CreateSolidBrush(RGB(1, 2, 3));
    HRGN region = CreateRectRgn(0, 0, 4, 4);
    HDC dc = CreateCompatibleDC(nullptr);
    for (void* handle : {static_cast<void*>(brush), static_cast<void*>(region), static_cast<void*>(dc)})
        EXPECT_EQ(1u, reinterpret_cast<uintptr_t>(handle) % 4);

    ASSERT_TRUE(DeleteObject(brush));
    RECT rect{0, 0, 1, 1};
    // Stale: every call fails, nothing crashes.
    SetLastError(0);
    // The last error was cleared just before, so the code read next must come from this call.
    EXPECT_FALSE(DeleteObject(brush));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_EQ(nullptr, SelectObject(dc, brush));
    EXPECT_EQ(0, FillRect(dc, &rect, brush));
    EXPECT_EQ(0u, GetObjectType(brush));

    // Wrong kinds: a region as a context, a context as a brush, a kernel handle as anything.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(0, FillRect(reinterpret_cast<HDC>(region), &rect, reinterpret_cast<HBRUSH>(dc)));
    EXPECT_EQ(CLR_INVALID, GetPixel(reinterpret_cast<HDC>(region), 0, 0));
    EXPECT_FALSE(DeleteObject(event));
    EXPECT_EQ(nullptr, SelectObject(dc, event));
    EXPECT_FALSE(DeleteObject(dc));  // contexts go with DeleteDC
    EXPECT_FALSE(PtInRegion(reinterpret_cast<HRGN>(dc), 0, 0));
    CloseHandle(event);

    EXPECT_EQ(static_cast<DWORD>(OBJ_REGION), GetObjectType(region));
    EXPECT_EQ(static_cast<DWORD>(OBJ_MEMDC), GetObjectType(dc));
    EXPECT_TRUE(DeleteObject(region));
    EXPECT_TRUE(DeleteDC(dc));
    // The first DeleteDC retired the handle, so the same value now fails like the stale brush.
    EXPECT_FALSE(DeleteDC(dc));
}

TEST_F(GdiObjects, ASelectedObjectCannotBeDeletedUntilSelectedOutOrItsContextGoes) {
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bitmap = CreateCompatibleBitmap(dc, 4, 4);
    HBRUSH brush = CreateSolidBrush(RGB(9, 9, 9));
    // A new memory context already has a bitmap and a brush selected, so both old handles must be
    // non-null.
    HGDIOBJ oldBitmap = SelectObject(dc, bitmap);
    HGDIOBJ oldBrush = SelectObject(dc, brush);
    ASSERT_NE(nullptr, oldBitmap);
    ASSERT_NE(nullptr, oldBrush);
    EXPECT_FALSE(DeleteObject(bitmap));
    EXPECT_FALSE(DeleteObject(brush));

    // A bitmap lives in one context at a time.
    HDC other = CreateCompatibleDC(nullptr);
    EXPECT_EQ(nullptr, SelectObject(other, bitmap));
    DeleteDC(other);

    // The returned handle proves the refused delete left the brush selected; once swapped out, it
    // can be deleted.
    EXPECT_EQ(brush, SelectObject(dc, oldBrush));
    EXPECT_TRUE(DeleteObject(brush));
    // Deleting the context releases the bitmap.
    EXPECT_TRUE(DeleteDC(dc));
    // oldBitmap was never selected back, so only the end of the context can have freed this
    // bitmap.
    EXPECT_TRUE(DeleteObject(bitmap));
}

TEST_F(GdiObjects, StockObjectsAreSharedAndOutliveDeletion) {
    HGDIOBJ white = GetStockObject(WHITE_BRUSH);
    ASSERT_NE(nullptr, white);
    EXPECT_EQ(white, GetStockObject(WHITE_BRUSH));
    // Deleting a stock object reports success but leaves it in place, as the type checks below
    // show.
    EXPECT_TRUE(DeleteObject(white));
    EXPECT_TRUE(DeleteObject(GetStockObject(DEFAULT_GUI_FONT)));
    EXPECT_EQ(static_cast<DWORD>(OBJ_BRUSH), GetObjectType(white));
    EXPECT_EQ(static_cast<DWORD>(OBJ_FONT), GetObjectType(GetStockObject(DEFAULT_GUI_FONT)));

    Canvas canvas(2, 2);
    RECT rect{0, 0, 2, 2};
    EXPECT_EQ(1, FillRect(canvas.dc(), &rect, static_cast<HBRUSH>(white)));
    EXPECT_EQ(RGB(255, 255, 255), GetPixel(canvas.dc(), 1, 1));
    // A system colour index + 1 paints as a brush, as class backgrounds do.
    EXPECT_EQ(1, FillRect(canvas.dc(), &rect, reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(COLOR_BTNFACE + 1))));
    // COLOR_BTNFACE is 15, so the fill above received the value 16 in place of a handle.
    EXPECT_EQ(GetSysColor(COLOR_BTNFACE), GetPixel(canvas.dc(), 0, 0));
}

TEST_F(GdiObjects, ContextsAnswerResolutionColoursAndModes) {
    HDC screen = GetDC(nullptr);
    ASSERT_NE(nullptr, screen);
    EXPECT_EQ(96, GetDeviceCaps(screen, LOGPIXELSY));
    // The setting is not per context: screen was obtained earlier and still reports the new value.
    // It goes back to 96 so that later tests do not inherit 120.
    platform::gui::SetLogPixels(120);
    EXPECT_EQ(120, GetDeviceCaps(screen, LOGPIXELSX));
    platform::gui::SetLogPixels(96);
    HDC display = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, display);
    EXPECT_EQ(1280, GetDeviceCaps(display, HORZRES));
    EXPECT_EQ(nullptr, CreateDCW(u"PRINTER", nullptr, nullptr, nullptr));

    EXPECT_EQ(RGB(255, 255, 255), SetBkColor(display, RGB(1, 2, 3)));
    EXPECT_EQ(RGB(1, 2, 3), GetBkColor(display));
    EXPECT_EQ(OPAQUE, SetBkMode(display, TRANSPARENT));
    // 7 is no background mode, so the call returns 0 and TRANSPARENT stays in force.
    EXPECT_EQ(0, SetBkMode(display, 7));
    EXPECT_EQ(TRANSPARENT, GetBkMode(display));
    EXPECT_EQ(RGB(0, 0, 0), SetTextColor(display, RGB(9, 8, 7)));

    // Saved states come back with what was selected then.
    HBRUSH brush = CreateSolidBrush(RGB(5, 5, 5));
    const int saved = SaveDC(display);
    SelectObject(display, brush);
    SetTextColor(display, RGB(0, 0, 1));
    EXPECT_TRUE(RestoreDC(display, saved));
    EXPECT_EQ(RGB(9, 8, 7), GetTextColor(display));
    EXPECT_EQ(GetStockObject(WHITE_BRUSH), GetCurrentObject(display, OBJ_BRUSH));
    // RestoreDC selected the white brush again, so this one is free to be deleted.
    EXPECT_TRUE(DeleteObject(brush));
    EXPECT_EQ(1, ReleaseDC(nullptr, screen));
    EXPECT_TRUE(DeleteDC(display));
}

}  // namespace
}  // namespace vesku::test
