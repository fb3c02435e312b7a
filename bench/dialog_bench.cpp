// The dialog manager and the edit control: a 50-item dialog from its template against creating the
// same 50 windows by hand; typing at the end of a wrapped 20,000-character edit, per keystroke (p50
// and p99), against laying the same text out once with DrawTextW; Tab across 100 controls against
// setting the same focus directly.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_row.h"
#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/gdi/gdi.h"
#include "platform/gui/gui_platform.h"
#include "tests/support/dialog_template_bytes.h"

namespace {

using vesku::test::DialogTemplateBytes;

// Drives the dialog manager, the edit control and focus changes through ordinary window calls and
// times them. Each benchmark calls this function first, because the GUI platform must be
// registered before a window is created; the static local makes that happen once per process.
// Templates are built in memory ahead of the timed loops, and the dialog and its hand-made twin
// take their controls from one table, so they create the same kinds in the same order. The rows at
// the end pick up times and counters by registered benchmark name.
void Start() {
    static const bool started = [] {
        vesku::platform::gui::RegisterGuiPlatform();
        return true;
    }();
    (void)started;
}

// TRUE for WM_INITDIALOG lets the dialog manager set the default focus. FALSE for other messages
// leaves them to its default handling.
INT_PTR QuietProc(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG; }

// One control in both spellings: the class ordinal that goes into a template and the class name
// that CreateWindowExW takes. The two must name the same class, or the compared dialogs would
// differ.
struct Control {
    uint16_t ordinal;
    const char16_t* className;
    DWORD style;
};
// Picked by index modulo 5, so fifty items hold ten of each row. A changed number of rows needs
// the modulus changed in both places that use it.
const Control kKinds[] = {{0x80, u"Button", BS_PUSHBUTTON | WS_TABSTOP},
                          {0x81, u"Edit", ES_AUTOHSCROLL | WS_TABSTOP},
                          {0x82, u"Static", SS_LEFT},
                          {0x80, u"Button", BS_AUTOCHECKBOX | WS_TABSTOP},
                          {0x84, u"ScrollBar", SBS_HORZ}};

std::vector<uint8_t> FiftyItemTemplate() {
    DialogTemplateBytes t;
    // The item count of 50 must equal the number of items appended below. The two zero words stand
    // for no menu and the default dialog class, and the font block may follow the title only
    // because DS_SETFONT is set.
    t.Header(WS_POPUP | DS_SETFONT, 0, 50, 0, 0, 400, 300).W(0).W(0).S(u"Bench").Font(8, 400, 0, 1, u"MS Shell Dlg");
    for (int i = 0; i < 50; ++i) {
        const Control& kind = kKinds[i % 5];
        // Five columns by ten rows, in dialog units: item 7 is in column 2, row 1, at x = 2 * 78 +
        // 4 = 160 and y = 28 + 4 = 32. The word 0xFFFF announces a class ordinal instead of a
        // name, and the last zero says that no creation data follows.
        t.Item(WS_CHILD | WS_VISIBLE | kind.style, 0, static_cast<int16_t>((i % 5) * 78 + 4),
               static_cast<int16_t>((i / 5) * 28 + 4), 70, 12, static_cast<DWORD>(100 + i))
            .W(0xFFFF)
            .W(kind.ordinal)
            .S(u"Item")
            .W(0);
    }
    return t.b;
}

void BM_DialogFromTemplate(benchmark::State& state) {
    Start();
    const std::vector<uint8_t> bytes = FiftyItemTemplate();
    for (auto _ : state) {
        HWND dialog =
            CreateDialogIndirectParamW(nullptr, reinterpret_cast<LPCDLGTEMPLATEW>(bytes.data()), nullptr, QuietProc, 0);
        benchmark::DoNotOptimize(dialog);
        DestroyWindow(dialog);
    }
}
BENCHMARK(BM_DialogFromTemplate)->UseRealTime();

// The same windows, sizes and font, made one by one.
void BM_SameWindowsByHand(benchmark::State& state) {
    Start();
    LOGFONTW logFont{};
    // A negative height asks for character height: 8 points at 96 dots per inch is 8 * 96 / 72,
    // rounded to 11 pixels.
    logFont.lfHeight = -11;
    // The name is exactly 12 characters long; the zeroed structure supplies its terminator.
    std::u16string(u"MS Shell Dlg").copy(logFont.lfFaceName, 12);
    for (auto _ : state) {
        HFONT font = CreateFontIndirectW(&logFont);
        HWND parent =
            CreateWindowExW(0, u"#32770", u"Bench", WS_POPUP, 0, 0, 700, 560, nullptr, nullptr, nullptr, nullptr);
        for (int i = 0; i < 50; ++i) {
            const Control& kind = kKinds[i % 5];
            // Positions and sizes are the template's units times 7/4 in pixels, rounded down: 70
            // by 12 becomes 122 by 21, and the row step of 28 becomes 49. For a child window the
            // menu argument carries the control ID.
            HWND child =
                CreateWindowExW(WS_EX_NOPARENTNOTIFY, kind.className, u"Item", WS_CHILD | WS_VISIBLE | kind.style,
                                (i % 5) * 136 + 7, (i / 5) * 49 + 7, 122, 21, parent,
                                reinterpret_cast<HMENU>(static_cast<uintptr_t>(100 + i)), nullptr, nullptr);
            SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        }
        DestroyWindow(parent);
        // The controls only borrow the font, so it is deleted after the windows that use it are
        // gone.
        DeleteObject(font);
    }
}
BENCHMARK(BM_SameWindowsByHand)->UseRealTime();

// Gives the same text on each run, with spaces for the wrapping to break at. The word index moves
// on every third step: i = 0 to 2 gives "sync ", 3 to 5 "folder ". The final resize may cut the
// last word to reach the exact length.
std::u16string Words(size_t length) {
    static const char16_t* kWords[] = {u"sync ", u"folder ", u"a ", u"transfer ", u"device ", u"quota ", u"link "};
    std::u16string text;
    for (size_t i = 0; text.size() < length; ++i) text += kWords[(i * 7 + i / 3) % 7];
    text.resize(length);
    return text;
}

// Sorts its own copy, so the caller's samples keep their order. With 1,000 samples 0.99 picks
// index 990, and the minimum keeps a fraction of 1 inside the list. The list must not be empty, as
// size() - 1 would wrap around.
double Percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())))];
}

