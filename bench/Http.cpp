/*
 * Asks a server whether it answers in three ways that share no state: a libcurl request inside
 * this process, a curl program started for the one request, and a bare TCP connection to the
 * loopback address.
 */
#include "bench/Http.h"

#include "support/ManagerProcess.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// libcurl takes a count other than the one it handed over as a write error, so claiming the whole
// block drops the body and lets the transfer go on.
size_t Discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

} // namespace

bool EasyGet(const std::string& url, long timeoutSeconds) {
    CURL* handle = curl_easy_init();
    if (!handle)
        return false;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, Discard);
    // An empty string switches proxies off, even one named in the environment.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    // Keeps libcurl from using signals for its time-outs; callers also run this on threads of
    // their own.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // CURLOPT_FAILONERROR is not set, so a 404 or a 500 counts as an answer too.
    const bool answered = curl_easy_perform(handle) == CURLE_OK;
    curl_easy_cleanup(handle);
    return answered;
}

bool CurlCommandGet(const std::string& url, long timeoutSeconds) {
    int status = -1;
    // Without -f curl ends with 0 for an HTTP error status as well, which agrees with EasyGet.
    CommandOutput({"curl", "-s", "-o", "/dev/null", "--noproxy", "*", "--max-time",
                   std::to_string(timeoutSeconds), url},
                  &status);
    return status == 0;
}

bool PortAccepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}
