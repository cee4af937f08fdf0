// A private Apache httpd in front of the four instances, as the stack's web
// server: a balancer over 3000-3003 with its defaults, and its manager page
// on /balancer-manager for the loopback only. Its own configuration,
// ServerRoot and port; never the system's service.
#pragma once

#include "support/Common.h"

#include <atomic>
#include <string>
#include <thread>

class FrontServer {
public:
    // extra: more configuration, inside the server.
    explicit FrontServer(int port, const std::string& extra = std::string());
    ~FrontServer();
    FrontServer(const FrontServer&) = delete;
    FrontServer& operator=(const FrontServer&) = delete;

    // Started and answering on its port.
    bool Ready() const { return m_ready; }
    int Port() const { return m_port; }
    std::string Url(const std::string& path) const;
    std::string ManagerUrl() const { return Url("/balancer-manager"); }
    // The manager page's machine-readable form.
    std::string ManagerPage() const;
    std::string ErrorLog() const;

private:
    int m_port;
    TempDir m_root;
    std::string m_dir;
    long m_pid = 0;
    bool m_ready = false;
};

// Whether Debian's apache2-bin is installed.
bool FrontServerAvailable();

// One GET with a Referer; the status (0: none) and the body in *body.
long HttpGet(const std::string& url, std::string* body = nullptr, long timeoutSeconds = 5);

// Requests to url, one after another on a thread of their own, until
// Finish; those that bring back no 200 are counted.
class FrontClient {
public:
    explicit FrontClient(const std::string& url);
    ~FrontClient() { Finish(); }
    void Finish();
    int Sent() const { return m_sent; }
    int Failed() const { return m_failed; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_sent{0};
    std::atomic<int> m_failed{0};
    std::thread m_thread;
};