// 1,000 keystrokes at the end of a wrapped edit holding 20,000 characters; the reference lays the
// same text out at the same width with DrawTextW (measuring only), in the same run.
void BM_TypeAtEndOfWrappedEdit(benchmark::State& state) {
    Start();
    using Clock = std::chrono::steady_clock;
    const std::u16string text = Words(20000);
    for (auto _ : state) {
        HWND parent = CreateWindowExW(0, u"#32770", u"", WS_POPUP, 0, 0, 500, 400, nullptr, nullptr, nullptr, nullptr);
        // A multiline edit without ES_AUTOHSCROLL wraps its text at the window's width.
        HWND edit = CreateWindowExW(0, u"Edit", text.c_str(), WS_CHILD | WS_VISIBLE | ES_MULTILINE, 0, 0, 404, 300,
                                    parent, nullptr, nullptr, nullptr);
        // Zero raises the text limit to its maximum, so length does not make the edit refuse
        // keystrokes.
        SendMessageW(edit, EM_LIMITTEXT, 0, 0);
        SendMessageW(edit, EM_SETSEL, text.size(), text.size());
        std::vector<double> keystrokes;
        for (int i = 0; i < 1000; ++i) {
            const auto begin = Clock::now();
            // Each ninth character is a space, so the typed text forms eight-letter words and goes
            // on wrapping.
            SendMessageW(edit, WM_CHAR, i % 9 == 8 ? u' ' : u'k', 0);
            // Keystrokes are timed one by one because percentiles need single samples; the
            // benchmark's own time also includes creating the windows.
            keystrokes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
        }
        std::vector<double> layouts;
        HDC dc = GetDC(nullptr);
        HGDIOBJ old = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
        for (int i = 0; i < 50; ++i) {
            // DT_CALCRECT writes the measured size back into the rectangle, so each run starts
            // with a fresh one of width 400.
            RECT rect{0, 0, 400, 0};
            const auto begin = Clock::now();
            DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &rect, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
            layouts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
        }
        // The device context gets its original font back before it is released.
        SelectObject(dc, old);
        ReleaseDC(nullptr, dc);
        DestroyWindow(parent);
        state.counters["p50_us"] = Percentile(keystrokes, 0.5);
        state.counters["p99_us"] = Percentile(keystrokes, 0.99);
        state.counters["layout_us"] = Percentile(layouts, 0.5);
    }
}
// The counters are overwritten on each pass, and one pass already yields 1,000 keystrokes and 50
// layouts.
BENCHMARK(BM_TypeAtEndOfWrappedEdit)->Iterations(1)->UseRealTime();

