// A drag source of another program, for the X drop target's tests: on a connection and thread of its own it
// enters the target with a uri list, moves through points (waiting at each for the target's answer and
// keeping it), then drops, serves the selection and waits for the finish.
#pragma once

#include "platform/gui/window/window_types.h"
// After the project's headers: Xlib's None, Bool and Status macros would break them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesku::test {

class XdndSource {
public:
    static constexpr int kPatienceMs = 15000;

    // What the target said of a position (its XdndStatus).
    struct Answer {
        bool accepted = false;
        std::string action;  // the atom's name ("XdndActionCopy"), empty for none
    };

    // `uriList`: what the drop carries ("file:///..." lines ended by "\r\n"); `points`: root coordinates
    // visited in turn; `pauseMs`: the time spent at the last point before the drop.
    XdndSource(const std::string& display, ::Window target, std::vector<POINT> points, std::string uriList,
               int pauseMs = 0)
        : m_target(target), m_points(std::move(points)), m_list(std::move(uriList)), m_pauseMs(pauseMs) {
        m_display = XOpenDisplay(display.c_str());
    }
    ~XdndSource() {
        Join();
        if (m_display != nullptr) XCloseDisplay(m_display);
    }
    void Start() {
        m_thread = std::thread([this] { Run(); });
    }
    void Join() {
        if (m_thread.joinable()) m_thread.join();
    }
    std::vector<Answer> Answers() {
        std::lock_guard lock(m_mutex);
        return m_answers;
    }

    std::atomic<bool> accepted{false};  // the last answer's
    std::atomic<bool> finished{false};
    std::atomic<bool> done{false};
    std::atomic<long> finishedAction{0};
    Atom copyAtom = 0;

private:
    Atom A(const char* name) { return XInternAtom(m_display, name, False); }
    void Send(const char* type, long l1, long l2, long l3, long l4) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = m_target;
        event.xclient.message_type = A(type);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(m_window);
        event.xclient.data.l[1] = l1;
        event.xclient.data.l[2] = l2;
        event.xclient.data.l[3] = l3;
        event.xclient.data.l[4] = l4;
        XSendEvent(m_display, m_target, False, NoEventMask, &event);
        XFlush(m_display);
    }
    // Handles events until `stop` holds or the patience ends.
    template <class Stop>
    void Serve(Stop stop, int patienceMs = kPatienceMs) {
        for (int waited = 0; waited < patienceMs && !stop(); waited += 10) {
            while (XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
                Handle(event);
            }
            if (stop()) return;
            pollfd fd{ConnectionNumber(m_display), POLLIN, 0};
            ::poll(&fd, 1, 10);
        }
    }
    void Handle(const XEvent& event) {
        if (event.type == ClientMessage && event.xclient.message_type == A("XdndStatus")) {
            Answer answer;
            answer.accepted = (event.xclient.data.l[1] & 1) != 0;
            if (event.xclient.data.l[4] != 0) {
                if (char* name = XGetAtomName(m_display, static_cast<Atom>(event.xclient.data.l[4]))) {
                    answer.action = name;
                    XFree(name);
                }
            }
            accepted = answer.accepted;
            std::lock_guard lock(m_mutex);
            m_answers.push_back(answer);
            ++m_answerCount;
        } else if (event.type == ClientMessage && event.xclient.message_type == A("XdndFinished")) {
            finishedAction = event.xclient.data.l[2];
            finished = true;
        } else if (event.type == SelectionRequest) {
            const XSelectionRequestEvent& request = event.xselectionrequest;
            XChangeProperty(m_display, request.requestor, request.property, request.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(m_list.data()), static_cast<int>(m_list.size()));
            XEvent reply{};
            reply.xselection.type = SelectionNotify;
            reply.xselection.requestor = request.requestor;
            reply.xselection.selection = request.selection;
            reply.xselection.target = request.target;
            reply.xselection.property = request.property;
            reply.xselection.time = request.time;
            XSendEvent(m_display, request.requestor, False, NoEventMask, &reply);
            XFlush(m_display);
        }
    }
    void Run() {
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
        copyAtom = A("XdndActionCopy");
        XSetSelectionOwner(m_display, A("XdndSelection"), m_window, CurrentTime);
        Send("XdndEnter", 5L << 24, static_cast<long>(A("text/uri-list")), 0, 0);
        for (const POINT& point : m_points) {
            const int before = m_answerCount;
            Send("XdndPosition", 0, (point.x << 16) | point.y, CurrentTime, static_cast<long>(copyAtom));
            Serve([&] { return m_answerCount > before; });
        }
        if (m_pauseMs > 0) Serve([] { return false; }, m_pauseMs);
        Send("XdndDrop", 0, CurrentTime, 0, 0);
        Serve([this] { return finished.load(); });
        done = true;
    }

    ::Display* m_display = nullptr;
    ::Window m_target;
    ::Window m_window = 0;
    std::vector<POINT> m_points;
    std::string m_list;
    int m_pauseMs;
    int m_answerCount = 0;  // the source thread's own
    std::mutex m_mutex;
    std::vector<Answer> m_answers;
    std::thread m_thread;
};

}  // namespace vesku::test
