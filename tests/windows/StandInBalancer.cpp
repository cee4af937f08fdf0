/*
 * Runs a small HTTP server on the loopback address that plays a balancer manager for four workers,
 * on ports 3000 to 3003, and records how it is used. One thread accepts connections and hands each
 * to a thread of its own, which reads the request, lets Respond apply a POST form to the worker
 * flags, and sends back an XML page of the workers' state. The flags and counters are shared
 * between those threads and the accessors, so both sides take m_mutex. The callbacks and
 * slowLookMs are read without it and need to be set before the first request arrives.
 */
#include "StandInBalancer.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <map>

namespace {

// Page publishes this value and Respond refuses a POST that does not send it back, so a client has
// to read the page before it can change a worker.
const char kNonce[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

std::string FormDecode(const std::string& text) {
    std::string decoded;
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '+') {
            // Form encoding writes a space as a plus sign; a literal plus arrives as %2B.
            decoded += ' ';
        } else if (text[at] == '%' && at + 2 < text.size()) {
            // "%3A" becomes ":". An escape cut short by the end of the text fails the length test
            // above and is copied as it stands.
            decoded += static_cast<char>(std::stoi(text.substr(at + 1, 2), nullptr, 16));
            at += 2;
        } else {
            decoded += text[at];
        }
    }
    return decoded;
}

std::map<std::string, std::string> Form(const std::string& body) {
    std::map<std::string, std::string> fields;
    size_t at = 0;
    // The bound is inclusive so that the last pair, which has no '&' after it, is still read; its
    // end equals body.size(), and the step past it ends the loop. An empty body gives one empty
    // pair, which has no '=' and is dropped.
    while (at <= body.size()) {
        const size_t end = std::min(body.find('&', at), body.size());
        const std::string pair = body.substr(at, end - at);
        const size_t equals = pair.find('=');
        if (equals != std::string::npos)
            fields[FormDecode(pair.substr(0, equals))] = FormDecode(pair.substr(equals + 1));
        at = end + 1;
    }
    return fields;
}

std::string Reply(int status, const char* reason, const std::string& type,
                  const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

} // namespace

StandInBalancer::StandInBalancer(int port, Answer answer, int busyMs)
    : m_port(port), m_answer(answer), m_busyMs(busyMs) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // When the port can't be taken, no thread is started and m_socket keeps its initial value.
    if (listener == INVALID_SOCKET ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0) {
        if (listener != INVALID_SOCKET)
            closesocket(listener);
        return;
    }
    m_socket = listener;
    // Started last, because Serve reads m_socket as soon as it runs.
    m_thread = std::thread([this] { Serve(); });
}

StandInBalancer::~StandInBalancer() {
    // The order matters: Serve notices the flag within about 100 ms and joins the answering
    // threads, and only after that may the listener be closed and Winsock released. A connection
    // still being read can hold this up until its receive times out.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (Listening())
        closesocket(static_cast<SOCKET>(m_socket));
    WSACleanup();
}

std::string StandInBalancer::ManagerUrl() const {
    return "http://127.0.0.1:" + std::to_string(m_port) + "/balancer-manager";
}

std::vector<StandInBalancer::Change> StandInBalancer::Changes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_changes;
}

// A high-water mark: it stays at 2 if two workers were once draining together, even after both are
// released.
int StandInBalancer::MostDraining() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mostDraining;
}

std::vector<int> StandInBalancer::BusyReads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Element i belongs to port 3000 + i.
    return std::vector<int>(m_busyReads, m_busyReads + 4);
}

int StandInBalancer::BusyReadsAfterTheStop() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_busyReadsAfterTheStop;
}

int StandInBalancer::Refused() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_refused;
}

std::vector<bool> StandInBalancer::Draining() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::vector<bool>(m_draining, m_draining + 4);
}

// One request per connection, answered and closed.
void StandInBalancer::Serve() {
    const SOCKET listener = static_cast<SOCKET>(m_socket);
    while (!m_stop) {
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(listener, &ready);
        // 100,000 microseconds, so m_stop is looked at about ten times a second while no client
        // connects.
        timeval wait{0, 100000};
        if (select(0, &ready, nullptr, nullptr, &wait) <= 0)
            continue;
        SOCKET client = accept(listener, nullptr, nullptr);
        // A thread per connection keeps a reply held up in SlowLook from blocking other clients.
        // Only the serving thread touches m_answering, so it needs no lock.
        if (client != INVALID_SOCKET)
            m_answering.emplace_back([this, client] { AnswerConnection(client); });
    }
    for (std::thread& thread : m_answering)
        thread.join();
}

void StandInBalancer::AnswerConnection(unsigned long long socket) {
    const SOCKET client = static_cast<SOCKET>(socket);
    // Milliseconds for each recv. A silent client ends the read loop, and whatever has arrived by
    // then goes to Respond.
    DWORD limit = 5000;
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
               sizeof limit);
    std::string request;
    char buffer[4096];
    size_t headerEnd = std::string::npos;
    size_t length = 0;
    for (;;) {
        // With the blank line at offset 200 and a Content-Length of 50, reading stops once 200 + 4
        // + 50 = 254 bytes are in. Without the header the length stays 0 and the headers alone
        // complete the request.
        if (headerEnd != std::string::npos && request.size() >= headerEnd + 4 + length)
            break;
        const int got = recv(client, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        request.append(buffer, got);
        // The whole request is searched, not just the new piece, since the separator may be split
        // between two receives.
        if (headerEnd == std::string::npos &&
            (headerEnd = request.find("\r\n\r\n")) != std::string::npos) {
            std::string headers = request.substr(0, headerEnd);
            for (char& c : headers)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            const size_t field = headers.find("\r\ncontent-length:");
            // 17 is the length of the searched text, line break included; stoul skips the space
            // that follows it.
            if (field != std::string::npos)
                length = std::stoul(headers.substr(field + 17));
        }
    }
    const std::string reply = Respond(request);
    send(client, reply.data(), static_cast<int>(reply.size()), 0);
    shutdown(client, SD_SEND);
    closesocket(client);
}