std::vector<uint8_t> HundredButtons() {
    DialogTemplateBytes t;
    // There is no DS_SETFONT here, so the items follow the title directly. The count of 100 must
    // match the loop.
    t.Header(WS_POPUP | WS_VISIBLE, 0, 100, 0, 0, 500, 400).W(0).W(0).S(u"Tabs");
    for (int i = 0; i < 100; ++i) {
        t.Item(WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, static_cast<int16_t>((i % 10) * 48 + 2),
               static_cast<int16_t>((i / 10) * 38 + 2), 44, 14, static_cast<DWORD>(100 + i))
            .W(0xFFFF)
            .W(0x80)
            .S(u"B")
            .W(0);
    }
    return t.b;
}

void BM_TabAcross100(benchmark::State& state) {
    Start();
    const std::vector<uint8_t> bytes = HundredButtons();
    HWND dialog =
        CreateDialogIndirectParamW(nullptr, reinterpret_cast<LPCDLGTEMPLATEW>(bytes.data()), nullptr, QuietProc, 0);
    for (auto _ : state) {
        // With both parameters zero the message moves the focus to the next tab stop and wraps
        // after the last, so 100 moves make one full round.
        for (int i = 0; i < 100; ++i) SendMessageW(dialog, WM_NEXTDLGCTL, 0, 0);
    }
    state.SetItemsProcessed(state.iterations() * 100);
    DestroyWindow(dialog);
}
BENCHMARK(BM_TabAcross100)->UseRealTime();

// The same focus moves, straight to each next button.
void BM_SetFocusAcross100(benchmark::State& state) {
    Start();
    const std::vector<uint8_t> bytes = HundredButtons();
    HWND dialog =
        CreateDialogIndirectParamW(nullptr, reinterpret_cast<LPCDLGTEMPLATEW>(bytes.data()), nullptr, QuietProc, 0);
    std::vector<HWND> buttons;
    // The handles are collected before timing starts, so the loop measures SetFocus without the
    // walk through the children.
    for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        buttons.push_back(child);
    }
    for (auto _ : state) {
        for (HWND button : buttons) SetFocus(button);
    }
    state.SetItemsProcessed(state.iterations() * 100);
    DestroyWindow(dialog);
}
BENCHMARK(BM_SetFocusAcross100)->UseRealTime();

}  // namespace

VESKU_BENCH_ROW("dialog: 50-item dialog from its template vs the same windows by hand",
                {"BM_DialogFromTemplate/real_time", "real_time"}, {"BM_SameWindowsByHand/real_time", "real_time"},
                vesku::bench::kLowerIsBetter, 0.5);
// Both sides come from one benchmark run: the median keystroke against the median layout, read
// from its counters.
VESKU_BENCH_ROW("edit: keystroke at the end of a wrapped 20,000-character edit, p50, vs DrawTextW layout",
                {"BM_TypeAtEndOfWrappedEdit/iterations:1/real_time", "p50_us"},
                {"BM_TypeAtEndOfWrappedEdit/iterations:1/real_time", "layout_us"}, vesku::bench::kLowerIsBetter, 0.5);
VESKU_BENCH_ROW("edit: keystroke at the end of a wrapped 20,000-character edit, p99, vs DrawTextW layout",
                {"BM_TypeAtEndOfWrappedEdit/iterations:1/real_time", "p99_us"},
                {"BM_TypeAtEndOfWrappedEdit/iterations:1/real_time", "layout_us"}, vesku::bench::kLowerIsBetter, 0.25);
VESKU_BENCH_ROW("dialog: Tab across 100 controls vs SetFocus on each", {"BM_TabAcross100/real_time", "real_time"},
                {"BM_SetFocusAcross100/real_time", "real_time"}, vesku::bench::kLowerIsBetter, 0.1);
