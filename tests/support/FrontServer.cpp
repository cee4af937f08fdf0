/*
 * Writes an Apache configuration into a temporary directory, runs the server on it as a child
 * process and ends it again in the destructor. The constructor returns once the manager page
 * answers or the wait is over, so callers look at Ready() first. HttpGet serves that wait, the
 * page reads and the request thread of FrontClient alike.
 */
#include "support/FrontServer.h"

#include "support/Common.h"

#include <curl/curl.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char kApache[] = "/usr/sbin/apache2";
const char kModules[] = "/usr/lib/apache2/modules";

size_t Keep(char* data, size_t size, size_t count, void* into) {
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
}

} // namespace

bool FrontServerAvailable() {
    return access(kApache, X_OK) == 0;
}

long HttpGet(const std::string& url, std::string* body, long timeoutSeconds) {
    CURL* curl = curl_easy_init();
    std::string text;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // FrontClient calls this off the main thread, where curl must not use signals for its
    // timeouts.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_REFERER, url.substr(0, url.find('?')).c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Keep);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &text);
    long status = 0;
    // A transfer that fails halfway leaves status 0, though *body still gets the bytes that came.
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (body)
        *body = text;
    return status;
}

FrontServer::FrontServer(int port, const std::string& extra) : m_port(port) {
    m_dir = m_root.Path().ToStdString();
    std::ostringstream conf;
    conf << "ServerRoot " << m_dir << "\n"
         << "PidFile " << m_dir << "/httpd.pid\n"
         << "DefaultRuntimeDir " << m_dir << "\n"
         << "ErrorLog " << m_dir << "/error.log\n"
         << "DocumentRoot " << m_dir << "\n"
         << "Listen 127.0.0.1:" << port << "\n"
         << "ServerName 127.0.0.1\n"
         << "User nobody\nGroup nogroup\n";
    for (const char* module : {"mpm_event", "authz_core", "authz_host", "proxy", "proxy_http",
                               "proxy_balancer", "lbmethod_byrequests", "slotmem_shm"})
        conf << "LoadModule " << module << "_module " << kModules << "/mod_" << module << ".so\n";
    conf << "<Proxy \"balancer://orvand\">\n";
    for (int instance = 3000; instance < 3004; ++instance)
        conf << "  BalancerMember \"http://127.0.0.1:" << instance << "\"\n";
    // The first matching ProxyPass wins, so the exclusions, and extra after them, must stand
    // before the catch-all for /.
    conf << "</Proxy>\n"
         << "<Location \"/balancer-manager\">\n  SetHandler balancer-manager\n"
         << "  Require ip 127.0.0.1 ::1\n</Location>\n"
         << "ProxyPass \"/balancer-manager\" !\n"
         << "ProxyPass \"/no-manager\" !\n"
         << extra << "\n"
         << "ProxyPass \"/\" \"balancer://orvand/\"\n";
    std::ofstream(m_dir + "/httpd.conf") << conf.str();
    // The workers run as nobody and must be able to enter the directory.
    chmod(m_dir.c_str(), 0755);
    const pid_t child = fork();
    if (child == 0) {
        const std::string confPath = m_dir + "/httpd.conf";
        // Kept in the foreground, Apache stays the forked process, so m_pid is the one to signal
        // and wait for.
        execl(kApache, kApache, "-f", confPath.c_str(), "-DFOREGROUND",
              static_cast<char*>(nullptr));
        // Reached only when execl fails; _exit leaves the parent's exit handlers and copied stream
        // buffers alone.
        _exit(127);
    }
    m_pid = child;
    m_ready = child > 0 && WaitFor([&] { return HttpGet(ManagerUrl() + "?xml=1") == 200; }, 20000);
}

FrontServer::~FrontServer() {
    if (m_pid > 0) {
        kill(static_cast<pid_t>(m_pid), SIGTERM);
        int status = 0;
        waitpid(static_cast<pid_t>(m_pid), &status, 0);
    }
}

std::string FrontServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::string FrontServer::ManagerPage() const {
    std::string page;
    HttpGet(ManagerUrl() + "?xml=1", &page);
    return page;
}

std::string FrontServer::ErrorLog() const {
    std::ifstream file(m_dir + "/error.log");
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The thread starts at once; m_thread is declared last so that the flag and the counters exist
// before it.
FrontClient::FrontClient(const std::string& url)
    : m_thread([this, url] {
          while (!m_stop) {
              const long status = HttpGet(url, nullptr, 60);
              ++m_sent;
              if (status != 200)
                  ++m_failed;
          }
      }) {}

void FrontClient::Finish() {
    // The flag is read between requests only, so the join can last as long as the one under way,
    // whose limit is 60 seconds. A second call finds nothing to join.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}
