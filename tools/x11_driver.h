// Driving an X server from outside as a person at it would, over one's own connection: the pointer and
// the keyboard through XTest (a key the server's keymap lacks is put on a spare keycode first, as a
// keyboard layout would have it), top-level windows found by name, their properties read, the root
// captured. vesku-walk drives the program with it; the end-to-end tests' users drive the display stack
// and the gallery with it.
//
// Every call takes the caller's connection and sends on it; none waits for the program on the other
// side. One thread per connection.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesku::tools::x11 {

// Whether the server has XTest (a connection without it cannot drive anything).
bool HasXTest(::Display* display);

// ---- Pointer ----

void MoveTo(::Display* display, int x, int y);
// `times` presses and releases of `button` at x, y, each flushed to the server.
void Click(::Display* display, int button, int x, int y, int times = 1);
// Pressed at x0, y0, moved there in `steps` even steps (with `pauseMs` before each, and before the release,
// for a program in another process to see each as a move), released at x1, y1.
void Drag(::Display* display, int button, int x0, int y0, int x1, int y1, int steps, int pauseMs);

// ---- Keyboard ----

// The code points of UTF-8 text (a cut-off sequence ends the text).
std::vector<char32_t> DecodeUtf8(std::string_view utf8);
// The keysym that types a character.
KeySym KeysymOf(char32_t character);
// The keycode that types keysym (`shift`: at the shifted level); a keysym the keymap has at no level a plain
// or shifted press reaches is put on a spare keycode first. 0 when no keycode is spare.
KeyCode CodeOf(::Display* display, KeySym keysym, bool* shift);
void Press(::Display* display, KeyCode code, bool down);
// Types UTF-8 text, a key (with Shift where the keymap needs it) per character; false at the first character
// no key can type, the characters before it typed.
bool Type(::Display* display, std::string_view utf8);

// ---- Windows ----

// A window's property as text: an 8-bit property's bytes, a 32-bit one's first item in decimal (an empty
// text for other formats); nothing when the window has no such property (or is gone).
std::optional<std::string> Property(::Display* display, ::Window window, const char* name,
                                    size_t maxBytes = size_t{1} << 20);
// Sends our program's window a _VESKU_ECHO client message with `value` and syncs; the program writes
// `value` back as the window's _VESKU_ECHO property once it has answered what came before
// (docs/formats/x11-window-properties.md).
void SendEcho(::Display* display, ::Window window, long value);
// The first child of the root whose _NET_WM_NAME is `name` (0: none).
::Window TopLevelNamed(::Display* display, const std::string& name);

// ---- Pictures ----

// The root's pixels as 8-bit RGB rows, with its size; empty when the server gave no image.
std::vector<uint8_t> RootRgb(::Display* display, int* width, int* height);
// Writes 8-bit RGB rows as a PNG; false when the file cannot be written.
bool WritePng(const std::filesystem::path& file, const std::vector<uint8_t>& rgb, int width, int height);

}  // namespace vesku::tools::x11
