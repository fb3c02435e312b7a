// Regions as bands of spans, the region objects and the window regions.
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "platform/base/last_error.h"
#include "platform/gui/gdi/gdi_internal.h"

namespace vesku::platform::gui::detail {

namespace {

// Stores a region as bands sorted from top to bottom, with sorted, half-open spans inside a band,
// and builds the GDI region calls on that. Combine cuts both inputs into slabs between their band
// edges, merges the spans of a slab with CombineSpans, which asks Inside at the crossed edges, and
// passes the result to AppendBand. Handles lead to shared region objects, while window shapes sit
// in a separate map behind a mutex, as plain copies with no tie to a handle.
bool Inside(bool a, bool b, int mode) {
    switch (mode) {
        case RGN_AND:
            return a && b;
        case RGN_OR:
            return a || b;
        case RGN_XOR:
            return a != b;
        default:  // RGN_DIFF
            return a && !b;
    }
}

// The spans of one row by combining two span lists: a sweep over every edge of both.
std::vector<Region::Span> CombineSpans(const std::vector<Region::Span>& a, const std::vector<Region::Span>& b,
                                       int mode) {
    // For a = [0, 10), b = [3, 5) and RGN_DIFF, the edges 0, 3, 5 and 10 open a span, close it,
    // open the next and close that, giving [0, 3) and [5, 10).
    std::vector<Region::Span> out;
    size_t i = 0, j = 0;
    bool inA = false, inB = false;
    int start = 0;
    bool in = false;
    while (i < a.size() * 2 || j < b.size() * 2) {
        const int edgeA = i < a.size() * 2 ? (i % 2 ? a[i / 2].right : a[i / 2].left) : std::numeric_limits<int>::max();
        const int edgeB = j < b.size() * 2 ? (j % 2 ? b[j / 2].right : b[j / 2].left) : std::numeric_limits<int>::max();
        const int x = std::min(edgeA, edgeB);
        // Edges of both lists at the same x are taken in one step, before the result is judged. OR
        // of [0, 10) and [10, 20) therefore stays inside at 10 and gives one span.
        if (edgeA == x) {
            inA = !inA;
            ++i;
        }
        if (edgeB == x) {
            inB = !inB;
            ++j;
        }
        const bool now = Inside(inA, inB, mode);
        if (now && !in) {
            start = x;
        } else if (!now && in) {
            // Touching spans within one input close and reopen at the same x, so the pieces are
            // joined here.
            if (!out.empty() && out.back().right == start)
                out.back().right = x;
            else
                out.push_back({start, x});
        }
        in = now;
    }
    return out;
}

}  // namespace

Region Region::FromRect(const RECT& rect) {
    Region region;
    if (rect.left < rect.right && rect.top < rect.bottom)
        region.m_bands.push_back({rect.top, rect.bottom, {{rect.left, rect.right}}});
    return region;
}

// Callers must add bands from top to bottom, since a new one is compared with the last one alone.
// Empty input is dropped, so a stored band has at least one span, which Box needs for front() and
// back().
void Region::AppendBand(int top, int bottom, std::vector<Span> spans) {
    if (spans.empty() || top >= bottom) return;
    // A band that touches the last one and has the same spans extends it: [0, 5) followed by [5,
    // 9) becomes [0, 9).
    if (!m_bands.empty() && m_bands.back().bottom == top && m_bands.back().spans == spans) {
        m_bands.back().bottom = bottom;
        return;
    }
    m_bands.push_back({top, bottom, std::move(spans)});
}

void Region::AppendRow(int y, std::vector<Span> spans) { AppendBand(y, y + 1, std::move(spans)); }

RECT Region::Box() const {
    if (m_bands.empty()) return RECT{0, 0, 0, 0};
    RECT box{std::numeric_limits<int>::max(), m_bands.front().top, std::numeric_limits<int>::min(),
             m_bands.back().bottom};
    for (const Band& band : m_bands) {
        box.left = std::min<LONG>(box.left, band.spans.front().left);
        box.right = std::max<LONG>(box.right, band.spans.back().right);
    }
    return box;
}

bool Region::Contains(int x, int y) const {
    // Finds the first band whose bottom is greater than y. Bottoms are exclusive, so y = 10 skips
    // a band [0, 10). In a gap the band found starts below y, hence the check of top. Spans are
    // searched the same way.
    auto band =
        std::upper_bound(m_bands.begin(), m_bands.end(), y, [](int value, const Band& b) { return value < b.bottom; });
    if (band == m_bands.end() || y < band->top) return false;
    auto span = std::upper_bound(band->spans.begin(), band->spans.end(), x,
                                 [](int value, const Span& s) { return value < s.right; });
    return span != band->spans.end() && x >= span->left;
}

int Region::Kind() const {
    if (m_bands.empty()) return NULLREGION;
    return m_bands.size() == 1 && m_bands.front().spans.size() == 1 ? SIMPLEREGION : COMPLEXREGION;
}

void Region::Offset(int dx, int dy) {
    for (Band& band : m_bands) {
        band.top += dy;
        band.bottom += dy;
        for (Span& span : band.spans) {
            span.left += dx;
            span.right += dx;
        }
    }
}

// Compares the stored form, not the covered area, so it depends on AppendBand and CombineSpans
// merging touching pieces.
bool Region::operator==(const Region& other) const {
    if (m_bands.size() != other.m_bands.size()) return false;
    for (size_t i = 0; i < m_bands.size(); ++i) {
        const Band& a = m_bands[i];
        const Band& b = other.m_bands[i];
        if (a.top != b.top || a.bottom != b.bottom || a.spans != b.spans) return false;
    }
    return true;
}

Region Region::Combine(const Region& a, const Region& b, int mode) {
    // Fast paths for the common clip operations.
    if (mode == RGN_AND && (a.Empty() || b.Empty())) return Region();
    if ((mode == RGN_DIFF && b.Empty()) || ((mode == RGN_OR || mode == RGN_XOR) && b.Empty())) return a;
    if ((mode == RGN_OR || mode == RGN_XOR) && a.Empty()) return b;
    if (mode == RGN_DIFF && a.Empty()) return Region();

    // Between two neighbouring edges neither input changes from row to row, so one span merge
    // serves the whole slab. Rows 0 to 10 and 5 to 15 give the edges 0, 5, 10, 15 and thus three
    // slabs.
    std::vector<int> edges;
    edges.reserve((a.m_bands.size() + b.m_bands.size()) * 2);
    for (const Region* r : {&a, &b})
        for (const Band& band : r->m_bands) {
            edges.push_back(band.top);
            edges.push_back(band.bottom);
        }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());

