// Probes on POSIX: GETs over libcurl, a batch at once on the calling thread
// through the multi interface.
#include "platform/Platform.h"

#include <curl/curl.h>

namespace platform {

namespace {

// How long the batch may wait on its sockets before it looks at the cancel
// flag again.
constexpr int kCancelCheckMs = 50;

size_t SwallowBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

CURL* NewRequest(const std::string& url, long timeoutSeconds) {
    CURL* curl = curl_easy_init();
    if (!curl)
        return nullptr;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, SwallowBody);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty proxy also keeps proxy variables of the environment out.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    return curl;
}

} // namespace

std::vector<bool> HttpAnswersAll(const std::vector<std::string>& urls, long timeoutSeconds,
                                 const std::atomic<bool>& cancelled) {
    std::vector<bool> answers(urls.size(), false);
    std::vector<CURL*> requests;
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
