// The drawing layer: drawing objects (device contexts, bitmaps, fonts, brushes, regions) over 32-bit
// memory surfaces, pixel drawing and blending, regions, and text through FreeType.
//
// Model
// - Handles: every object lives in one object table under one lock, the "object lock". Values are
//   rising, never reused, and always 1 more than a multiple of 4, so an object handle is never a
//   kernel handle (multiples of 4) nor a window handle (2 more than a multiple of 4). A stale or
//   wrong-kind handle fails with ERROR_INVALID_HANDLE; it is never dereferenced.
// - Stock objects (GetStockObject) are made once and never deleted: DeleteObject answers TRUE and
//   keeps them. An object selected into a device context cannot be deleted (FALSE) until it is
//   selected out or the context goes; a bitmap is selected into at most one context at a time.
//   GdiLiveObjectCount counts the objects that are not stock, so tests can assert that none leaked.
// - Surfaces: a bitmap keeps its bytes in its own format (DIB sections exactly as the caller lays
//   them out: bottom-up unless the height is negative, rows padded to 4 bytes); drawing reads and
//   writes through that format. Memory order of a 32-bit pixel is B, G, R, A (the toolkit's
//   0xAARRGGBB words). Drawing writes the colour bytes and 0 as alpha; only AlphaBlend writes alpha.
// - Coordinates: a context maps a logical point to the surface by subtracting its window origin
//   (SetWindowOrgEx) and adding its device offset (a window context's client origin in the window's
//   surface). Drawing is clipped to the context's clip region (device coordinates), the surface and
//   the context's own visible region.
// - Threads: the table is safe from any thread; one object is used by one thread at a time (a
//   context, and what is selected into it, belongs to the thread drawing with it).
#pragma once

#include "platform/gui/gdi/gdi_types.h"

// ---- Objects ----------------------------------------------------------------------------------------

HGDIOBJ GetStockObject(int index);
BOOL DeleteObject(HGDIOBJ object);
// Puts object (bitmap, font, brush) into the context; answers the one it replaces, null on failure.
// A region selects as the clip region (its kind is answered).
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
int GetObjectW(HGDIOBJ object, int size, LPVOID buffer);
DWORD GetObjectType(HGDIOBJ object);
HGDIOBJ GetCurrentObject(HDC dc, UINT type);

// ---- Device contexts ---------------------------------------------------------------------------------

// A memory context: a 1 x 1 stock bitmap until one is selected. `dc` is not needed (any or null).
HDC CreateCompatibleDC(HDC dc);
// "DISPLAY" only: a context of the whole screen, for measuring.
HDC CreateDCW(LPCWSTR driver, LPCWSTR device, LPCWSTR port, const void* devMode);
BOOL DeleteDC(HDC dc);
// GetDC(null) is the screen context (for measuring); a window's context draws where the window's
// painting lands.
HDC GetDC(HWND window);
HDC GetWindowDC(HWND window);
int ReleaseDC(HWND window, HDC dc);
int SaveDC(HDC dc);
BOOL RestoreDC(HDC dc, int saved);
COLORREF SetTextColor(HDC dc, COLORREF color);
COLORREF GetTextColor(HDC dc);
COLORREF SetBkColor(HDC dc, COLORREF color);
COLORREF GetBkColor(HDC dc);
int SetBkMode(HDC dc, int mode);
int GetBkMode(HDC dc);
BOOL SetWindowOrgEx(HDC dc, int x, int y, POINT* previous);
BOOL GetWindowOrgEx(HDC dc, POINT* origin);
BOOL OffsetWindowOrgEx(HDC dc, int dx, int dy, POINT* previous);
// LOGPIXELSX/Y: 96 unless SetLogPixels chose otherwise.
int GetDeviceCaps(HDC dc, int index);
COLORREF SetDCBrushColor(HDC dc, COLORREF color);

// ---- Clipping ------------------------------------------------------------------------------------------

// A copy of region (device coordinates) becomes the clip; null removes it.
int SelectClipRgn(HDC dc, HRGN region);
int IntersectClipRect(HDC dc, int left, int top, int right, int bottom);
int ExcludeClipRect(HDC dc, int left, int top, int right, int bottom);
// The bounds of what can be drawn, in logical coordinates.
int GetClipBox(HDC dc, RECT* rect);

// ---- Bitmaps --------------------------------------------------------------------------------------------

