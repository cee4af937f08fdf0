// Whether a process has a top-level window mapped on the X display.
#pragma once

#include <sys/types.h>

// Opens its own connection to the display of $DISPLAY.
class WindowWatch {
public:
    WindowWatch();
    ~WindowWatch();
    WindowWatch(const WindowWatch&) = delete;
    WindowWatch& operator=(const WindowWatch&) = delete;

    bool Connected() const { return m_display != nullptr; }
    // True when a viewable top-level window says it belongs to pid.
    bool Mapped(pid_t pid);

private:
    struct _XDisplay* m_display = nullptr;
    unsigned long m_pidAtom = 0;
};
