// Plain HTTP requests to compare a watchdog tick with.
#pragma once

#include <string>

// One GET by libcurl's easy interface, a fresh handle each time; true when a
// status line came back.
bool EasyGet(const std::string& url, long timeoutSeconds);

// One GET by the curl command-line program.
bool CurlCommandGet(const std::string& url, long timeoutSeconds);

// True when something accepts connections on the loopback port.
bool PortAccepts(int port);