// 40-byte header, BI_RGB; 1, 4, 8 (with palette), 24 or 32 bits; at most 32767 pixels a side.
HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD offset);
// Always 32 bits (the display's format), zeroed.
HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height);
// Copies rows of bitmap into 32-bit pixels (a negative height asks for top-down rows); with null bits
// only the header is filled. Answers the rows copied, 0 on failure.
int GetDIBits(HDC dc, HBITMAP bitmap, UINT start, UINT lines, LPVOID bits, BITMAPINFO* info, UINT usage);

// ---- Drawing -----------------------------------------------------------------------------------------------

HBRUSH CreateSolidBrush(COLORREF color);
HBRUSH GetSysColorBrush(int index);
DWORD GetSysColor(int index);
// brush may be a system colour index + 1.
int FillRect(HDC dc, const RECT* rect, HBRUSH brush);
// On a screen context (GetDC(null)), a pixel of the screen as composed.
COLORREF GetPixel(HDC dc, int x, int y);
// Answers the colour set, CLR_INVALID outside the surface or the clip.
COLORREF SetPixel(HDC dc, int x, int y, COLORREF color);
BOOL AlphaBlend(HDC dest, int destX, int destY, int destWidth, int destHeight, HDC source, int sourceX, int sourceY,
                int sourceWidth, int sourceHeight, BLENDFUNCTION blend);

// ---- Regions ---------------------------------------------------------------------------------------------------

HRGN CreateRectRgn(int left, int top, int right, int bottom);
HRGN CreateRectRgnIndirect(const RECT* rect);
// A rectangle with corners rounded by an ellipse of width x height; right and bottom edges excluded.
HRGN CreateRoundRectRgn(int left, int top, int right, int bottom, int width, int height);
int CombineRgn(HRGN dest, HRGN a, HRGN b, int mode);
int OffsetRgn(HRGN region, int dx, int dy);
int GetRgnBox(HRGN region, RECT* rect);
BOOL PtInRegion(HRGN region, int x, int y);
BOOL EqualRgn(HRGN a, HRGN b);
BOOL SetRectRgn(HRGN region, int left, int top, int right, int bottom);
// The window takes the region (window coordinates) and deletes it when replaced or destroyed; null
// removes the shape. Only what lies inside is shown and painted.
int SetWindowRgn(HWND window, HRGN region, BOOL redraw);
// Copies the window's region into region; ERROR when the window has none.
int GetWindowRgn(HWND window, HRGN region);

// ---- Fonts and text ----------------------------------------------------------------------------------------------

// Faces map to DejaVu Sans, Serif or Sans Mono (font.h); null when fontconfig finds no such file.
HFONT CreateFontIndirectW(const LOGFONTW* logFont);
BOOL GetTextMetricsW(HDC dc, TEXTMETRICW* metrics);
BOOL GetTextExtentPoint32W(HDC dc, LPCWSTR text, int length, SIZE* size);
// Lays out and draws text in rect (text_layout.h has the rules); with DT_CALCRECT only measures,
// widening or lowering rect to what would be drawn. Answers the text's height (from rect's top to
// the text's bottom with DT_VCENTER or DT_BOTTOM), 0 on failure.
int DrawTextW(HDC dc, LPCWSTR text, int length, RECT* rect, UINT format);

// ---- Icons ---------------------------------------------------------------------------------------------------------

// An icon resource (type 14, docs/formats/icon-resources.md) at the asked size (0: the system's icon
// size with LR_DEFAULTSIZE or the first image's otherwise): the image of that width, else the next
// larger one scaled down, else the largest scaled up. Null with the resource lookup's error (1813,
// 1814) when there is no such icon.
HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int width, int height, UINT flags);
HICON LoadIconW(HINSTANCE instance, LPCWSTR name);
// A 32-bit colour bitmap (straight alpha) and a 1-bit mask, white where alpha is 0; the caller
// deletes both.
BOOL GetIconInfo(HICON icon, ICONINFO* info);
// An icon from a colour bitmap and a mask bitmap (any format GetDIBits reads; both of one size):
// alpha 0 where the mask is white, else the colour bitmap's alpha, or 255 when every colour pixel has
// alpha 0 (a bitmap drawn without alpha). The bitmaps stay the caller's. Null with
// ERROR_INVALID_PARAMETER for a missing or mismatched bitmap.
HICON CreateIconIndirect(const ICONINFO* info);
BOOL DestroyIcon(HICON icon);

namespace vesku::platform::gui {

// Objects alive that are not stock objects (a leak check for tests).
size_t GdiLiveObjectCount();

// The resolution GetDeviceCaps answers for LOGPIXELSX/Y (96 by default).
void SetLogPixels(int dpi);

}  // namespace vesku::platform::gui
