// Probes on Windows: one GET over WinHTTP.
#include "platform/Platform.h"

// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/windows/common.h"

namespace platform {

namespace {

class WinHttpHandle {
public:
    explicit WinHttpHandle(HINTERNET handle) : m_handle(handle) {}
    ~WinHttpHandle() {
        if (m_handle)
            WinHttpCloseHandle(m_handle);
    }
    WinHttpHandle(const WinHttpHandle&) = delete;
    WinHttpHandle& operator=(const WinHttpHandle&) = delete;
    HINTERNET Get() const { return m_handle; }

private:
    HINTERNET m_handle;
};

// One GET, start to end; true when a status line came back.
bool AskServer(const std::wstring& url, int timeoutMs) {
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts) || parts.nScheme != INTERNET_SCHEME_HTTP)
        return false;
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    const std::wstring path = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                              std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);

    WinHttpHandle session(WinHttpOpen(L"orvand-protocol-server", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                      WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session.Get())
        return false;
    WinHttpHandle connection(WinHttpConnect(session.Get(), host.c_str(), parts.nPort, 0));
    if (!connection.Get())
        return false;
    WinHttpHandle request(WinHttpOpenRequest(connection.Get(), L"GET", path.c_str(), nullptr,
                                             WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
    if (!request.Get())
        return false;
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request.Get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    // On the request handle: timeouts set on the session only are not
    // honoured everywhere.
    WinHttpSetTimeouts(request.Get(), timeoutMs, timeoutMs, timeoutMs, timeoutMs);
    if (!WinHttpSendRequest(request.Get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request.Get(), nullptr))
        return false;
    DWORD status = 0;
    DWORD size = sizeof status;
    return WinHttpQueryHeaders(request.Get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                               WINHTTP_NO_HEADER_INDEX) &&
           status != 0;
}

struct PendingAnswer {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool answered = false;
};

} // namespace

bool HttpAnswers(const std::string& url, long timeoutSeconds, const std::atomic<bool>& cancelled) {
    // The blocking calls run on a pool thread that owns every handle: a
    // caller who gives up returns at once, and the work ends by itself
    // within the time-outs.
    auto pending = std::make_shared<PendingAnswer>();
    const int timeoutMs = static_cast<int>(timeoutSeconds * 1000);
    RunDetached([pending, timeoutMs, wideUrl = Wide(wxString::FromUTF8(url))]() {
        const bool answered = AskServer(wideUrl, timeoutMs);
        std::lock_guard<std::mutex> lock(pending->mutex);
        pending->answered = answered;
        pending->done = true;
        pending->finished.notify_all();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    std::unique_lock<std::mutex> lock(pending->mutex);
    while (!pending->done && !cancelled.load() && std::chrono::steady_clock::now() < deadline)
        pending->finished.wait_for(lock, std::chrono::milliseconds(50));
    return pending->done && pending->answered;
}

} // namespace platform
