/*
 * Goes through the direct children of the X root window and looks for a viewable one whose
 * _NET_WM_PID property names the wanted process. The connection and the atom are taken once, in
 * the constructor, and serve later looks; without a connection the answer is false. During a look
 * the Xlib error handler, which is shared by the whole process, is exchanged and then put back.
 */
#include "bench/WindowWatch.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

// A window can go between listing and asking about it.
int IgnoreError(Display*, XErrorEvent*) {
    return 0;
}

} // namespace

WindowWatch::WindowWatch() : m_display(XOpenDisplay(nullptr)) {
    if (m_display)
        m_pidAtom = XInternAtom(m_display, "_NET_WM_PID", False);
}

WindowWatch::~WindowWatch() {
    if (m_display)
        XCloseDisplay(m_display);
}

bool WindowWatch::Mapped(pid_t pid) {
    if (!m_display)
        return false;
    // Xlib's default handler would end the program at the first window that has gone meanwhile.
    auto previous = XSetErrorHandler(IgnoreError);
    Window root = DefaultRootWindow(m_display);
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    bool found = false;
    if (XQueryTree(m_display, root, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !found; ++i) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(m_display, children[i], &attributes) ||
                attributes.map_state != IsViewable)
                continue;
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(m_display, children[i], m_pidAtom, 0, 1, False, XA_CARDINAL,
                                   &type, &format, &items, &after, &data) == Success &&
                data && items == 1 && format == 32)
                found = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
            if (data)
                XFree(data);
        }
        if (children)
            XFree(children);
    }
    // Errors arrive later than the requests that caused them; XSync brings them in while
    // IgnoreError is still set.
    XSync(m_display, False);
    XSetErrorHandler(previous);
    return found;
}
