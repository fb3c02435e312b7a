// Text layout, GetTextExtentPoint32W and DrawTextW.
#include <algorithm>

#include "platform/base/last_error.h"
#include "platform/gui/gdi/gdi_internal.h"
#include "platform/gui/gdi/text_layout.h"

namespace vesku::platform::gui::detail {

namespace {

// Turns a string into lines and paints them, or just measures them. LayoutText strips the &
// prefixes, splits paragraphs, wraps words, shortens lines with an ellipsis and measures the
// result; DrawTextW uses that layout both for DT_CALCRECT and for drawing through DrawLine and
// BlendGlyph. A line carries its text and a parallel list of underline flags, one per UTF-16 unit,
// and code that cuts or extends one must do the same to the other. Painting is limited to the clip
// region by ForEachClipped.
constexpr std::u16string_view kEllipsis = u"...";

// A cut in front of such a unit would split a UTF-16 surrogate pair.
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c < 0xE000; }

// The widest prefix length (a character boundary) whose width plus `extra` fits in width.
size_t FittingPrefix(FontFace& face, std::u16string_view text, int width, int extra) {
    // Starting from extra reserves its room. With width 50, extra 9 and advances of 20, the sums
    // are 29, 49 and 69, so two characters fit. The result is 0 when extra alone is too wide.
    int used = extra;
    size_t i = 0;
    size_t fits = 0;
    while (i < text.size()) {
        size_t next = i;
        used += face.Advance(NextChar(text, next));
        if (used > width) break;
        i = next;
        fits = i;
    }
    return fits;
}

// Cuts line to end in "..." within width (end or word ellipsis).
void EndEllipsis(FontFace& face, TextLine& line, int width, bool wordCut) {
    // The dots are appended even when they do not fit by themselves; the line is then just the
    // ellipsis.
    const int ellipsis = MeasureText(face, kEllipsis);
    size_t keep = FittingPrefix(face, line.text, width, ellipsis);
    if (wordCut) {
        // Back to the end of the last whole word that fits, when there is one.
        size_t end = keep;
        // Needed only when the cut falls inside a word. For "hello world" with keep = 8 the first
        // loop goes back to 6 and the second to 5, giving "hello...". With keep = 3 it reaches 0,
        // so the cut inside the word stays: "hel...".
        if (end < line.text.size() && line.text[end] != u' ') {
            while (end > 0 && line.text[end - 1] != u' ') --end;
            while (end > 0 && line.text[end - 1] == u' ') --end;
            if (end > 0) keep = end;
        }
    }
    if (keep > 0 && keep < line.text.size() && IsLowSurrogate(line.text[keep])) --keep;
    line.text.resize(keep);
    line.underlined.resize(keep);
    line.text.append(kEllipsis);
    line.underlined.resize(line.text.size(), false);
}

// Keeps the part from the last separator on and fills what fits of the head before "...".
void PathEllipsis(FontFace& face, TextLine& line, int width) {
    // The tail includes the separator and is never shortened, so the line can stay wider than
    // width if the file name is long. The path a/bcd/e.txt may become a/b.../e.txt.
    const size_t separator = line.text.find_last_of(u"/\\");
    if (separator == std::u16string::npos) return EndEllipsis(face, line, width, false);
    const std::u16string tail = line.text.substr(separator);
    const std::vector<bool> tailUnderline(line.underlined.begin() + static_cast<ptrdiff_t>(separator),
                                          line.underlined.end());
    const int fixed = MeasureText(face, kEllipsis) + MeasureText(face, tail);
    size_t keep = FittingPrefix(face, std::u16string_view(line.text).substr(0, separator), width, fixed);
    if (keep > 0 && IsLowSurrogate(line.text[keep])) --keep;
    line.text.resize(keep);
    line.underlined.resize(keep);
    line.text.append(kEllipsis);
    line.underlined.resize(line.text.size(), false);
    line.text += tail;
    line.underlined.insert(line.underlined.end(), tailUnderline.begin(), tailUnderline.end());
}

// Splits a paragraph into lines at spaces.
void BreakWords(FontFace& face, const TextLine& paragraph, int width, std::vector<TextLine>& out) {
    const std::u16string& text = paragraph.text;
    size_t start = 0;
    while (true) {
        // A word is measured together with the spaces before it. At 10 per character and width 50,
        // "aa bb cc" adds 20, then 30, which just fits; the next 30 would make 80, so the line is
        // "aa bb" and the next starts at "cc".
        size_t end = start;     // end of the line's text so far (after a word)
        size_t cursor = start;  // scan position
        int lineWidth = 0;
        while (cursor < text.size()) {
            size_t wordStart = cursor;
            while (wordStart < text.size() && text[wordStart] == u' ') ++wordStart;
            if (wordStart == text.size()) break;  // trailing spaces only
            size_t wordEnd = wordStart;
            while (wordEnd < text.size() && text[wordEnd] != u' ') ++wordEnd;
            const int added = MeasureText(face, std::u16string_view(text).substr(end, wordEnd - end));
            // The first word of a line is accepted even if it is too wide; otherwise end would not
            // move and the outer loop would not finish.
            if (end > start && lineWidth + added > width) break;
            lineWidth += added;
            end = wordEnd;
            cursor = wordEnd;
        }
        // An empty paragraph, or one of spaces alone, still yields an empty line, so blank lines
        // keep their height.
        TextLine line;
        line.text = text.substr(start, end - start);
        line.underlined.assign(paragraph.underlined.begin() + static_cast<ptrdiff_t>(start),
                               paragraph.underlined.begin() + static_cast<ptrdiff_t>(end));
        out.push_back(std::move(line));
        size_t next = end;
        while (next < text.size() && text[next] == u' ') ++next;
        if (next >= text.size()) return;
        start = next;
    }
}

}  // namespace

