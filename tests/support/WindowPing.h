// Whether a window's event loop answers, asked the way a window manager asks
// (_NET_WM_PING): the toolkit answers from its event loop, so a loop held
// up anywhere answers late or never.
#pragma once

// Milliseconds until the window answered one ping; -1 when no answer came
// within timeoutMs.
long PingWindow(unsigned long window, int timeoutMs);
