// The reference for the start-up-to-tray-icon benchmark: the plainest X program that docks an icon in
// the system tray of DISPLAY (a 24 x 24 window filled with one colour, asked for by the embedding
// protocol's dock request), then waits until it is killed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>

int main() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 1;
    const int screen = DefaultScreen(display);
    char selection[32];
    std::snprintf(selection, sizeof selection, "_NET_SYSTEM_TRAY_S%d", screen);
    const Atom trayAtom = XInternAtom(display, selection, False);
    const Atom opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
    const Atom xembedInfo = XInternAtom(display, "_XEMBED_INFO", False);
    XSetWindowAttributes attributes{};
    attributes.background_pixel = 0x3A6EA5;
    const Window icon = XCreateWindow(display, RootWindow(display, screen), 0, 0, 24, 24, 0, CopyFromParent,
                                      InputOutput, CopyFromParent, CWBackPixel, &attributes);
    XSizeHints hints{};
    hints.flags = PMinSize | PBaseSize;
    hints.min_width = hints.base_width = 24;
    hints.min_height = hints.base_height = 24;
    XSetWMNormalHints(display, icon, &hints);
    const long info[2] = {0, 1};  // version 0, mapped
    XChangeProperty(display, icon, xembedInfo, xembedInfo, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(info), 2);
    const Window tray = XGetSelectionOwner(display, trayAtom);
    if (tray == 0) return 2;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = tray;
    event.xclient.message_type = opcode;
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 0;  // SYSTEM_TRAY_REQUEST_DOCK
    event.xclient.data.l[2] = static_cast<long>(icon);
    XSendEvent(display, tray, False, NoEventMask, &event);
    XFlush(display);
    for (;;) {
        XNextEvent(display, &event);
    }
}