// Widths are plain sums of advances, so pieces measured apart add up to the width of the whole.
int MeasureText(FontFace& face, std::u16string_view text) {
    int width = 0;
    for (size_t i = 0; i < text.size();) width += face.Advance(NextChar(text, i));
    return width;
}

TextLayout LayoutText(FontFace& face, std::u16string_view text, int width, int height, UINT format) {
    TextLayout layout;
    layout.lineHeight = face.Metrics().height;
    const bool single = format & DT_SINGLELINE;

    // Prefixes first, then paragraphs.
    std::vector<TextLine> paragraphs(1);
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        bool underline = false;
        // "&F" keeps F and underlines it, "&&" gives one plain ampersand, and an ampersand at the
        // very end is dropped. DT_HIDEPREFIX still removes the ampersand but sets no underline.
        if (!(format & DT_NOPREFIX) && c == u'&') {
            if (++i >= text.size()) break;
            c = text[i];
            underline = c != u'&' && !(format & DT_HIDEPREFIX);
        }
        if (!single && (c == u'\r' || c == u'\n')) {
            if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
            paragraphs.emplace_back();
            continue;
        }
        paragraphs.back().text.push_back(c);
        paragraphs.back().underlined.push_back(underline);
        // The low half of a pair shares its character's underline.
        if (underline && i + 1 < text.size() && IsLowSurrogate(text[i + 1]) && c >= 0xD800 && c < 0xDC00) {
            paragraphs.back().text.push_back(text[++i]);
            paragraphs.back().underlined.push_back(true);
        }
    }

    for (TextLine& paragraph : paragraphs) {
        if (format & DT_WORDBREAK && !single)
            BreakWords(face, paragraph, width, layout.lines);
        else
            layout.lines.push_back(std::move(paragraph));
    }

    const bool measuring = format & DT_CALCRECT;
    bool cutBelow = false;
    if (!measuring && (format & DT_EDITCONTROL) && (format & DT_WORDBREAK) && layout.lineHeight > 0) {
        // Keeps the lines that fit in full, but at least one: height 50 with line height 16 leaves
        // 3.
        const size_t whole = std::max<size_t>(1, static_cast<size_t>(std::max(0, height) / layout.lineHeight));
        if (layout.lines.size() > whole) {
            layout.lines.resize(whole);
            cutBelow = true;
        }
    }

    for (size_t n = 0; n < layout.lines.size(); ++n) {
        TextLine& line = layout.lines[n];
        line.width = MeasureText(face, line.text);
        // When lines below were dropped, the last one kept gets an ellipsis even if it fits the
        // width, to show that text is missing.
        const bool lastCut = cutBelow && n + 1 == layout.lines.size() && (format & DT_END_ELLIPSIS);
        if (line.width > width || lastCut) {
            // The path form wins over the others, and DT_END_ELLIPSIS over DT_WORD_ELLIPSIS. With
            // none of these flags a wide line keeps its text.
            if (format & DT_PATH_ELLIPSIS && !lastCut)
                PathEllipsis(face, line, width);
            else if (format & (DT_END_ELLIPSIS | DT_WORD_ELLIPSIS))
                EndEllipsis(face, line, width, !(format & DT_END_ELLIPSIS));
            line.width = MeasureText(face, line.text);
        }
        layout.width = std::max(layout.width, line.width);
    }
    return layout;
}

