// Helpers of the windowing tests.
//
// - PumpMessages: dispatches until nothing is retrievable (never waits).
// - MessageSpy: records sends (with their nesting depth), posts, dispatches and discards while it
//   lives, optionally only for chosen messages; Lines() renders them one per line for comparisons.
// - DumpTree: the window tree as indented text (class, text, rectangle, visibility).
// - WriteWindowMap: a PNG of the monitors, work areas and visible windows as class-coloured boxes.
// - ScreenshotPath: the one folder of pictures, <build>/screenshots/.
// - SaveWindowPicture: the screen around a window, as composed, into that folder.
// - CreateTestWindow: a window of the tests' own class whose messages go to a handler (a handler
//   that returns nothing leaves the message to DefWindowProcW).
// - CaptureDiagnostics: keeps the platform diagnostics sink's lines while it lives.
//
// All of them run on the test's thread; the spy and the capture are safe when other threads send,
// post or report meanwhile.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/base/diagnostics.h"
#include "platform/gui/window/message_source.h"
#include "platform/gui/window/window.h"

namespace vesku::test {

using TestHandler = std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)>;

// The tests' window class ("VeskuTestWindow", 2 * sizeof(LONG_PTR) extra bytes), registered on first use.
LPCWSTR TestClassName();

// Creates a window of the tests' class; `handler` sees its messages from the first one on.
HWND CreateTestWindow(DWORD exStyle, DWORD style, HWND parent, TestHandler handler = {}, RECT rect = {10, 20, 110, 80},
                      LPCWSTR text = u"", HMENU id = nullptr);

// The demo scene: a main window with a two-level child tree and a button, a topmost popup it owns,
// a tool window and a message-only window. Destroy() ends them all.
struct DemoScene {
    HWND main = nullptr;
    HWND panel = nullptr;
    HWND popup = nullptr;
    HWND tool = nullptr;
    HWND message = nullptr;
    void Destroy();
};
DemoScene BuildDemoScene();

// Dispatches every retrievable message of the calling thread; returns how many.
int PumpMessages();

class MessageSpy : public platform::gui::MessageTrace {
public:
    enum class Kind { kSent, kPosted, kDispatched, kDiscarded };
    struct Entry {
        Kind kind;
        HWND window;
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        int depth;  // sends only
    };

    // Records only `messages` when given, else every message.
    explicit MessageSpy(std::set<UINT> messages = {});
    ~MessageSpy() override;
    MessageSpy(const MessageSpy&) = delete;
    MessageSpy& operator=(const MessageSpy&) = delete;

    std::vector<Entry> Entries() const;
    // "sent 1 <name> WM_CREATE" style lines: kind, depth (sends), the window's name (from Name()),
    // the message's name.
    std::vector<std::string> Lines() const;
    void Clear();
    // Gives a window a name for Lines(); unnamed windows show as "?".
    void Name(HWND window, std::string name);

    void Sent(HWND window, UINT message, WPARAM wParam, LPARAM lParam, int depth) override;
    void Posted(const MSG& msg) override;
    void Dispatched(const MSG& msg) override;
    void Discarded(const MSG& msg) override;

private:
    void Add(const Entry& entry);
    std::set<UINT> m_messages;
    mutable std::mutex m_lock;
    std::vector<Entry> m_entries;
    std::vector<std::pair<HWND, std::string>> m_names;
    platform::gui::MessageTrace* m_previous;
};

// The message's name ("WM_SIZE") or its number.
std::string MessageName(UINT message);

// The tree under root (null: every top-level and message-only window), one window per line.
std::string DumpTree(HWND root = nullptr);

// The folder every test picture goes to (made when missing).
std::filesystem::path ScreenshotPath(const std::string& fileName);

// Writes 8-bit RGB rows (width * 3 bytes each) as a PNG; false when the file cannot be written.
bool WritePng(const std::filesystem::path& file, int width, int height, const std::vector<uint8_t>& rgb);

// Writes what the screen shows around `window` (its rectangle grown by `margin` on every side), every window
// composed, to ScreenshotPath(`fileName`); false when there is nothing to show or the file cannot be written.
bool SaveWindowPicture(HWND window, const std::string& fileName, int margin = 0);

// Writes the window map of the current display and windows; false when the file cannot be written.
bool WriteWindowMap(const std::filesystem::path& file);

class CaptureDiagnostics : public platform::DiagnosticsSink {
public:
    CaptureDiagnostics();
    ~CaptureDiagnostics() override;
    CaptureDiagnostics(const CaptureDiagnostics&) = delete;
    CaptureDiagnostics& operator=(const CaptureDiagnostics&) = delete;
    void Write(std::string_view line) override;
    std::vector<std::string> Lines() const;

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
    platform::DiagnosticsSink* m_previous;
};

}  // namespace vesku::test
