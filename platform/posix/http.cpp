// HTTP on POSIX over libcurl: probes, a batch at once on the calling thread
// through the multi interface, and single requests that bring back a body.
#include "platform/Platform.h"

#include <curl/curl.h>

namespace platform {

namespace {

// How long the batch may wait on its sockets before it looks at the cancel
// flag again.
constexpr int kCancelCheckMs = 50;

// Reports the whole chunk as taken: a smaller count would make libcurl abort the transfer, and
// with no callback at all it would print the body to standard output.
size_t SwallowBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

// The caller owns the handle and has to clean it up; null means libcurl gave none. The timeout
// bounds the connection phase and, separately, the whole transfer including it.
CURL* NewRequest(const std::string& url, long timeoutSeconds) {
    CURL* curl = curl_easy_init();
    if (!curl)
        return nullptr;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, SwallowBody);
    // A redirect is not followed, so a 302 is itself the answer and its status is what callers
    // see.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty proxy also keeps proxy variables of the environment out.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // Keeps libcurl from using signals for its timeouts, which would not be sound in a program
    // with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    return curl;
}

struct BodySink {
    std::string body;
    size_t limit = 0;
};

// Returning less than was offered makes libcurl fail with CURLE_WRITE_ERROR. With a limit of 10
// and 8 bytes held, a chunk of 2 still fits, while one of 3 is refused whole.
size_t KeepBody(char* data, size_t size, size_t count, void* sink) {
    BodySink& into = *static_cast<BodySink*>(sink);
    const size_t bytes = size * count;
    // A longer body ends the transfer: nothing worth reading is that long.
    if (into.body.size() + bytes > into.limit)
        return 0;
    into.body.append(data, bytes);
    return bytes;
}

// A nonzero result makes libcurl abort the transfer, so a cancelled request ends as an error.
int CheckCancelled(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(cancelled)->load() ? 1 : 0;
}

} // namespace

// Blocks until the transfer ends, fails or is cancelled. An empty form sends a GET, any other a
// POST. An HTTP status such as 404 is no failure here: error is set only when the transfer itself
// fails, and body may then hold a part.
HttpReply HttpRequest(const std::string& url, const std::string& form, const std::string& referer,
                      long timeoutSeconds, size_t maxBody, const std::atomic<bool>& cancelled) {
    HttpReply reply;
    CURL* curl = NewRequest(url, timeoutSeconds);
    if (!curl) {
        reply.error = "no HTTP client";
        return reply;
    }
    BodySink sink;
    sink.limit = maxBody;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, KeepBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, CheckCancelled);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&cancelled));
    // Progress callbacks are off by default; without this CheckCancelled would not run.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    if (!referer.empty())
        curl_easy_setopt(curl, CURLOPT_REFERER, referer.c_str());
    if (!form.empty()) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
        // Also turns the request into a POST. libcurl keeps the pointer without copying, so form
        // has to live until the transfer is over.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
    }
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    if (result != CURLE_OK) {
        // The status line may have arrived before the failure, so it is cleared: a nonzero status
        // comes only with a completed transfer.
        reply.status = 0;
        reply.error = result == CURLE_WRITE_ERROR ? "the answer is too long"
                                                  : std::string(curl_easy_strerror(result));
    }
    reply.body = std::move(sink.body);
    curl_easy_cleanup(curl);
    return reply;
}

// Element i of the result belongs to urls[i]. On cancellation, answers already received still
// count and the rest stay false.
std::vector<bool> HttpAnswersAll(const std::vector<std::string>& urls, long timeoutSeconds,
                                 const std::atomic<bool>& cancelled) {
    std::vector<bool> answers(urls.size(), false);
    std::vector<CURL*> requests;
    // A null handle is kept in its place so that indexes still match the URLs.
    for (const std::string& url : urls)
        requests.push_back(NewRequest(url, timeoutSeconds));
    CURLM* multi = curl_multi_init();
    if (multi) {
        for (CURL* request : requests)
            if (request)
                curl_multi_add_handle(multi, request);
        int running = 0;
        while (!cancelled.load() && curl_multi_perform(multi, &running) == CURLM_OK && running)
            curl_multi_poll(multi, nullptr, 0, kCancelCheckMs, nullptr);
    }
    for (size_t i = 0; i < requests.size(); ++i) {
        if (!requests[i])
            continue;
        long responseCode = 0;
        curl_easy_getinfo(requests[i], CURLINFO_RESPONSE_CODE, &responseCode);
        // The code stays 0 until a response arrives, so any status counts as an answer, even a 500
        // or one whose body later timed out.
        answers[i] = responseCode != 0;
        if (multi)
            curl_multi_remove_handle(multi, requests[i]);
        curl_easy_cleanup(requests[i]);
    }
    if (multi)
        curl_multi_cleanup(multi);
    return answers;
}

bool HttpAnswers(const std::string& url, long timeoutSeconds, const std::atomic<bool>& cancelled) {
    return HttpAnswersAll({url}, timeoutSeconds, cancelled)[0];
}

} // namespace platform