namespace {

// Calls f(RECT) for the parts of box inside clip, without building a region.
template <typename F>
void ForEachClipped(const Region& clip, const RECT& box, F&& f) {
    // Bands and spans are sorted, so those before the box are skipped and the first one beyond it
    // ends the loop.
    for (const Region::Band& band : clip.Bands()) {
        if (band.bottom <= box.top) continue;
        if (band.top >= box.bottom) break;
        for (const Region::Span& span : band.spans) {
            if (span.right <= box.left) continue;
            if (span.left >= box.right) break;
            f(RECT{std::max<LONG>(span.left, box.left), std::max<LONG>(band.top, box.top),
                   std::min<LONG>(span.right, box.right), std::min<LONG>(band.bottom, box.bottom)});
        }
    }
}

// Holds borrowed pointers; the surface and the clip must outlive the drawing calls.
struct TextPaint {
    PixelSurface* surface;
    const Region* clip;
    uint32_t text;  // 0x00RRGGBB
    bool opaque;
    uint32_t background;
};

// Blends coverage: text x c + what is there x (1 - c), per colour byte; alpha becomes 0.
void BlendGlyph(const TextPaint& paint, const GlyphImage& glyph, int x0, int y0) {
    const RECT box{x0, y0, x0 + glyph.width, y0 + glyph.rows};
    const uint32_t tr = (paint.text >> 16) & 0xFF, tg = (paint.text >> 8) & 0xFF, tb = paint.text & 0xFF;
    ForEachClipped(*paint.clip, box, [&](const RECT& r) {
        for (int y = r.top; y < r.bottom; ++y) {
            const uint8_t* cov = glyph.coverage.data() + static_cast<size_t>(y - y0) * glyph.width - x0;
            for (int x = r.left; x < r.right; ++x) {
                const uint32_t c = cov[x];
                // Pixels without coverage are left untouched, including their top byte.
                if (c == 0) continue;
                const uint32_t d = paint.surface->Read(x, y);
                const uint32_t k = 255 - c;
                const uint32_t r8 = Mul255(tr, c) + Mul255((d >> 16) & 0xFF, k);
                const uint32_t g8 = Mul255(tg, c) + Mul255((d >> 8) & 0xFF, k);
                const uint32_t b8 = Mul255(tb, c) + Mul255(d & 0xFF, k);
                paint.surface->Write(x, y, (std::min(r8, 255u) << 16) | (std::min(g8, 255u) << 8) | std::min(b8, 255u));
            }
        }
    });
}

// Draws one line with its top-left corner at (x, top), in surface coordinates.
void DrawLine(const TextPaint& paint, FontFace& face, const TextLine& line, int x, int top) {
    const FontMetrics& m = face.Metrics();
    const int baseline = top + m.ascent;
    // The background goes down first, because the glyphs blend with what is already there.
    if (paint.opaque)
        ForEachClipped(*paint.clip, RECT{x, top, x + line.width, top + m.height},
                       [&](const RECT& r) { FillSurface(*paint.surface, Region::FromRect(r), r, paint.background); });
    int pen = x;
    const std::u16string_view text = line.text;
    for (size_t i = 0; i < text.size();) {
        const size_t at = i;
        const char32_t ch = NextChar(text, i);
        auto glyph = face.Glyph(ch);
        if (!glyph->coverage.empty()) BlendGlyph(paint, *glyph, pen + glyph->left, baseline - glyph->top);
        // Reads the flag at the character's first unit, since i has already moved past it.
        if (line.underlined[at]) {
            const RECT bar{pen, baseline + m.underlineOffset, pen + glyph->advance,
                           baseline + m.underlineOffset + m.underlineThickness};
            ForEachClipped(*paint.clip, bar,
                           [&](const RECT& r) { FillSurface(*paint.surface, Region::FromRect(r), r, paint.text); });
        }
        pen += glyph->advance;
    }
    // Runs after the glyph loop because pen then marks the line's right end.
    auto rule = [&](int y, int thickness) {
        ForEachClipped(*paint.clip, RECT{x, y, pen, y + thickness},
                       [&](const RECT& r) { FillSurface(*paint.surface, Region::FromRect(r), r, paint.text); });
    };
    if (face.Underline()) rule(baseline + m.underlineOffset, m.underlineThickness);
    if (face.StrikeOut()) rule(baseline - m.strikeOffset, m.strikeThickness);
}

// A negative length means that the text ends at its terminating null. The view does not own the
// characters.
std::u16string_view TextOf(LPCWSTR text, int length) {
    if (!text) return {};
    if (length >= 0) return std::u16string_view(text, static_cast<size_t>(length));
    return std::u16string_view(text);
}

}  // namespace

}  // namespace vesku::platform::gui::detail

