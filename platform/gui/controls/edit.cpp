// The "Edit" procedure: single-line and multi-line editing, selection, the keyboard and mouse
// gestures of the system edit, undo, the clipboard, painting, and password edits whose text lives in
// a private, locked heap (see controls.h for the model).
//
// Lines: a multi-line edit breaks at CR LF (and a lone CR or LF); without ES_AUTOHSCROLL and
// WS_HSCROLL it also wraps at the formatting rectangle's width, where the word-break procedure's
// WB_LEFT says the overflowing word begins; a word with no break before it is cut at the width.
// Positions are UTF-16 offsets that never fall inside a surrogate pair.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/gui/controls/control_shared.h"
#include "platform/gui/controls/plain_look.h"
#include "platform/gui/gdi/font.h"
#include "platform/gui/gdi/gdi.h"
#include "platform/gui/window/clipboard.h"
#include "platform/memory/heap.h"
#include "platform/text/text.h"

namespace vesku::platform::gui {
namespace {
// The installed probe, guarded by g_probeLock. Its callbacks are optional: each call site tests
// the pointer for null first.
PasswordHeapProbe g_probe;
std::mutex g_probeLock;
// Hands out a copy, so the lock is released before a caller runs a callback. A callback may
// therefore call SetPasswordHeapProbe without blocking on itself.
PasswordHeapProbe Probe() {
    std::lock_guard lock(g_probeLock);
    return g_probe;
}
}  // namespace

// Returns the probe that was installed before, which lets a caller put it back when done.
PasswordHeapProbe SetPasswordHeapProbe(PasswordHeapProbe probe) {
    std::lock_guard lock(g_probeLock);
    return std::exchange(g_probe, probe);
}

}  // namespace vesku::platform::gui

namespace vesku::platform::gui::detail {
namespace {

constexpr char16_t kPasswordChar = u'\u25CF';
// Counted in UTF-16 units, not characters; a surrogate pair uses up two of it.
constexpr size_t kDefaultLimit = 32767;

// Text blocks: the process heap for plain edits; for password edits the edit's own heap, each block
// locked in memory and wiped before it is freed. A change never grows a block in place: it builds a
// new one and frees (wipes) the old.
struct EditAllocator {
    using value_type = char16_t;
    // Rebinding ignores U because the allocator deals in char16_t blocks alone.
    template <class U>
    struct rebind {
        using other = EditAllocator;
    };
    // Every assignment and swap carries the heap along, so a password's text never lands elsewhere.
    using propagate_on_container_copy_assignment = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    // Null selects the process heap. The handle is borrowed: the EditRecord creates and destroys
    // the heap, so every block must be returned before Destroy ends it.
    HANDLE heap = nullptr;

