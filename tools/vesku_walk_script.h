// The walk scripts of vesku-walk (tools/README.md): one step a line, read into steps the driver runs.
// No X here: the parser and the helpers the driver shares are tested without a display.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesku::tools::walk {

enum class Verb {
    kWindow,    // window TITLE [SECONDS]: a mapped window of the program titled TITLE
    kGone,      // gone TITLE [SECONDS]: no mapped window of the program titled TITLE
    kExpect,    // expect TITLE CONTROL [SECONDS]: the window shows that control
    kClick,     // click TITLE CONTROL: left click at the control's centre
    kDouble,    // double TITLE CONTROL
    kRight,     // right TITLE CONTROL
    kHover,     // hover TITLE CONTROL: the pointer comes to rest at the control's centre, without a click
    kDrag,      // drag TITLE CONTROL DX DY: press at the control, move by DX,DY, release
    kType,      // type TEXT
    kSecret,    // secret VARIABLE: types the environment variable's value, never shown
    kKey,       // key KEY...: each a keysym name, or modifiers and a keysym joined by '+'
    kTray,      // tray left|right|double: clicks the program's tray icon
    kMenu,      // menu TEXT [SECONDS]: picks the open menu's item of that text
    kLog,       // log TEXT [SECONDS]: the program's log gains a line holding TEXT
    kFile,      // file PATH [SECONDS]: PATH exists
    kExit,      // exit [SECONDS]: the program's process has ended
    kLaunch,    // launch: starts the program's executable once more, as a person starting it again
    kGeometry,  // geometry TITLE: prints the window's X geometry (for whoever reads the walk's output)
};

// How a step names a place in a window.
struct Control {
    enum class Kind { kText, kClass, kId, kAt } kind = Kind::kText;
    std::string text;  // kText: the control's or menu item's text; kClass: part of its class name
    int index = 1;     // kClass: the n-th such control (from 1, in the window's order)
    long id = 0;       // kId
    // kAt: a point of the window; a negative coordinate counts from the far edge, a percentage is of
    // the width or height.
    int x = 0, y = 0;
    bool xPercent = false, yPercent = false;
};

struct Step {
    int line = 0;
    Verb verb = Verb::kWindow;
    std::string title;               // window, gone, expect, click, double, right, hover, drag, geometry
    Control control;                 // expect, click, double, right, hover, drag
    std::vector<std::string> words;  // type/secret/menu/log/file: one text; key: the keys; tray: the button
    int dx = 0, dy = 0;              // drag
    std::optional<double> seconds;   // the step's own patience
};

struct Script {
    std::vector<Step> steps;
};

// Reads a script; on a fault answers nothing and sets `error` to "<line>: <reason>".
std::optional<Script> Parse(const std::string& text, std::string* error);

// "${NAME}" replaced by the variable's value (unset: empty); `lookup` answers null when unset.
std::string Expand(const std::string& text, const std::function<const char*(const std::string&)>& lookup);

// The verb's name as scripts write it.
const char* VerbName(Verb verb);

// A file name for the picture after a step: "NN_verb[_words].png", only letters, digits, '-' and '_'.
std::string ShotName(int number, const Step& step);

// The centre of the control line's rectangle of a _VESKU_CONTROLS text that matches `control`
// (docs/formats/x11-window-properties.md), in window coordinates; nothing when none matches. kAt is resolved
// against the window's `width` and `height`.
std::optional<std::pair<int, int>> Locate(const std::string& controls, const Control& control, int width, int height);

}  // namespace vesku::tools::walk