using namespace vesku::platform::gui::detail;

BOOL GetTextExtentPoint32W(HDC dcHandle, LPCWSTR text, int length, SIZE* size) {
    auto dc = FindDc(dcHandle);
    // Null text is accepted with length 0 and measures 0 wide and one line high.
    if (!dc || !size || length < 0 || (!text && length > 0)) {
        if (dc) SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto font = FontOfDc(*dc);
    if (!font) return FALSE;
    size->cx = MeasureText(*font->face, TextOf(text, length));
    size->cy = font->face->Metrics().height;
    return TRUE;
}

int DrawTextW(HDC dcHandle, LPCWSTR text, int length, RECT* rect, UINT format) {
    auto dc = FindDc(dcHandle);
    if (!dc || !rect) return 0;
    auto font = FontOfDc(*dc);
    if (!font) return 0;
    FontFace& face = *font->face;
    const int width = rect->right - rect->left;
    const int height = rect->bottom - rect->top;
    const TextLayout layout = LayoutText(face, TextOf(text, length), width, height, format);
    const int textHeight = static_cast<int>(layout.lines.size()) * layout.lineHeight;
    // Measuring changes just the right and bottom edges and returns before anything is painted.
    if (format & DT_CALCRECT) {
        rect->right = rect->left + layout.width;
        rect->bottom = rect->top + textHeight;
        return textHeight;
    }
    int top = rect->top;
    // Vertical alignment applies to single-line text alone. With height 40 and text height 16,
    // DT_VCENTER moves the top down by 12.
    if (format & DT_SINGLELINE) {
        if (format & DT_VCENTER)
            top = rect->top + (height - textHeight) / 2;
        else if (format & DT_BOTTOM)
            top = rect->bottom - textHeight;
    }
    DrawTarget target = TargetOf(*dc);
    if (target.surface) {
        // Works on a copy, so narrowing it to the rectangle leaves the target's own clip
        // unchanged. The rectangle is shifted by dx and dy first, as the clip is in surface
        // coordinates.
        Region clip = *target.clip;
        if (!(format & DT_NOCLIP)) {
            RECT bounds = *rect;
            OffsetRect(&bounds, target.dx, target.dy);
            clip = clip.Intersect(bounds);
        }
        const TextPaint paint{target.surface, &clip, ArgbOf(dc->state.textColor), dc->state.bkMode == OPAQUE,
                              ArgbOf(dc->state.bkColor)};
        for (size_t n = 0; n < layout.lines.size(); ++n) {
            const TextLine& line = layout.lines[n];
            int x = rect->left;
            if (format & DT_CENTER)
                x = rect->left + (width - line.width) / 2;
            else if (format & DT_RIGHT)
                x = rect->right - line.width;
            DrawLine(paint, face, line, x + target.dx, top + static_cast<int>(n) * layout.lineHeight + target.dy);
        }
    }
    // For centred or bottom-aligned single lines the result is the distance from the rectangle's
    // top to the text's bottom, 12 + 16 = 28 in the case above.
    return (format & (DT_VCENTER | DT_BOTTOM)) && (format & DT_SINGLELINE) ? top - rect->top + textHeight : textHeight;
}
