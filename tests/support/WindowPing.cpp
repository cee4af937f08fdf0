/*
 * Sends one ping message to a window over an X connection of its own and measures how long the
 * reply takes. The connection is opened and closed within the call, so its events stay apart from
 * the toolkit's. A reply counts when both the ping atom and the stamp match; between looks the
 * loop sleeps in poll for the rest of the time.
 */
#include "support/WindowPing.h"

#include <X11/Xlib.h>

#include <chrono>
#include <poll.h>

long PingWindow(unsigned long window, int timeoutMs) {
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return -1;
    // The answer goes to the root window, to whoever watches its children.
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
    static long stamp = 1;
    // A fresh number for each ping, so a late answer to an earlier one is not taken for this one.
    const long sent = ++stamp;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(ping);
    event.xclient.data.l[1] = sent;
    event.xclient.data.l[2] = static_cast<long>(window);
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);

    const auto start = std::chrono::steady_clock::now();
    long answered = -1;
    for (;;) {
        const long elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
        // Xlib's own queue is emptied before polling, because poll sees the socket and not events
        // already read from it.
        while (answered < 0 && XPending(display)) {
            XEvent reply;
            XNextEvent(display, &reply);
            if (reply.type == ClientMessage && reply.xclient.message_type == protocols &&
                static_cast<Atom>(reply.xclient.data.l[0]) == ping &&
                reply.xclient.data.l[1] == sent)
                answered = elapsed;
        }
        if (answered >= 0 || elapsed >= timeoutMs)
            break;
        pollfd ready{ConnectionNumber(display), POLLIN, 0};
        poll(&ready, 1, static_cast<int>(timeoutMs - elapsed));
    }
    XCloseDisplay(display);
    return answered;
}