    Region out;
    const std::vector<Span> none;
    size_t ia = 0, ib = 0;
    for (size_t k = 0; k + 1 < edges.size(); ++k) {
        const int y0 = edges[k];
        const int y1 = edges[k + 1];
        while (ia < a.m_bands.size() && a.m_bands[ia].bottom <= y0) ++ia;
        while (ib < b.m_bands.size() && b.m_bands[ib].bottom <= y0) ++ib;
        // Bands ending at or above y0 were skipped already. One that starts at or above y0 covers
        // the whole slab, because its bottom is itself an edge; otherwise the slab lies in a gap.
        const auto& spansA = ia < a.m_bands.size() && a.m_bands[ia].top <= y0 ? a.m_bands[ia].spans : none;
        const auto& spansB = ib < b.m_bands.size() && b.m_bands[ib].top <= y0 ? b.m_bands[ib].spans : none;
        out.AppendBand(y0, y1, CombineSpans(spansA, spansB, mode));
    }
    return out;
}

namespace {

struct WindowRegions {
    std::mutex mutex;
    std::unordered_map<HWND, Region> regions;
};

WindowRegions& Regions() {
    static auto* regions = new WindowRegions;  // windows may ask at exit
    return *regions;
}

// A round rectangle's spans, row by row: each row's half-width inset from the corner ellipse,
// sampled at the row's centre.
Region RoundRect(int left, int top, int right, int bottom, int width, int height) {
    Region region;
    const double rx = std::min(std::abs(width), right - left) / 2.0;
    const double ry = std::min(std::abs(height), bottom - top) / 2.0;
    for (int y = top; y < bottom; ++y) {
        int inset = 0;
        if (rx > 0 && ry > 0) {
            const double centre = y + 0.5;
            double dy = 0;
            if (centre < top + ry)
                dy = top + ry - centre;
            else if (centre > bottom - ry)
                dy = centre - (bottom - ry);
            // With top = 0, bottom = 10 and rx = ry = 4, row 0 has its centre at 0.5, so dy = 3.5,
            // t = 0.875 and the inset is 4 - 4 * 0.484 = 2.06, rounded to 2. Row 4 lies between
            // the corners and keeps inset 0.
            if (dy > 0) {
                const double t = std::min(1.0, dy / ry);
                inset = static_cast<int>(std::lround(rx - rx * std::sqrt(1.0 - t * t)));
            }
        }
        if (left + inset < right - inset) region.AppendRow(y, {{left + inset, right - inset}});
    }
    return region;
}

HRGN NewRegion(Region region) {
    auto object = std::make_shared<RegionObject>();
    object->kind = ObjectKind::kRegion;
    object->region = std::move(region);
    return reinterpret_cast<HRGN>(AddObject(std::move(object)));
}

// The shared pointer keeps the object alive for the caller even if the handle is deleted in the
// meantime.
std::shared_ptr<RegionObject> FindRegion(HRGN region) { return Find<RegionObject>(region, ObjectKind::kRegion); }

}  // namespace

