// The input demo: three plain windows and a script of what a user does to them, played by a user
// that is either injected input (headless) or XTest on a real X server.
//
// Windows (popups, each painted in its own colour with a darker caption band): "dragged" with a
// hover child, "resized" with an edit-like child that shows a caret while it has the focus, and
// "clicked" with a button-like child that captures the mouse while pressed. The caption band answers
// HTCAPTION and the bottom-right 12 x 12 corner HTBOTTOMRIGHT.
//
// Steps, each ending settled: "drag-caption" (dragged moves by kDragBy), "resize-corner" (resized
// grows by kResizeBy), "click-activate" (clicked becomes active), "press-hold" (the button child
// holds the capture), "hover-child" (the pointer rests on the hover child for the hover time),
// "focus-caret" (a click focuses the caret child).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/gui/window/window.h"

namespace vesku::test {

class InputDemoUser {
public:
    virtual ~InputDemoUser() = default;
    virtual void MoveTo(POINT screen) = 0;
    virtual void Button(bool down) = 0;  // the left button
    // Time passes for the program (its clock), e.g. to rest for the hover time.
    virtual void Rest(DWORD ms) = 0;
    // Everything done so far has been handled by our windows.
    virtual void Settle() = 0;
};

struct InputDemo {
    HWND dragged = nullptr;
    HWND resized = nullptr;
    HWND clicked = nullptr;
    HWND hoverChild = nullptr;
    HWND caretChild = nullptr;
    HWND button = nullptr;
    void Destroy();
};

// The window that had WM_MOUSEHOVER last, until it hears the leave (one demo at a time).
HWND InputDemoHovered();

constexpr POINT kDragBy{120, 60};
constexpr SIZE kResizeBy{80, 50};

// Shows the windows ("dragged" active, so "clicked" waits for its click).
InputDemo BuildInputDemo();

// Plays the steps; after(step name) runs after each.
void PlayInputDemo(const InputDemo& demo, InputDemoUser& user, const std::function<void(const char*)>& after);

// What the demo's windows show of the input state, one line: "active=clicked focus=- capture=button
// hover=- caret=- dragged=l,t,r,b resized=l,t,r,b" (windows by name, "-" for none).
std::string InputDemoState(const InputDemo& demo);
// The state each step leaves, in order: {step, state}.
struct InputDemoStep {
    const char* step;
    const char* state;
};
extern const InputDemoStep kInputDemoSteps[6];

// The desktop as composed, with the active (green), focus (blue), capture (red) and hover (yellow)
// windows outlined: 8-bit RGB rows.
std::vector<uint8_t> MarkedDesktop(const InputDemo& demo, int* width, int* height);

}  // namespace vesku::test
