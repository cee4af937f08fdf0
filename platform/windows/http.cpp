// HTTP on Windows over WinHTTP: probes, each GET on a thread of the system's
// pool, and single requests that bring back a body.
#include "platform/Platform.h"

// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/windows/common.h"

namespace platform {

namespace {

// Owns one WinHTTP handle and closes it at the end of the scope. It holds null when the opening
// call failed, so users test Get() before going on. Two owners would close a handle twice, hence
// no copying. Session, connection and request are declared in that order and so close in reverse.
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
    // Nonzero lengths with null pointers ask WinHttpCrackUrl for pointers into the URL itself.
    // Those pieces are not zero-terminated, so host and path are built from pointer and length. A
    // URL with path /a and query ?b=1 is requested as /a?b=1.
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    // Only plain HTTP is probed: an https URL counts as unanswered without a connection being
    // tried.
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
    // A redirect is itself an answer: a 302 makes the probe true, and the target it names is never
    // contacted.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request.Get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    // On the request handle: timeouts set on the session only are not
    // honoured everywhere.
    WinHttpSetTimeouts(request.Get(), timeoutMs, timeoutMs, timeoutMs, timeoutMs);
    if (!WinHttpSendRequest(request.Get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request.Get(), nullptr))
        return false;
    // WINHTTP_QUERY_FLAG_NUMBER stores the status as a DWORD, and size must hold the room
    // available on entry. The value is not judged: 404 or 500 proves a running server just as 200
    // does.
    DWORD status = 0;
    DWORD size = sizeof status;
    return WinHttpQueryHeaders(request.Get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                               WINHTTP_NO_HEADER_INDEX) &&
           status != 0;
}

// Has to be called right after the failing call, before the handles close on return, as a later
// system call may replace the code. Error 5 from WinHttpOpen reads "WinHttpOpen failed (error 5)".
std::string LastError(const char* what) {
    return std::string(what) + " failed (error " + std::to_string(GetLastError()) + ")";
}

// The request of HttpRequest, on the calling thread.
HttpReply Exchange(const std::wstring& url, const std::string& form, const std::wstring& referer,
                   int timeoutMs, size_t maxBody, const std::atomic<bool>& cancelled) {
    HttpReply reply;
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
        reply.error = "not an HTTP URL";
        return reply;
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    const std::wstring path = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                              std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    WinHttpHandle session(WinHttpOpen(L"orvand-protocol-server", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                      WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session.Get()) {
        reply.error = LastError("WinHttpOpen");
        return reply;
    }
    WinHttpHandle connection(WinHttpConnect(session.Get(), host.c_str(), parts.nPort, 0));
    if (!connection.Get()) {
        reply.error = LastError("WinHttpConnect");
        return reply;
    }
    // The form alone picks the method: an empty one means GET, so a POST without a body cannot be
    // asked for.
    const bool post = !form.empty();
    WinHttpHandle request(
        WinHttpOpenRequest(connection.Get(), post ? L"POST" : L"GET", path.c_str(), nullptr,
                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                           parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
    if (!request.Get()) {
        reply.error = LastError("WinHttpOpenRequest");
        return reply;
    }
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request.Get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    // The limit applies to resolving, connecting, sending and receiving separately, so a slow
    // exchange can last longer in total than timeoutMs.
    WinHttpSetTimeouts(request.Get(), timeoutMs, timeoutMs, timeoutMs, timeoutMs);
    // As a header of its own: not every WinHTTP sends the referrer given to
    // WinHttpOpenRequest.
    std::wstring headers;
    if (!referer.empty())
        headers += L"Referer: " + referer + L"\r\n";
    if (post)
        headers += L"Content-Type: application/x-www-form-urlencoded\r\n";
    // A header length of -1 has WinHTTP measure the zero-terminated string. Both size arguments
    // are the form's length, so the whole body goes with this call and no WinHttpWriteData has to
    // follow.
    if (!WinHttpSendRequest(request.Get(),
                            headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1L),
                            post ? const_cast<char*>(form.data()) : WINHTTP_NO_REQUEST_DATA,
                            static_cast<DWORD>(form.size()), static_cast<DWORD>(form.size()), 0) ||
        !WinHttpReceiveResponse(request.Get(), nullptr)) {
        reply.error = LastError("the request");
        return reply;
    }
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request.Get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        reply.error = LastError("reading the status");
        return reply;
    }
    char buffer[8192];
    for (;;) {
        // Looked at between reads only: a read that blocks is not interrupted. What was read so
        // far stays in the body, so error has to be checked before the body is used.
        if (cancelled.load()) {
            reply.error = "cancelled";
            return reply;
        }
        DWORD read = 0;
        if (!WinHttpReadData(request.Get(), buffer, sizeof buffer, &read)) {
            reply.error = LastError("reading the answer");
            return reply;
        }
        if (read == 0)
            break;
        // A longer body is not one worth reading.
        if (reply.body.size() + read > maxBody) {
            // The test comes before the append, so the body never grows past maxBody. With maxBody
            // 10000 and 8192 bytes held, 1808 more are accepted and 1809 end the request with an
            // empty body.
            reply.body.clear();
            reply.error = "the answer is too long";
            return reply;
        }
        reply.body.append(buffer, read);
    }
    // Set last, once the whole body is in: the failing returns above leave status at its default
    // and fill error instead.
    reply.status = static_cast<long>(status);
    return reply;
}

// The answers of one batch, filled in by pool threads.
struct PendingAnswers {
    explicit PendingAnswers(size_t count) : answers(count, false), outstanding(count) {}
    std::mutex mutex;
    std::condition_variable finished;
    // vector<bool> packs its elements into shared words, so even writes to different indexes need
    // the mutex.
    std::vector<bool> answers;
    size_t outstanding;
};

} // namespace

std::vector<bool> HttpAnswersAll(const std::vector<std::string>& urls, long timeoutSeconds,
                                 const std::atomic<bool>& cancelled) {
    // Each GET blocks a thread of the system pool, which owns its handles:
    // a caller who gives up returns at once, and the work ends by itself
    // within the time-outs. The pool's threads are kept between batches.
    auto pending = std::make_shared<PendingAnswers>(urls.size());
    const int timeoutMs = static_cast<int>(timeoutSeconds * 1000);
    for (size_t index = 0; index < urls.size(); ++index) {
        // The job holds its own share of pending and its own copy of the URL, because it may
        // finish after HttpAnswersAll has returned. Nothing in it may refer to the caller's
        // variables.
        RunDetached([pending, index, timeoutMs, wideUrl = Wide(wxString::FromUTF8(urls[index]))]() {
            const bool answered = AskServer(wideUrl, timeoutMs);
            std::lock_guard<std::mutex> lock(pending->mutex);
            pending->answers[index] = answered;
            --pending->outstanding;
            pending->finished.notify_all();
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    std::unique_lock<std::mutex> lock(pending->mutex);
    // Setting cancelled notifies nobody, so the wait is cut into slices of 50 ms to notice it
    // soon. The lock is held again after each slice and kept for the return, which copies the
    // answers while late jobs may still want to write theirs.
    while (pending->outstanding > 0 && !cancelled.load() &&
           std::chrono::steady_clock::now() < deadline)
        pending->finished.wait_for(lock, std::chrono::milliseconds(50));
    // Requests still under way count as unanswered.
    return pending->answers;
}

HttpReply HttpRequest(const std::string& url, const std::string& form, const std::string& referer,
                      long timeoutSeconds, size_t maxBody, const std::atomic<bool>& cancelled) {
    return Exchange(Wide(wxString::FromUTF8(url)), form, Wide(wxString::FromUTF8(referer)),
                    static_cast<int>(timeoutSeconds * 1000), maxBody, cancelled);
}

bool HttpAnswers(const std::string& url, long timeoutSeconds, const std::atomic<bool>& cancelled) {
    // The vector has one element per URL whatever ended the wait, so index 0 exists even after a
    // cancel.
    return HttpAnswersAll({url}, timeoutSeconds, cancelled)[0];
}

} // namespace platform