// Returns a copy made under the lock, so it stays usable while another thread replaces the shape.
// nullopt means that no shape is set, which differs from an empty region.
std::optional<Region> WindowRegionOf(HWND window) {
    WindowRegions& regions = Regions();
    std::lock_guard lock(regions.mutex);
    auto it = regions.regions.find(window);
    if (it == regions.regions.end()) return std::nullopt;
    return it->second;
}

void ForgetWindowRegion(HWND window) {
    WindowRegions& regions = Regions();
    std::lock_guard lock(regions.mutex);
    regions.regions.erase(window);
}

}  // namespace vesku::platform::gui::detail

using namespace vesku::platform::gui::detail;

HRGN CreateRectRgn(int left, int top, int right, int bottom) {
    return NewRegion(Region::FromRect(
        RECT{std::min(left, right), std::min(top, bottom), std::max(left, right), std::max(top, bottom)}));
}

HRGN CreateRectRgnIndirect(const RECT* rect) {
    if (!rect) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return CreateRectRgn(rect->left, rect->top, rect->right, rect->bottom);
}

HRGN CreateRoundRectRgn(int left, int top, int right, int bottom, int width, int height) {
    return NewRegion(RoundRect(std::min(left, right), std::min(top, bottom), std::max(left, right),
                               std::max(top, bottom), width, height));
}

int CombineRgn(HRGN dest, HRGN a, HRGN b, int mode) {
    auto out = FindRegion(dest);
    auto first = FindRegion(a);
    if (!out || !first) return ERROR;
    // A copy does not look at b, so that handle may be null here.
    if (mode == RGN_COPY) {
        out->region = first->region;
        return out->region.Kind();
    }
    auto second = FindRegion(b);
    if (!second) return ERROR;
    if (mode < RGN_AND || mode > RGN_DIFF) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return ERROR;
    }
    // Combine builds a new region before the assignment, so dest may be the same handle as a or b.
    out->region = Region::Combine(first->region, second->region, mode);
    return out->region.Kind();
}

int OffsetRgn(HRGN region, int dx, int dy) {
    auto object = FindRegion(region);
    if (!object) return ERROR;
    object->region.Offset(dx, dy);
    return object->region.Kind();
}

int GetRgnBox(HRGN region, RECT* rect) {
    auto object = FindRegion(region);
    if (!object || !rect) return ERROR;
    *rect = object->region.Box();
    return object->region.Kind();
}

BOOL PtInRegion(HRGN region, int x, int y) {
    auto object = FindRegion(region);
    return object && object->region.Contains(x, y);
}

BOOL EqualRgn(HRGN a, HRGN b) {
    auto first = FindRegion(a);
    auto second = FindRegion(b);
    if (!first || !second) return ERROR;
    return first->region == second->region;
}

BOOL SetRectRgn(HRGN region, int left, int top, int right, int bottom) {
    auto object = FindRegion(region);
    if (!object) return FALSE;
    object->region = Region::FromRect(
        RECT{std::min(left, right), std::min(top, bottom), std::max(left, right), std::max(top, bottom)});
    return TRUE;
}

int SetWindowRgn(HWND window, HRGN region, BOOL redraw) {
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    std::optional<Region> shape;
    if (region) {
        auto object = FindRegion(region);
        if (!object) return 0;
        // The shape is copied out before the handle is deleted; the caller must not use the handle
        // after this.
        shape = object->region;
        DeleteObject(region);  // the window owns it from now on
    }
    {
        WindowRegions& regions = Regions();
        // The lock ends with this block, before SetWindowPos: std::mutex is not recursive, so a
        // call from there into WindowRegionOf on this thread would block.
        std::lock_guard lock(regions.mutex);
        if (shape)
            regions.regions[window] = std::move(*shape);
        else
            regions.regions.erase(window);
    }
    if (redraw)
        SetWindowPos(window, nullptr, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    return 1;
}

int GetWindowRgn(HWND window, HRGN region) {
    auto object = FindRegion(region);
    if (!object) return ERROR;
    auto shape = WindowRegionOf(window);
    if (!shape) return ERROR;
    // shape is already a private copy, so moving from it leaves the window's stored region intact.
    object->region = std::move(*shape);
    return object->region.Kind();
}