// Delays one page read for a worker that is still draining although its old process is gone and
// its port answers again. Each drain or release accepted by Respond re-arms the delay for that
// worker.
void StandInBalancer::SlowLook() {
    std::vector<int> returned;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int index = 0; index < 4; ++index)
            if (m_draining[index] && !m_slowed[index])
                returned.push_back(3000 + index);
    }
    // The callbacks run without the mutex, so a slow one does not block other requests.
    for (int port : returned)
        if (oldProcessAlive && !oldProcessAlive(port) && answering && answering(port)) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Two reads can both have listed this port before either marked it; the second
                // check lets only one of them sleep.
                if (m_slowed[port - 3000])
                    continue;
                m_slowed[port - 3000] = true;
            }
            // Sleeps after the lock is released, and before Respond builds the page, so the page
            // shows the state at the end of the delay.
            Sleep(static_cast<DWORD>(slowLookMs));
            return;
        }
}

std::string StandInBalancer::Respond(const std::string& request) {
    if (m_answer == Answer::NotFound)
        return Reply(404, "Not Found", "text/html", "<html><body>Not Found</body></html>");
    if (m_answer == Answer::Garbage)
        return Reply(200, "OK", "text/xml", std::string("\x01\xff<httpd:balancer>garbage", 26));
    const size_t bodyAt = request.find("\r\n\r\n");
    if (request.compare(0, 4, "GET ") == 0 && slowLookMs > 0)
        SlowLook();
    if (request.compare(0, 5, "POST ") == 0 && bodyAt != std::string::npos) {
        std::map<std::string, std::string> form = Form(request.substr(bodyAt + 4));
        const std::string member = form["w"];
        const int port = member.size() > 4 ? std::atoi(member.c_str() + member.size() - 4) : 0;
        const bool known =
            member == "http://127.0.0.1:" + std::to_string(port) && port >= 3000 && port < 3004;
        const bool drain = form["w_status_N"] == "1";
        if (form["b"] != "orvand" || form["nonce"] != kNonce || !known ||
            (form["w_status_N"] != "1" && form["w_status_N"] != "0")) {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A refused change still gets the ordinary page with status 200; only this counter
            // shows it.
            ++m_refused;
        } else {
            // Looked at before the change is taken, as the manager's request
            // arrives.
            Change change;
            change.port = port;
            change.drain = drain;
            change.oldProcessAlive = oldProcessAlive && oldProcessAlive(port);
            change.answering = answering && answering(port);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_changes.push_back(change);
            m_draining[port - 3000] = drain;
            m_slowed[port - 3000] = false;
            // Draining a worker again restarts its busy period.
            m_drainedAt[port - 3000] = GetTickCount64();
            int draining = 0;
            for (bool flag : m_draining)
                draining += flag ? 1 : 0;
            m_mostDraining = std::max(m_mostDraining, draining);
        }
    }
    std::vector<int> busyPorts;
    // Page locks m_mutex itself, so it must be called with the mutex free.
    const std::string page = Page(&busyPorts);
    for (int port : busyPorts)
        if (oldProcessAlive && !oldProcessAlive(port)) {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_busyReadsAfterTheStop;
        }
    return Reply(200, "OK", "text/xml", page);
}

// Building the page also counts: each worker shown as busy adds one to its busy reads and is
// reported through busyPorts.
std::string StandInBalancer::Page(std::vector<int>* busyPorts) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string workers;
    for (int index = 0; index < 4; ++index) {
        // With m_busyMs at 500, a worker drained at tick 10000 shows busy up to tick 10499 and
        // idle from 10500. At 0 it is not shown as busy.
        const bool busy = m_draining[index] && GetTickCount64() - m_drainedAt[index] <
                                                   static_cast<unsigned long long>(m_busyMs);
        if (busy) {
            ++m_busyReads[index];
            busyPorts->push_back(3000 + index);
        }
        const std::string port = std::to_string(3000 + index);
        workers += "<httpd:worker><httpd:name>http://127.0.0.1:" + port +
                   "</httpd:name><httpd:scheme>http</httpd:scheme><httpd:hostname>127.0.0.1"
                   "</httpd:hostname><httpd:port>" +
                   port + "</httpd:port><httpd:status>Init " + (m_draining[index] ? "Drn " : "") +
                   "Ok </httpd:status><httpd:busy>" + (busy ? "1" : "0") +
                   "</httpd:busy></httpd:worker>\n";
    }
    return "<?xml version='1.0' encoding='UTF-8' ?>\n"
           "<httpd:manager xmlns:httpd='http://httpd.apache.org'><httpd:balancers>"
           "<httpd:balancer><httpd:name>balancer://orvand</httpd:name><httpd:nonce>" +
           std::string(kNonce) + "</httpd:nonce><httpd:workers>\n" + workers +
           "</httpd:workers></httpd:balancer></httpd:balancers></httpd:manager>\n";
}