    EditAllocator() = default;
    explicit EditAllocator(HANDLE h) : heap(h) {}
    char16_t* allocate(size_t count) {
        if (heap == nullptr) return static_cast<char16_t*>(::operator new(count * sizeof(char16_t)));
        void* block = HeapAlloc(heap, 0, count * sizeof(char16_t));
        // HeapAlloc reports failure with null, but std::vector expects an exception from its
        // allocator.
        if (block == nullptr) throw std::bad_alloc();
        VirtualLock(block, count * sizeof(char16_t));  // best effort: a low lock limit leaves it pageable
        return static_cast<char16_t*>(block);
    }
    // The vector passes its capacity as count, so the wipe covers the whole block, including units
    // past the current size that may still hold earlier text.
    void deallocate(char16_t* block, size_t count) {
        if (heap == nullptr) {
            ::operator delete(block);
            return;
        }
        // Writing through volatile keeps the stores in place; without it the optimizer could drop
        // them as dead writes to memory about to be freed.
        volatile char16_t* wipe = block;
        for (size_t i = 0; i < count; ++i) wipe[i] = 0;
        // Called after the wipe and before HeapFree, so the probe can still read the block and
        // finds it zeroed.
        if (auto probe = Probe(); probe.blockFreed != nullptr) probe.blockFreed(block, count * sizeof(char16_t));
        HeapFree(heap, 0, block);
    }
    // Blocks are interchangeable only within one heap: memory from one edit's heap must not be
    // freed through another's.
    bool operator==(const EditAllocator& other) const { return heap == other.heap; }
};

using EditText = std::vector<char16_t, EditAllocator>;

// A displayed line as the half-open range [start, end) of offsets into the text. At a wrap, end
// equals the next line's start; at a hard break the break's units lie between the two.
struct Line {
    size_t start = 0;
    size_t end = 0;  // without the line break
};

// State of one edit. Offsets index text and are kept on pair boundaries. After text, font, size,
// margins or password character change, lines is out of date until Layout runs, and the caret and
// hit-test functions index it directly.
struct EditRecord {
    HANDLE heap = nullptr;
    EditText text;
    EditText undoText;
    // The selection that goes with undoText; Undo swaps it with the live one together with the
    // text.
    size_t undoAnchor = 0, undoCaret = 0;
    bool canUndo = false;
    bool typing = false;  // the last change was typed characters: more typing joins its undo step
    // anchor is the fixed end of the selection and caret the moving end, so either may be the
    // larger. Code that needs a range takes their min and max; equal values mean no selection.
    size_t anchor = 0, caret = 0;
    size_t limit = kDefaultLimit;
    HFONT font = nullptr;
    int leftMargin = 2, rightMargin = 2;
    char16_t passwordChar = 0;
    EDITWORDBREAKPROCW wordBreak = nullptr;
    // Layout leaves at least one line here, and the first starts at 0, even for empty text. LineOf
    // and its callers rely on that to index without an emptiness check.
    std::vector<Line> lines;
    // Scroll state: the index in lines of the topmost line shown, and the pixels by which the text
    // is shifted left.
    int firstLine = 0;
    int xOffset = 0;
    bool focused = false;
    bool selecting = false;
    bool modified = false;
    char16_t pendingHigh = 0;  // a high surrogate typed, waiting for its pair
    // The selection's colours when its owner gave them (SetEditSelectionColors), else the system's.
    bool ownSelectionColors = false;
    COLORREF selectionBackground = 0, selectionText = 0;
};

// Allocated once and not deleted, so the table outlives static destruction and windows torn down
// late in process exit can still look up their records.
PerWindow<EditRecord>& Edits() {
    static auto* table = new PerWindow<EditRecord>;
    return *table;
}

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
bool Multi(HWND edit) { return (StyleOf(edit) & ES_MULTILINE) != 0; }
// Horizontal scrolling and wrapping exclude each other, so code that sees Wraps return true can
// keep xOffset at 0.
bool Wraps(HWND edit) { return Multi(edit) && (StyleOf(edit) & (ES_AUTOHSCROLL | WS_HSCROLL)) == 0; }

std::u16string_view View(const EditText& text) { return std::u16string_view(text.data(), text.size()); }

// The position moved off the inside of a surrogate pair (to the pair's start).
size_t Snap(const EditText& text, size_t pos) {
    // Also pulls a position past the end back to the end. For the units 'a', 0xD83D, 0xDE00,
    // position 2 lies inside the pair and becomes 1, while 3 stays.
    pos = std::min(pos, text.size());
    if (pos > 0 && pos < text.size() && IsLow(text[pos]) && IsHigh(text[pos - 1])) --pos;
    return pos;
}
// One step to the right over a whole character: with 'a', 0xD83D, 0xDE00 it goes 0, 1, 3. A
// surrogate without its partner counts as one unit, so the step still advances.
size_t NextPos(const EditText& text, size_t pos) {
    if (pos >= text.size()) return text.size();
    return (IsHigh(text[pos]) && pos + 1 < text.size() && IsLow(text[pos + 1])) ? pos + 2 : pos + 1;
}
size_t PrevPos(const EditText& text, size_t pos) {
    if (pos == 0) return 0;
    return (pos >= 2 && IsLow(text[pos - 1]) && IsHigh(text[pos - 2])) ? pos - 2 : pos - 1;
}
// A cut of text at most `count` units long that does not split a pair.
size_t CutLength(std::u16string_view text, size_t count) {
    // Returning early here also guarantees that text[count] below is a valid index. For 'a'
    // followed by a pair, a count of 2 would split the pair and becomes 1.
    if (count >= text.size()) return text.size();
    if (count > 0 && IsHigh(text[count - 1]) && IsLow(text[count])) --count;
    return count;
}

bool IsDelimiter(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// The default word-break procedure: words are runs between blanks and line breaks.
int DefaultWordBreak(LPWSTR text, int current, int length, int action) {
    switch (action) {
        // Blanks are skipped first, then the word. In "foo bar " from 8 the blank goes to 7 and
        // the word to 4; from 6, inside "bar", the answer is also 4.
        case WB_LEFT:
            while (current > 0 && IsDelimiter(text[current - 1])) --current;
            while (current > 0 && !IsDelimiter(text[current - 1])) --current;
            return current;
        // Moves past the rest of the word and the blanks after it, to the start of the next word:
        // in "foo bar" position 0 gives 4, and 4 gives 7, the end.
        case WB_RIGHT:
            while (current < length && !IsDelimiter(text[current])) ++current;
            while (current < length && IsDelimiter(text[current])) ++current;
            return current;
        case WB_ISDELIMITER:
            return current < length && IsDelimiter(text[current]);
        default:
            return 0;
    }
}

// Runs the application's procedure if one is set, else the default. Positions are clamped to the
// text because callers use them as offsets; a WB_ISDELIMITER answer is a truth value and passes
// unchanged.
int CallWordBreak(EditRecord& record, size_t current, int action) {
    EDITWORDBREAKPROCW proc = record.wordBreak != nullptr ? record.wordBreak : DefaultWordBreak;
    const int length = static_cast<int>(record.text.size());
    const int answer = proc(record.text.data(), static_cast<int>(current), length, action);
    return action == WB_ISDELIMITER ? answer : std::clamp(answer, 0, length);
}

// ---- Geometry -----------------------------------------------------------------------------------------

std::shared_ptr<FontFace> Face(const EditRecord& record) { return FaceOf(ControlFont(record.font)); }

int LineHeight(const EditRecord& record) {
    auto face = Face(record);
    // At least 1, since VisibleLines and HitTest divide by this height. Without a font face 16
    // pixels stand in, so the geometry still works.
    return face ? std::max(1, face->Metrics().height) : 16;
}

// A bordered edit (WS_BORDER, or WS_EX_CLIENTEDGE as templates turn it) draws a 1-pixel frame in its
// client area: this layer has no non-client frames.
int BorderOf(HWND edit) {
    const bool border =
        (StyleOf(edit) & WS_BORDER) != 0 || (GetWindowLongPtrW(edit, GWL_EXSTYLE) & WS_EX_CLIENTEDGE) != 0;
    return border ? 1 : 0;
}

// The area text is laid out in, clipped to and hit-tested against. A bordered 100 by 20 client
// with margins of 2 gives left 3, top 2, right 97, bottom 18. Margins wider than the client give
// zero width rather than a negative one.
RECT FormatRect(HWND edit, const EditRecord& record) {
    RECT client{};
    GetClientRect(edit, &client);
    InflateRect(&client, -BorderOf(edit), -BorderOf(edit));
    return RECT{client.left + record.leftMargin, client.top + 1,
                std::max(client.left + record.leftMargin, client.right - record.rightMargin), client.bottom - 1};
}

char32_t CharAt(const EditText& text, size_t pos) {
    // NextChar advances the index it is given, so it works on a copy of pos.
    size_t i = pos;
    return NextChar(View(text), i);
}

// The width of text[from, to) as shown (password characters for a password edit).
int Width(const EditRecord& record, FontFace& face, size_t from, size_t to) {
    int width = 0;
    for (size_t i = from; i < to;) {
        const char32_t c = NextChar(View(record.text), i);
        // Each whole code point, not each unit, counts as one password character, which matches
        // what PaintEdit draws. Measuring differently here would put the caret away from the
        // painted text.
        width += face.Advance(record.passwordChar != 0 ? record.passwordChar : c);
    }
    return width;
}

// Rebuilds lines from the text in two levels: the outer loop takes paragraphs ended by hard
// breaks, the inner one cuts a paragraph at the wrap width. It must run before anything that turns
// offsets into lines or pixels after a change.
void Layout(HWND edit, EditRecord& record) {
    record.lines.clear();
    const EditText& text = record.text;
    if (!Multi(edit)) {
        // A single-line edit is one line over the whole text, even if a set text contains line
        // breaks.
        record.lines.push_back(Line{0, text.size()});
        return;
    }
    auto face = Face(record);
    const RECT rect = FormatRect(edit, record);
    const int width = std::max<int>(1, rect.right - rect.left);
    // Wrapping needs character widths, so without a font face paragraphs stay whole.
    const bool wrap = Wraps(edit) && face != nullptr;
    size_t start = 0;
    while (true) {
        size_t end = start;
        while (end < text.size() && text[end] != u'\r' && text[end] != u'\n') ++end;
        // The paragraph [start, end), wrapped.
        size_t lineStart = start;
        while (wrap) {
            int x = 0;
            size_t i = lineStart;
            while (i < end) {
                const size_t next = NextPos(text, i);
                const int advance = face->Advance(record.passwordChar != 0 ? record.passwordChar : CharAt(text, i));
                // The first character of a line is accepted even when it is wider than the
                // rectangle. Otherwise the line would be empty and lineStart would stop advancing.
                if (x + advance > width && i > lineStart) break;
                x += advance;
                i = next;
            }
            // The rest of the paragraph fits; the push after the loop adds it as the last line.
            if (i >= end) break;
            // Blanks at the break stay on the line; otherwise the overflowing word moves down whole,
            // unless nothing of the line would be left.
            size_t breakAt = i;
            while (breakAt < end && CallWordBreak(record, breakAt, WB_ISDELIMITER)) ++breakAt;
            // No blank at the overflow, so look back for the word's start. In "aa bbb" with room
            // for four characters, i is 4; asking from 5 gives 3, and the lines become [0,3) and
            // [3,6). Asking from i itself would find the previous word whenever i is already the
            // first letter of one.
            if (breakAt == i) {
                const size_t word = static_cast<size_t>(CallWordBreak(record, NextPos(text, i), WB_LEFT));
                // A start at or before lineStart means the word fills the line, so it is cut at i.
                // The upper bound keeps a custom procedure from placing the break beyond what
                // fits.
                if (word > lineStart && word <= i) breakAt = word;
            }
            // Trailing blanks reached the paragraph's end, so they stay here and no empty wrapped
            // line follows.
            if (breakAt >= end) break;
            record.lines.push_back(Line{lineStart, breakAt});
            lineStart = breakAt;
        }
        record.lines.push_back(Line{lineStart, end});
        if (end >= text.size()) break;
        // CR LF counts as one break of two units; a lone CR or LF is one unit.
        start = end + ((text[end] == u'\r' && end + 1 < text.size() && text[end + 1] == u'\n') ? 2 : 1);
        if (start >= text.size()) {
            // Text that ends in a break has one more, empty line for the caret: "ab" CR LF gives
            // [0,2) and [4,4).
            record.lines.push_back(Line{start, start});
            break;
        }
    }
}

int LineOf(const EditRecord& record, size_t pos) {
    for (size_t i = record.lines.size(); i-- > 0;) {
        if (record.lines[i].start <= pos) {
            // A position at a wrapped line's end belongs to the next line when one starts there.
            return static_cast<int>(i);
        }
    }
    return 0;
}

int VisibleLines(HWND edit, const EditRecord& record) {
    const RECT rect = FormatRect(edit, record);
    // Counts whole lines; a partly visible one at the bottom is left out, so scrolling brings the
    // caret's line fully into view. An edit lower than one line still counts one.
    return std::max(1, static_cast<int>((rect.bottom - rect.top) / LineHeight(record)));
}

// Client coordinates of the top left corner of pos, with scrolling applied; the result may lie
// outside the client when pos is scrolled away. Offsets inside a line break are measured at the
// line's end.
POINT PositionOf(HWND edit, const EditRecord& record, size_t pos) {
    auto face = Face(record);
    const RECT rect = FormatRect(edit, record);
    const int line = LineOf(record, pos);
    const Line& l = record.lines[static_cast<size_t>(line)];
    const int x = face ? Width(record, *face, l.start, std::min(pos, l.end)) : 0;
    return POINT{rect.left + x - record.xOffset, rect.top + (line - record.firstLine) * LineHeight(record)};
}

// The inverse of PositionOf: the text offset nearest to a point. Points outside the text clamp to
// the first or last line and to the line's start or end, so a drag may leave the window.
size_t HitTest(HWND edit, const EditRecord& record, POINT point) {
    auto face = Face(record);
    const RECT rect = FormatRect(edit, record);
    int line = record.firstLine + (point.y - rect.top) / LineHeight(record);
    // Integer division rounds toward zero, so a point just above the rectangle would count as the
    // first visible line. Naming the line above makes an upward drag scroll by one line per mouse
    // move.
    if (point.y < rect.top) line = record.firstLine - 1;
    line = std::clamp(line, 0, static_cast<int>(record.lines.size()) - 1);
    const Line& l = record.lines[static_cast<size_t>(line)];
    int x = rect.left - record.xOffset;
    for (size_t i = l.start; i < l.end;) {
        const size_t next = NextPos(record.text, i);
        const int advance =
            face ? face->Advance(record.passwordChar != 0 ? record.passwordChar : CharAt(record.text, i)) : 0;
        // The midpoint decides the side: for a character at x 10 with advance 8, 13 gives the
        // offset before it and 14 the one after.
        if (point.x < x + advance / 2) return i;
        x += advance;
        i = next;
    }
    return l.end;
}

// Moves the scroll position as little as needed vertically, and in quarter-width jumps
// horizontally. Needs current lines, so Layout comes first after a change.
void ScrollToCaret(HWND edit, EditRecord& record) {
    const RECT rect = FormatRect(edit, record);
    const int line = LineOf(record, record.caret);
    const int visible = VisibleLines(edit, record);
    if (line < record.firstLine) record.firstLine = line;
    if (line >= record.firstLine + visible) record.firstLine = line - visible + 1;
    if (Wraps(edit)) {
        record.xOffset = 0;
        return;
    }
    auto face = Face(record);
    if (!face) return;
    const Line& l = record.lines[static_cast<size_t>(line)];
    const int x = Width(record, *face, l.start, record.caret);
    const int width = rect.right - rect.left;
    // The jump leaves a quarter of the width beyond the caret, so the next few characters need no
    // scrolling. With width 100 and offset 0, x 120 gives offset 45 and shows the caret at 75;
    // going back to x 40 gives offset 15 and shows it at 25.
    if (x < record.xOffset) record.xOffset = std::max(0, x - width / 4);
    if (x > record.xOffset + width - 1) record.xOffset = x - width + width / 4;
}

void UpdateCaret(HWND edit, EditRecord& record) {
    ScrollToCaret(edit, record);
    // The system caret is shared by the windows of a thread's input queue, so an edit without
    // focus scrolls its text but must not move the caret.
    if (!record.focused) return;
    const POINT at = PositionOf(edit, record, record.caret);
    SetCaretPos(at.x, at.y);
}

// ---- Changes ---------------------------------------------------------------------------------------------

void Notify(HWND edit, int code) { NotifyParent(edit, code); }

// Must run before the text and selection change. Typing "abc" saves once, before the "a", so one
// undo removes all three; any other undoable change in between clears typing and the next
// character starts a new step.
void SaveUndo(EditRecord& record, bool typing) {
    if (typing && record.typing) return;  // one step for a run of typing
    record.undoText = record.text;
    record.undoAnchor = record.anchor;
    record.undoCaret = record.caret;
    record.canUndo = true;
    record.typing = typing;
}

// Text replaced: a new block with the result, the old one freed (wiped for passwords).
void ReplaceRange(EditRecord& record, size_t from, size_t to, std::u16string_view insert) {
    EditText result(EditAllocator(record.heap));
    // Reserving the exact final size means the inserts do not reallocate, so no intermediate
    // copies of the text are made.
    result.reserve(record.text.size() - (to - from) + insert.size());
    result.insert(result.end(), record.text.begin(), record.text.begin() + static_cast<ptrdiff_t>(from));
    result.insert(result.end(), insert.begin(), insert.end());
    result.insert(result.end(), record.text.begin() + static_cast<ptrdiff_t>(to), record.text.end());
    record.text.swap(result);
}

// The common end of every text change. Lines are rebuilt before the caret is placed, because
// placing it indexes them. modified is set before the notifications, so a parent handling
// EN_UPDATE or EN_CHANGE already sees it.
void Changed(HWND edit, EditRecord& record, bool notify) {
    Layout(edit, record);
    UpdateCaret(edit, record);
    record.modified = true;
    if (notify) Notify(edit, EN_UPDATE);
    InvalidateRect(edit, nullptr, TRUE);
    if (notify) Notify(edit, EN_CHANGE);
}

// Replaces the selection with text, cut to the limit (and, for a single-line edit without
// ES_AUTOHSCROLL, to the width): EN_MAXTEXT when anything was cut. False when nothing changed.
bool ReplaceSelection(HWND edit, EditRecord& record, std::u16string_view insert, bool undoable, bool typing) {
    const size_t from = std::min(record.anchor, record.caret);
    const size_t to = std::max(record.anchor, record.caret);
    const size_t kept = record.text.size() - (to - from);
    // Replaced text makes room first: with limit 10, 8 units of text and 3 selected, 5 remain and
    // 5 may be inserted. The test keeps the unsigned subtraction from wrapping when the text is
    // already over the limit.
    size_t room = record.limit > kept ? record.limit - kept : 0;
    size_t take = CutLength(insert, room);
    const bool single = !Multi(edit);
    if (single && (StyleOf(edit) & ES_AUTOHSCROLL) == 0) {
        auto face = Face(record);
        const RECT rect = FormatRect(edit, record);
        if (face) {
            // Width already taken by the text that stays on both sides of the selection; the loop
            // then adds inserted characters until one would pass the right edge.
            const int others = Width(record, *face, 0, from) + Width(record, *face, to, record.text.size());
            int width = others;
            size_t fits = 0;
            for (size_t i = 0; i < take;) {
                size_t next = i;
                const char32_t c = NextChar(insert, next);
                width += face->Advance(record.passwordChar != 0 ? record.passwordChar : c);
                if (width > rect.right - rect.left) break;
                i = next;
                // fits advances by whole code points, so this cut cannot split a surrogate pair
                // either.
                fits = i;
            }
            take = std::min(take, fits);
        }
    }
    const bool cut = take < insert.size();
    // Nothing to insert and nothing to delete, so text and undo state stay untouched. With a
    // selection the code goes on, because an empty insert is how Delete, Backspace and Cut remove
    // text.
    if (take == 0 && from == to) {
        if (cut) Notify(edit, EN_MAXTEXT);
        return false;
    }
    if (undoable) SaveUndo(record, typing);
    ReplaceRange(record, from, to, insert.substr(0, take));
    record.anchor = record.caret = from + take;
    Changed(edit, record, true);
    if (cut) Notify(edit, EN_MAXTEXT);
    return true;
}

// Snaps both ends before storing them, which keeps the rule that offsets stay off the inside of a
// pair whatever a message or a word-break procedure supplied. The repaint shows the new highlight.
void SetSelection(HWND edit, EditRecord& record, size_t anchor, size_t caret) {
    record.anchor = Snap(record.text, anchor);
    record.caret = Snap(record.text, caret);
    UpdateCaret(edit, record);
    InvalidateRect(edit, nullptr, FALSE);
}

// Replaces everything and starts afresh: caret at 0, no scrolling, no undo. The length limit is
// not applied, as it governs edits made through ReplaceSelection.
void SetAllText(HWND edit, EditRecord& record, std::u16string_view text) {
    ReplaceRange(record, 0, record.text.size(), text);
    record.anchor = record.caret = 0;
    record.firstLine = 0;
    record.xOffset = 0;
    record.canUndo = false;
    // Assigning an empty vector releases the old undo block, which clearing it would keep; for a
    // password edit that release is also what wipes it.
    record.undoText = EditText(EditAllocator(record.heap));
    record.typing = false;
    const bool notify = !Multi(edit);  // single-line edits report a set text as a change, as the system's do
    Changed(edit, record, notify);
    // Changed has just set the flag; text set by the program does not count as modified.
    record.modified = false;
}

std::u16string SelectedText(const EditRecord& record) {
    const size_t from = std::min(record.anchor, record.caret);
    const size_t to = std::max(record.anchor, record.caret);
    return std::u16string(record.text.begin() + static_cast<ptrdiff_t>(from),
                          record.text.begin() + static_cast<ptrdiff_t>(to));
}

// Returns true only once the clipboard steps have been reached. WM_CUT deletes the selection on
// that answer, so a password edit, an empty selection or a busy clipboard leaves the text in
// place.
bool Copy(HWND edit, const EditRecord& record) {
    if (record.passwordChar != 0 || record.anchor == record.caret) return false;
    const std::u16string text = SelectedText(record);
    // CF_UNICODETEXT needs a movable global block that ends in a null: three units of text take 8
    // bytes.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(char16_t));
    if (block == nullptr) return false;
    auto* data = static_cast<char16_t*>(GlobalLock(block));
    std::memcpy(data, text.c_str(), (text.size() + 1) * sizeof(char16_t));
    GlobalUnlock(block);
    if (!OpenClipboard(edit)) {
        // Until SetClipboardData takes it over, the block is still ours to free. After that call
        // succeeds the system owns it and it must not be freed here.
        GlobalFree(block);
        return false;
    }
    EmptyClipboard();
    SetClipboardData(CF_UNICODETEXT, block);
    CloseClipboard();
    return true;
}

void Paste(HWND edit, EditRecord& record) {
    if (StyleOf(edit) & ES_READONLY) return;
    if (!OpenClipboard(edit)) return;
    std::u16string text;
    if (HANDLE block = GetClipboardData(CF_UNICODETEXT)) {
        const auto* data = static_cast<const char16_t*>(GlobalLock(block));
        const size_t units = GlobalSize(block) / sizeof(char16_t);
        // A global block may be larger than its string, so the text ends at the first null, or at
        // the block's size if there is none.
        if (data != nullptr) text.assign(data, std::find(data, data + units, u'\0'));
        GlobalUnlock(block);
    }
    // Closed before the insertion, because ReplaceSelection notifies the parent, whose handler may
    // want the clipboard itself.
    CloseClipboard();
    // A single-line edit takes the first line only.
    if (!Multi(edit)) text = text.substr(0, text.find_first_of(u"\r\n"));
    if (!text.empty()) ReplaceSelection(edit, record, text, true, false);
}

void Undo(HWND edit, EditRecord& record) {
    if (!record.canUndo) return;
    // Undoing twice redoes: the text and the undo copy change places.
    record.text.swap(record.undoText);
    std::swap(record.anchor, record.undoAnchor);
    std::swap(record.caret, record.undoCaret);
    // Typing after an undo must save a new step; left set, the flag would make SaveUndo skip it.
    record.typing = false;
    record.anchor = Snap(record.text, record.anchor);
    record.caret = Snap(record.text, record.caret);
    Changed(edit, record, true);
}

// ---- Keyboard and mouse -------------------------------------------------------------------------------------

bool InDialog(HWND edit) {
    HWND parent = GetParent(edit);
    return parent != nullptr && IsDialog(parent);
}

// Without extend both ends go to the new position and the selection collapses; with it the anchor
// stays and the selection grows or shrinks.
void MoveCaret(HWND edit, EditRecord& record, size_t to, bool extend) {
    SetSelection(edit, record, extend ? record.anchor : to, to);
}

void KeyDown(HWND edit, EditRecord& record, WPARAM key) {
    const bool shift = GetKeyState(VK_SHIFT) < 0;
    const bool control = GetKeyState(VK_CONTROL) < 0;
    const size_t from = std::min(record.anchor, record.caret);
    const size_t to = std::max(record.anchor, record.caret);
    const int line = LineOf(record, record.caret);
    const Line& l = record.lines[static_cast<size_t>(line)];
    switch (key) {
        case VK_LEFT:
            // With a selection and no modifier, an arrow key collapses it to the edge on that side
            // instead of moving one character further.
            if (!shift && !control && from != to) return MoveCaret(edit, record, from, false);
            return MoveCaret(edit, record,
                             control ? static_cast<size_t>(CallWordBreak(record, record.caret, WB_LEFT))
                                     : PrevPos(record.text, record.caret),
                             shift);
        case VK_RIGHT:
            if (!shift && !control && from != to) return MoveCaret(edit, record, to, false);
            return MoveCaret(edit, record,
                             control ? static_cast<size_t>(CallWordBreak(record, record.caret, WB_RIGHT))
                                     : NextPos(record.text, record.caret),
                             shift);
        case VK_HOME:
            return MoveCaret(edit, record, control ? 0 : l.start, shift);
        case VK_END:
            return MoveCaret(edit, record, control ? record.text.size() : l.end, shift);
        case VK_UP:
        case VK_DOWN: {
            if (!Multi(edit)) {
                return MoveCaret(edit, record,
                                 key == VK_UP ? PrevPos(record.text, record.caret) : NextPos(record.text, record.caret),
                                 shift);
            }
            const int target = line + (key == VK_UP ? -1 : 1);
            if (target < 0 || target >= static_cast<int>(record.lines.size())) return;
            POINT at = PositionOf(edit, record, record.caret);
            // PositionOf gives the top of the caret's line, so one line height lands on the
            // neighbour, and HitTest picks the character nearest the same x.
            at.y += (key == VK_UP ? -1 : 1) * LineHeight(record);
            return MoveCaret(edit, record, HitTest(edit, record, at), shift);
        }
        case VK_DELETE:
            if (StyleOf(edit) & ES_READONLY) return;
            if (shift) {
                // Sent as a message instead of calling the helpers, so keyboard, menu and program
                // requests take the same path and a subclass sees them too.
                SendMessageW(edit, WM_CUT, 0, 0);
                return;
            }
            if (from == to) {
                if (from >= record.text.size()) return;
                // Selecting the next character turns a plain Delete into the deletion of a
                // selection, with a surrogate pair going as a whole. SaveUndo records this
                // selection, so undo brings the character back selected.
                record.anchor = NextPos(record.text, from);
            }
            ReplaceSelection(edit, record, u"", true, false);
            return;
        case VK_INSERT:
            if (control) SendMessageW(edit, WM_COPY, 0, 0);
            if (shift) SendMessageW(edit, WM_PASTE, 0, 0);
            return;
        case VK_TAB:
            // A multi-line edit of a dialog passes Tab on; a single-line one never sees it there.
            if (Multi(edit) && InDialog(edit)) SendMessageW(GetParent(edit), WM_NEXTDLGCTL, shift, 0);
            return;
        default:
            return;
    }
}

// Handles WM_CHAR: control codes are commands, the rest is typed text. Commands are sent on even
// in a read-only edit, where Paste and WM_CUT check the style themselves.
void Char(HWND edit, EditRecord& record, char16_t c) {
    const DWORD style = StyleOf(edit);
    const bool readOnly = (style & ES_READONLY) != 0;
    switch (c) {
        case 0x01:  // Ctrl+A
            SetSelection(edit, record, 0, record.text.size());
            return;
        case 0x03:  // Ctrl+C
            SendMessageW(edit, WM_COPY, 0, 0);
            return;
        case 0x16:  // Ctrl+V
            SendMessageW(edit, WM_PASTE, 0, 0);
            return;
        case 0x18:  // Ctrl+X
            SendMessageW(edit, WM_CUT, 0, 0);
            return;
        case 0x1A:  // Ctrl+Z
            SendMessageW(edit, WM_UNDO, 0, 0);
            return;
        case 0x08:  // Backspace
            if (readOnly) return;
            if (record.anchor == record.caret) {
                if (record.caret == 0) return;
                record.anchor = PrevPos(record.text, record.caret);
            }
            ReplaceSelection(edit, record, u"", true, false);
            return;
        case u'\r':
            // A multi-line edit breaks the line when the dialog leaves Enter to it.
            if (readOnly || !Multi(edit) || ((style & ES_WANTRETURN) == 0 && InDialog(edit))) return;
            // Saved as its own undo step, so typing before and after Enter is undone separately.
            ReplaceSelection(edit, record, u"\r\n", true, false);
            return;
        default:
            break;
    }
    if (readOnly || c < 0x20 || c == 0x7F) return;
    // A character beyond the basic plane arrives as two WM_CHAR messages. U+1F600 comes as 0xD83D,
    // which is kept without touching the text, then 0xDE00, which completes the pair and inserts
    // both units at once.
    if (IsHigh(c)) {
        record.pendingHigh = c;
        return;
    }
    char16_t typed[2] = {c, 0};
    size_t count = 1;
    if (IsLow(c)) {
        // A low half with no stored high half is dropped, so typing cannot put a lone one into the
        // text.
        if (record.pendingHigh == 0) return;
        typed[0] = record.pendingHigh;
        typed[1] = c;
        count = 2;
    }
    // Cleared for ordinary characters as well, so a high half that was not followed by its partner
    // is forgotten.
    record.pendingHigh = 0;
    // Filters typed input; pasted text goes straight from Paste to ReplaceSelection.
    if ((style & ES_NUMBER) != 0 && (count != 1 || c < u'0' || c > u'9')) return;
    if (style & ES_UPPERCASE) CharUpperBuffW(typed, static_cast<DWORD>(count));
    if (style & ES_LOWERCASE) CharLowerBuffW(typed, static_cast<DWORD>(count));
    ReplaceSelection(edit, record, std::u16string_view(typed, count), true, true);
}

// ---- Painting ---------------------------------------------------------------------------------------------------

void PaintEdit(HWND edit, EditRecord& record, HDC dc) {
    RECT client{};
    GetClientRect(edit, &client);
    const bool plain = IsWindowEnabled(edit) && (StyleOf(edit) & ES_READONLY) == 0;
    // Disabled and read-only edits ask for the static control's colours. The text colour is read
    // from the DC after this call so that a colour set during it takes effect.
    HBRUSH brush = ControlColors(edit, dc, plain ? WM_CTLCOLOREDIT : WM_CTLCOLORSTATIC);
    const COLORREF textColor = IsWindowEnabled(edit) ? GetTextColor(dc) : GetSysColor(COLOR_GRAYTEXT);
    FillRect(dc, &client, brush);
    if (BorderOf(edit) != 0) FrameColor(dc, client, kPlainLine);
    auto face = Face(record);
    if (!face) return;
    const RECT rect = FormatRect(edit, record);
    const int saved = SaveDC(dc);
    IntersectClipRect(dc, rect.left, rect.top, rect.right, rect.bottom);
    HGDIOBJ oldFont = SelectObject(dc, ControlFont(record.font));
    SetBkMode(dc, TRANSPARENT);
    const size_t selFrom = std::min(record.anchor, record.caret);
    const size_t selTo = std::max(record.anchor, record.caret);
    const bool showSelection = selFrom != selTo && (record.focused || (StyleOf(edit) & ES_NOHIDESEL) != 0);
    const int height = LineHeight(record);
    // One line beyond the whole ones, so a partly visible last line is drawn as well; the clip
    // rectangle cuts it off.
    const int visible = VisibleLines(edit, record) + 1;
    for (int n = record.firstLine; n < static_cast<int>(record.lines.size()) && n < record.firstLine + visible; ++n) {
        const Line& line = record.lines[static_cast<size_t>(n)];
        const int y = rect.top + (n - record.firstLine) * height;
        // Three runs: before, inside and after the selection.
        const size_t cuts[4] = {line.start, std::clamp(selFrom, line.start, line.end),
                                std::clamp(selTo, line.start, line.end), line.end};
        int x = rect.left - record.xOffset;
        for (int run = 0; run < 3; ++run) {
            if (cuts[run] >= cuts[run + 1]) continue;
            const int width = Width(record, *face, cuts[run], cuts[run + 1]);
            // A hidden selection still splits the line into runs, but the middle one is drawn in
            // the normal colours.
            const bool selected = run == 1 && showSelection;
            const COLORREF selectionBackground =
                record.ownSelectionColors ? record.selectionBackground : GetSysColor(COLOR_HIGHLIGHT);
            const COLORREF selectionText =
                record.ownSelectionColors ? record.selectionText : GetSysColor(COLOR_HIGHLIGHTTEXT);
            if (selected) FillColor(dc, RECT{x, y, x + width, y + height}, selectionBackground);
            std::u16string shown;
            if (record.passwordChar != 0) {
                for (size_t i = cuts[run]; i < cuts[run + 1]; i = NextPos(record.text, i))
                    shown.push_back(record.passwordChar);
            } else {
                shown.assign(record.text.begin() + static_cast<ptrdiff_t>(cuts[run]),
                             record.text.begin() + static_cast<ptrdiff_t>(cuts[run + 1]));
            }
            SetTextColor(dc, selected ? selectionText : textColor);
            RECT textRect{x, y, x + width + 1, y + height};
            // DT_NOPREFIX shows an ampersand as itself instead of underlining the next character.
            // DT_NOCLIP leaves clipping to the formatting rectangle set above.
            DrawTextW(dc, shown.c_str(), static_cast<int>(shown.size()), &textRect,
                      DT_SINGLELINE | DT_NOPREFIX | DT_NOCLIP);
            x += width;
        }
    }
    SelectObject(dc, oldFont);
    RestoreDC(dc, saved);
}

// ---- Life -----------------------------------------------------------------------------------------------------------

void Create(HWND edit, EditRecord& record, const CREATESTRUCTW* create) {
    // The heap is chosen here once, before any text is stored, since the allocators below capture
    // its handle. Setting a password character later changes the display but does not move the
    // text.
    if (create->style & ES_PASSWORD) {
        record.heap = HeapCreate(0, 0, 0);
        record.passwordChar = kPasswordChar;
        if (auto probe = Probe(); probe.heapMade != nullptr) probe.heapMade(record.heap);
    }
    record.text = EditText(EditAllocator(record.heap));
    record.undoText = EditText(EditAllocator(record.heap));
    // lpszName may carry a resource ordinal instead of a pointer; reading that as a string would
    // access an invalid address.
    if (create->lpszName != nullptr && !IS_INTRESOURCE(create->lpszName)) {
        std::u16string_view initial(create->lpszName);
        ReplaceRange(record, 0, 0, initial);
    }
    // The first layout, so that messages arriving before WM_SIZE find at least one line.
    Layout(edit, record);
}

void Destroy(EditRecord& record) {
    // The blocks go back (wiped) before their heap does.
    { EditText gone(std::move(record.text)); }
    { EditText gone(std::move(record.undoText)); }
    if (record.heap != nullptr) HeapDestroy(record.heap);
    record.heap = nullptr;
}

// Tells the dialog manager which keys the edit wants. For a multi-line edit the answer depends on
// the key in msg; a null msg is a general query and gets DLGC_WANTALLKEYS.
LRESULT DialogCode(HWND edit, const MSG* msg) {
    LRESULT code = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
    if (!Multi(edit)) return code;
    // A multi-line edit wants every key but those its dialog acts on: Tab, Escape, and Enter unless
    // ES_WANTRETURN keeps it.
    if (msg != nullptr && msg->message == WM_KEYDOWN) {
        if (msg->wParam == VK_TAB || msg->wParam == VK_ESCAPE) return code;
        if (msg->wParam == VK_RETURN && (StyleOf(edit) & ES_WANTRETURN) == 0) return code;
    }
    return code | DLGC_WANTALLKEYS;
}

}  // namespace

// The window procedure. WM_NCCREATE makes the record and WM_NCDESTROY removes it; messages outside
// that span go to DefWindowProcW. In between, handlers read or change the record through the
// helpers above, and those that alter geometry run Layout, then UpdateCaret, then repaint.
LRESULT EditProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto record = Edits().Make(edit);
        // The text stays with the edit (in its own heap for passwords), never in the window record.
        CREATESTRUCTW create = *reinterpret_cast<const CREATESTRUCTW*>(lParam);
        Create(edit, *record, &create);
        create.lpszName = nullptr;
        return DefWindowProcW(edit, message, wParam, reinterpret_cast<LPARAM>(&create));
    }
    auto record = Edits().Get(edit);
    if (!record || message == WM_NCDESTROY) {
        if (record) Destroy(*record);
        Edits().Erase(edit);
        return DefWindowProcW(edit, message, wParam, lParam);
    }
    EditRecord& r = *record;
    switch (message) {
        case WM_GETDLGCODE:
            return DialogCode(edit, reinterpret_cast<const MSG*>(lParam));
        case WM_SETTEXT:
            SetAllText(edit, r,
                       lParam != 0 ? std::u16string_view(reinterpret_cast<LPCWSTR>(lParam)) : std::u16string_view());
            return TRUE;
        case WM_GETTEXT: {
            if (wParam == 0 || lParam == 0) return 0;
            auto* buffer = reinterpret_cast<LPWSTR>(lParam);
            // wParam counts the terminator: a buffer of 4 receives at most 3 units and a null, or
            // 2 if the third would split a pair.
            const size_t count = CutLength(View(r.text), std::min<size_t>(wParam - 1, r.text.size()));
            std::copy_n(r.text.begin(), count, buffer);
            buffer[count] = 0;
            return static_cast<LRESULT>(count);
        }
        case WM_GETTEXTLENGTH:
            return static_cast<LRESULT>(r.text.size());
        case WM_SETFONT:
            r.font = reinterpret_cast<HFONT>(wParam);
            // A new font changes every width, so wrapping and the caret position are computed
            // again.
            Layout(edit, r);
            UpdateCaret(edit, r);
            if (lParam != 0) InvalidateRect(edit, nullptr, TRUE);
            return 0;
        case WM_GETFONT:
            return reinterpret_cast<LRESULT>(r.font);
        case WM_SIZE:
        case WM_STYLECHANGED:
            Layout(edit, r);
            UpdateCaret(edit, r);
            InvalidateRect(edit, nullptr, TRUE);
            return DefWindowProcW(edit, message, wParam, lParam);
        case WM_SETFOCUS:
            // Set first, since UpdateCaret leaves the system caret alone without it. The caret
            // must exist before it can be positioned, and it stays hidden until ShowCaret, so it
            // does not flash at an old place.
            r.focused = true;
            CreateCaret(edit, nullptr, 1, LineHeight(r));
            UpdateCaret(edit, r);
            ShowCaret(edit);
            InvalidateRect(edit, nullptr, FALSE);
            Notify(edit, EN_SETFOCUS);
            DialogFocusMoved(edit);
            return 0;
        case WM_KILLFOCUS:
            r.focused = false;
            r.selecting = false;
            DestroyCaret();
            // Repaints because the selection is hidden without focus unless ES_NOHIDESEL is set.
            InvalidateRect(edit, nullptr, FALSE);
            Notify(edit, EN_KILLFOCUS);
            return 0;
        case WM_ENABLE:
            InvalidateRect(edit, nullptr, TRUE);
            return 0;
        case WM_KEYDOWN:
            KeyDown(edit, r, wParam);
            return 0;
        case WM_CHAR:
            Char(edit, r, static_cast<char16_t>(wParam));
            return 0;
        case WM_LBUTTONDOWN: {
            SetFocus(edit);
            SetCapture(edit);
            // Set after SetFocus and SetCapture, because WM_KILLFOCUS and WM_CAPTURECHANGED clear
            // it and could arrive during those calls.
            r.selecting = true;
            const size_t at = HitTest(edit, r, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
            MoveCaret(edit, r, at, (wParam & MK_SHIFT) != 0);
            return 0;
        }
        case WM_MOUSEMOVE:
            if (r.selecting && GetCapture() == edit) {
                MoveCaret(edit, r, HitTest(edit, r, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)}), true);
            }
            return 0;
        case WM_LBUTTONUP:
            if (r.selecting) {
                // Cleared before ReleaseCapture, which sends WM_CAPTURECHANGED back into this
                // procedure.
                r.selecting = false;
                ReleaseCapture();
            }
            return 0;
        case WM_CAPTURECHANGED:
            r.selecting = false;
            return 0;
        case WM_LBUTTONDBLCLK: {
            const size_t at = HitTest(edit, r, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
            // Looking left from the next position keeps a click on a word's first letter within
            // that word: in "foo bar" at 4, left from 5 gives 4 and right gives 7. A click in
            // "foo" selects [0,4), including the blank after it.
            const size_t start = static_cast<size_t>(CallWordBreak(r, NextPos(r.text, at), WB_LEFT));
            const size_t end = static_cast<size_t>(CallWordBreak(r, at, WB_RIGHT));
            // min and max keep the clicked position inside the selection even if a custom
            // word-break procedure answers oddly.
            SetSelection(edit, r, std::min(start, at), std::max(end, at));
            return 0;
        }
        case WM_ERASEBKGND:
            // Reports the background as erased; PaintEdit fills the whole client area, and erasing
            // first would only flicker.
            return 1;
        case WM_PAINT:
        case WM_PRINTCLIENT:
            return PaintControl(edit, message, wParam, [&](HDC dc) { PaintEdit(edit, r, dc); });
        case WM_COPY:
            Copy(edit, r);
            return 0;
        case WM_CUT:
            if ((StyleOf(edit) & ES_READONLY) == 0 && Copy(edit, r)) ReplaceSelection(edit, r, u"", true, false);
            return 0;
        case WM_PASTE:
            Paste(edit, r);
            return 0;
        case WM_CLEAR:
            if ((StyleOf(edit) & ES_READONLY) == 0 && r.anchor != r.caret) ReplaceSelection(edit, r, u"", true, false);
            return 0;
        case WM_UNDO:
        case EM_UNDO:
            Undo(edit, r);
            // Stays true after a successful undo, because the swapped-out text can be brought back
            // by another one.
            return r.canUndo;
        case EM_CANUNDO:
            return r.canUndo;
        case EM_EMPTYUNDOBUFFER:
            r.canUndo = false;
            r.undoText = EditText(EditAllocator(r.heap));
            return 0;
        case EM_GETSEL: {
            const size_t from = std::min(r.anchor, r.caret), to = std::max(r.anchor, r.caret);
            if (wParam != 0) *reinterpret_cast<DWORD*>(wParam) = static_cast<DWORD>(from);
            if (lParam != 0) *reinterpret_cast<DWORD*>(lParam) = static_cast<DWORD>(to);
            // The packed result has 16 bits per end, so larger offsets return -1 and the caller
            // must use the pointers.
            return (from > 0xFFFF || to > 0xFFFF) ? -1 : MAKELONG(from, to);
        }
        case EM_SETSEL: {
            // Positions are unsigned: -1 (or any negative) reaches past the end.
            const DWORD start = static_cast<DWORD>(wParam), end = static_cast<DWORD>(lParam);
            if (start == 0xFFFFFFFFu) {
                // A start of -1 drops the selection and leaves the caret where it is.
                SetSelection(edit, r, r.caret, r.caret);
            } else {
                // An end of -1 becomes the largest unsigned value and is cut to the text size, so
                // 0 and -1 select everything with the caret at the end.
                SetSelection(edit, r, std::min<size_t>(start, r.text.size()), std::min<size_t>(end, r.text.size()));
            }
            return 0;
        }
        case EM_REPLACESEL:
            ReplaceSelection(
                edit, r, lParam != 0 ? std::u16string_view(reinterpret_cast<LPCWSTR>(lParam)) : std::u16string_view(),
                wParam != 0, false);
            return 0;
        case EM_LIMITTEXT:
            // Zero asks for the largest limit of the edit's kind. Text already longer is not cut;
            // it only leaves no room for more.
            r.limit = wParam != 0 ? wParam : (Multi(edit) ? 0xFFFFFFFFu : 0x7FFFFFFEu);
            return 0;
        case EM_GETLIMITTEXT:
            return static_cast<LRESULT>(r.limit);
        case EM_SETMARGINS:
            // 0xFFFF (EC_USEFONTINFO) selects the default margin of 2 pixels. Margins narrow the
            // wrap width, hence the new layout below.
            if (wParam & EC_LEFTMARGIN) r.leftMargin = LOWORD(lParam) == 0xFFFF ? 2 : LOWORD(lParam);
            if (wParam & EC_RIGHTMARGIN) r.rightMargin = HIWORD(lParam) == 0xFFFF ? 2 : HIWORD(lParam);
            Layout(edit, r);
            UpdateCaret(edit, r);
            InvalidateRect(edit, nullptr, TRUE);
            return 0;
        case EM_GETMARGINS:
            return MAKELONG(r.leftMargin, r.rightMargin);
        case EM_GETRECT:
            if (lParam != 0) *reinterpret_cast<RECT*>(lParam) = FormatRect(edit, r);
            return 0;
        case EM_SETREADONLY: {
            const DWORD style = StyleOf(edit);
            // The read-only state is kept in the window style, where the editing handlers and
            // PaintEdit look it up each time, so there is no second flag to keep in step.
            SetWindowLongPtrW(edit, GWL_STYLE, wParam ? (style | ES_READONLY) : (style & ~ES_READONLY));
            InvalidateRect(edit, nullptr, TRUE);
            return TRUE;
        }
        case EM_SETPASSWORDCHAR:
            r.passwordChar = static_cast<char16_t>(wParam);
            // Widths now come from the new password character, or from the real text if it is
            // zero, so wrapping and caret must be recomputed.
            Layout(edit, r);
            UpdateCaret(edit, r);
            InvalidateRect(edit, nullptr, TRUE);
            return 0;
        case EM_GETPASSWORDCHAR:
            return r.passwordChar;
        case EM_SETWORDBREAKPROC:
            r.wordBreak = reinterpret_cast<EDITWORDBREAKPROCW>(lParam);
            Layout(edit, r);
            UpdateCaret(edit, r);
            InvalidateRect(edit, nullptr, TRUE);
            return 0;
        case EM_GETWORDBREAKPROC:
            return reinterpret_cast<LRESULT>(r.wordBreak);
        case EM_FMTLINES:
            return static_cast<LRESULT>(wParam != 0);  // accepted; no soft breaks are ever inserted
        case EM_GETLINECOUNT:
            return static_cast<LRESULT>(r.lines.size());
        case EM_LINEINDEX: {
            // A negative index means the line that holds the caret; one past the last line returns
            // -1.
            const int line = static_cast<int>(wParam) < 0 ? LineOf(r, r.caret) : static_cast<int>(wParam);
            return line < static_cast<int>(r.lines.size())
                       ? static_cast<LRESULT>(r.lines[static_cast<size_t>(line)].start)
                       : -1;
        }
        case EM_LINEFROMCHAR:
            return LineOf(r, static_cast<int>(wParam) < 0 ? r.caret : std::min<size_t>(wParam, r.text.size()));
        // wParam is a character position, not a line number. The length is that of the displayed
        // line containing it, without its line break.
        case EM_LINELENGTH: {
            const int line =
                LineOf(r, static_cast<int>(wParam) < 0 ? r.caret : std::min<size_t>(wParam, r.text.size()));
            const Line& l = r.lines[static_cast<size_t>(line)];
            return static_cast<LRESULT>(l.end - l.start);
        }
        case EM_GETFIRSTVISIBLELINE:
            return Multi(edit) ? r.firstLine : 0;
        case EM_LINESCROLL:
        case EM_SCROLL: {
            if (!Multi(edit)) return message == EM_SCROLL ? 0 : FALSE;
            int delta = static_cast<int>(lParam);
            if (message == EM_SCROLL) {
                const int page = VisibleLines(edit, r);
                // Indexed by the scroll code: SB_LINEUP, SB_LINEDOWN, SB_PAGEUP and SB_PAGEDOWN
                // are 0 to 3, and larger codes have returned above.
                const int steps[] = {-1, 1, -page, page};
                if (wParam > SB_PAGEDOWN) return 0;
                delta = steps[wParam];
            }
            const int last = std::max(0, static_cast<int>(r.lines.size()) - 1);
            const int before = r.firstLine;
            r.firstLine = std::clamp(r.firstLine + delta, 0, last);
            if (message == EM_LINESCROLL && !Wraps(edit)) {
                auto face = Face(r);
                // For EM_LINESCROLL wParam is a signed number of characters, turned into pixels by
                // the average width.
                r.xOffset =
                    std::max(0, r.xOffset + static_cast<int>(wParam) * (face ? face->Metrics().aveCharWidth : 8));
            }
            InvalidateRect(edit, nullptr, TRUE);
            if (r.focused) {
                // The caret is placed directly, because UpdateCaret would first scroll back to it
                // and cancel this scroll.
                const POINT at = PositionOf(edit, r, r.caret);
                SetCaretPos(at.x, at.y);
            }
            return message == EM_SCROLL ? MAKELONG(r.firstLine - before, TRUE) : TRUE;
        }
        case EM_SCROLLCARET:
            UpdateCaret(edit, r);
            InvalidateRect(edit, nullptr, TRUE);
            return TRUE;
        case EM_GETMODIFY:
            return r.modified;
        case EM_SETMODIFY:
            r.modified = wParam != 0;
            return 0;
        default:
            return DefWindowProcW(edit, message, wParam, lParam);
    }
}

}  // namespace vesku::platform::gui::detail

namespace vesku::platform::gui {

// False when the window has no edit record. With own false the colours are stored but not used,
// and PaintEdit takes the system's highlight colours.
bool SetEditSelectionColors(HWND edit, bool own, COLORREF background, COLORREF text) {
    auto record = detail::Edits().Get(edit);
    if (!record) return false;
    record->ownSelectionColors = own;
    record->selectionBackground = background;
    record->selectionText = text;
    InvalidateRect(edit, nullptr, FALSE);
    return true;
}

}  // namespace vesku::platform::gui
