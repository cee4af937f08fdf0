// The manager's end of the control channel on Windows: a named pipe of the
// user's session whose access list admits this user alone and which refuses
// remote clients. One system thread waits for clients, one more serves each
// (a few at most); the GUI thread only hands them answers.
#include <wx/string.h>

#include "platform/Platform.h"
#include "platform/windows/common.h"

#include <sddl.h>

#include <map>
#include <memory>
#include <mutex>

namespace platform {

namespace {

// The user's SID as text ("S-1-5-21-..."); empty when it cannot be told.
std::wstring UserSid(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token))
        return std::wstring();
    Handle owned(token);
    DWORD size = 0;
    // Asked without a buffer, this call fails by design and only fills in the size. The SID in
    // TOKEN_USER points into that same buffer, which therefore has to outlive the conversion to
    // text.
    GetTokenInformation(token, ::TokenUser, nullptr, 0, &size);
    std::vector<char> buffer(size);
    if (size == 0 || !GetTokenInformation(token, ::TokenUser, buffer.data(), size, &size))
        return std::wstring();
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
        return std::wstring();
    std::wstring sid(text);
    LocalFree(text);
    return sid;
}

// Compares the SID of the client's process with our own. Each failed step counts as another user,
// and the check for an empty own SID keeps two failed lookups from passing as equal.
bool PeerIsThisUser(HANDLE pipe) {
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(pipe, &pid))
        return false;
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.Valid())
        return false;
    const std::wstring own = UserSid(GetCurrentProcess());
    return !own.empty() && UserSid(process.Get()) == own;
}

class PipeListener;

// One client, served on a thread of its own with overlapped reads and
// writes, so that a silent client only costs its time limit.
struct Client {
    // A plain pointer is enough: the listener's destructor waits for the serving threads before
    // the object goes.
    PipeListener* listener = nullptr;
    ControlListener::Connection connection = 0;
    Handle pipe;
    // Auto-reset: several signals before the thread looks merge into one wake-up, which is enough
    // because it takes all queued text at once.
    Handle wake{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    std::mutex mutex; // guards what follows
    std::string out;
    bool finishing = false;
    bool ending = false;
};

// The accept thread makes a pipe instance, checks who connected and starts a serving thread, which
// reads one request and passes it to onRequest. Answers come back through Send and Finish, which
// only fill the client's fields and set its wake event; the serving thread does the writing. Where
// both locks are held, m_mutex is taken before a client's mutex.
class PipeListener : public ControlListener {
public:
    PipeListener(std::wstring name, std::wstring security, const ControlLimits& limits,
                 Handlers handlers)
        : m_name(std::move(name)), m_security(std::move(security)), m_limits(limits),
          m_handlers(std::move(handlers)) {
        m_stop.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        // Started in the body, when the stop event and all members the thread uses exist.
        m_acceptThread.Reset(CreateThread(nullptr, 0, &PipeListener::AcceptMain, this, 0, nullptr));
    }

    ~PipeListener() override {
        // The accept thread has to end first: after that nobody adds to m_clients or m_threads,
        // and the lists gathered below are complete.
        SetEvent(m_stop.Get());
        if (m_acceptThread.Valid())
            WaitForSingleObject(m_acceptThread.Get(), INFINITE);
        std::vector<HANDLE> threads;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto& entry : m_clients) {
                std::lock_guard<std::mutex> clientLock(entry.second->mutex);
                entry.second->ending = true;
                SetEvent(entry.second->wake.Get());
            }
            for (auto& entry : m_threads)
                threads.push_back(entry.second);
        }
        // Waited for without m_mutex, because each serving thread needs it to take itself out of
        // m_clients. Handlers run on those threads, so one that waits for the thread destroying
        // the listener would block both.
        for (HANDLE thread : threads) {
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
    }

    bool Ready() const { return m_acceptThread.Valid() && m_stop.Valid(); }

    // Queues the text and returns without touching the pipe, so a slow client does not hold up the
    // caller. Text for a connection that has gone is dropped. The shared pointer keeps the client
    // alive even if its thread removes it from the map meanwhile.
    void Send(Connection connection, const std::string& text) override {
        std::shared_ptr<Client> client = Find(connection);
        if (!client)
            return;
        std::lock_guard<std::mutex> lock(client->mutex);
        client->out += text;
        SetEvent(client->wake.Get());
    }

    // Text queued before this call still goes out: the serving thread takes the text and this flag
    // under one lock and writes before it ends.
    void Finish(Connection connection) override {
        std::shared_ptr<Client> client = Find(connection);
        if (!client)
            return;
        std::lock_guard<std::mutex> lock(client->mutex);
        client->finishing = true;
        SetEvent(client->wake.Get());
    }

private:
    std::shared_ptr<Client> Find(Connection connection) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_clients.find(connection);
        return found == m_clients.end() ? nullptr : found->second;
    }

    HANDLE MakeInstance(bool first) {
        SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
                m_security.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
            return INVALID_HANDLE_VALUE;
        attributes.lpSecurityDescriptor = descriptor;
        // The first instance is refused by the system if a pipe of this name exists already; later
        // ones join our own and must not carry that flag. The descriptor can be freed afterwards,
        // as the pipe keeps its own copy.
        const HANDLE pipe = CreateNamedPipeW(
            m_name.c_str(),
            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
            PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &attributes);
        LocalFree(descriptor);
        return pipe;
    }

    static DWORD WINAPI AcceptMain(void* self) {
        static_cast<PipeListener*>(self)->Accept();
        return 0;
    }

    void Accept() {
        bool first = true;
        Handle connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        for (;;) {
            Handle pipe(MakeInstance(first));
            first = false;
            if (!pipe.Valid())
                return;
            OVERLAPPED overlapped{};
            overlapped.hEvent = connected.Get();
            ResetEvent(connected.Get());
            // An overlapped connect returns 0 even when all is well. ERROR_PIPE_CONNECTED means
            // the client came between the making of the pipe and this call; nothing is pending
            // then, so there is nothing to wait for.
            bool ready = ConnectNamedPipe(pipe.Get(), &overlapped) != 0;
            if (!ready) {
                const DWORD error = GetLastError();
                if (error == ERROR_PIPE_CONNECTED) {
                    ready = true;
                } else if (error == ERROR_IO_PENDING) {
                    const HANDLE waits[] = {connected.Get(), m_stop.Get()};
                    // If both events are set, the client wins; the stop event is manual-reset and
                    // still ends a later wait.
                    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                        CancelIo(pipe.Get());
                        return;
                    }
                    DWORD ignored = 0;
                    ready = GetOverlappedResult(pipe.Get(), &overlapped, &ignored, FALSE) != 0;
                }
            }
            if (!ready)
                continue;
            Reap();
            if (!PeerIsThisUser(pipe.Get())) {
                Refuse(pipe.Get(), "refused: the manager belongs to another user");
                continue;
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            // Counts clients still in conversation: with maxClients 4, a fifth is told to try
            // again. Threads that are merely finishing have left the map already.
            if (static_cast<int>(m_clients.size()) >= m_limits.maxClients) {
                Refuse(pipe.Get(), "too many control clients at once; try again");
                continue;
            }
            auto client = std::make_shared<Client>();
            client->listener = this;
            // Counts from 1 and is not reset, so a late Send for a client that has gone does not
            // reach a newer one.
            client->connection = ++m_lastConnection;
            client->pipe.Reset(pipe.Release());
            // Entered before its thread starts, so that a Send from within onRequest finds the
            // client.
            m_clients[client->connection] = client;
            // A counted reference on the heap for the new thread, which frees it in ServeMain; if
            // no thread starts, it is freed here.
            auto* started = new std::shared_ptr<Client>(client);
            const HANDLE thread =
                CreateThread(nullptr, 0, &PipeListener::ServeMain, started, 0, nullptr);
            if (!thread) {
                delete started;
                m_clients.erase(client->connection);
                continue;
            }
            m_threads[client->connection] = thread;
        }
    }

    // Threads of clients that have gone.
    void Reap() {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_threads.begin(); it != m_threads.end();) {
            // A client leaves the map before its thread has flushed the pipe and called onGone.
            // The handle of such a thread stays listed until the thread has really ended, so that
            // the destructor can still wait for it.
            if (m_clients.count(it->first) == 0 &&
                WaitForSingleObject(it->second, 0) == WAIT_OBJECT_0) {
                CloseHandle(it->second);
                it = m_threads.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Nothing here adds a newline, and AskControl hands on only text ended by one, so errorReply
    // has to supply it.
    void Refuse(HANDLE pipe, const char* reason) {
        const std::string text = m_limits.errorReply ? m_limits.errorReply(reason) : reason;
        WriteAll(pipe, text);
        FlushFileBuffers(pipe);
        DisconnectNamedPipe(pipe);
    }

    // False when the client is gone or took nothing within the limit.
    bool WriteAll(HANDLE pipe, const std::string& text) {
        // An event of its own, since Converse may have a read pending on the same pipe with
        // another. The limit holds for each write, not the whole text: silenceMs 2000 gives a
        // client 10 s to take something.
        Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        size_t sent = 0;
        while (sent < text.size()) {
            OVERLAPPED overlapped{};
            overlapped.hEvent = done.Get();
            DWORD wrote = 0;
            if (!WriteFile(pipe, text.data() + sent, static_cast<DWORD>(text.size() - sent), &wrote,
                           &overlapped)) {
                if (GetLastError() != ERROR_IO_PENDING)
                    return false;
                if (WaitForSingleObject(done.Get(), static_cast<DWORD>(m_limits.silenceMs * 5)) !=
                    WAIT_OBJECT_0) {
                    CancelIo(pipe);
                    return false;
                }
                if (!GetOverlappedResult(pipe, &overlapped, &wrote, FALSE))
                    return false;
            }
            sent += wrote;
        }
        return true;
    }

    static DWORD WINAPI ServeMain(void* started) {
        std::unique_ptr<std::shared_ptr<Client>> owned(
            static_cast<std::shared_ptr<Client>*>(started));
        std::shared_ptr<Client> client = *owned;
        client->listener->Serve(*client);
        return 0;
    }

    void Serve(Client& client) {
        // The client leaves the map before onGone runs, so a Send from that handler finds nobody.
        // The flush comes before the disconnect because disconnecting discards what the client has
        // not yet read.
        const bool gone = !Converse(client);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_clients.erase(client.connection);
        }
        FlushFileBuffers(client.pipe.Get());
        DisconnectNamedPipe(client.pipe.Get());
        if (gone && m_handlers.onGone)
            m_handlers.onGone(client.connection);
    }

    // False when the client went away after its request, before its answer.
    bool Converse(Client& client) {
        const HANDLE pipe = client.pipe.Get();
        Handle readDone(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        std::string in;
        bool asked = false;
        char buffer[4096];
        OVERLAPPED overlapped{};
        bool reading = false;
        const DWORD started = GetTickCount();
        for (;;) {
            // A read is kept pending even after the request, as that is how a client's leaving
            // shows while its answer is being made. The buffer and overlapped belong to the system
            // until the read completes, hence their place outside the loop.
            if (!reading) {
                overlapped = OVERLAPPED{};
                overlapped.hEvent = readDone.Get();
                ResetEvent(readDone.Get());
                DWORD got = 0;
                if (ReadFile(pipe, buffer, sizeof buffer, &got, &overlapped)) {
                    SetEvent(readDone.Get());
                } else if (GetLastError() != ERROR_IO_PENDING) {
                    return !asked;
                }
                reading = true;
            }
            DWORD limit = INFINITE;
            // The limit covers the whole request from the start, so sending byte by byte gains no
            // time: with silenceMs 2000 and 1500 gone, 500 remain. Once asked, the wait is
            // unlimited, as the answer may take long.
            if (!asked) {
                const DWORD elapsed = GetTickCount() - started;
                const DWORD silence = static_cast<DWORD>(m_limits.silenceMs);
                limit = elapsed >= silence ? 0 : silence - elapsed;
            }
            const HANDLE waits[] = {readDone.Get(), client.wake.Get()};
            const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, limit);
            if (woke == WAIT_TIMEOUT) {
                CancelIo(pipe);
                const char* reason = "no request in time";
                WriteAll(pipe, m_limits.errorReply ? m_limits.errorReply(reason) : reason);
                return true;
            }
            if (woke == WAIT_OBJECT_0) {
                reading = false;
                DWORD got = 0;
                if (!GetOverlappedResult(pipe, &overlapped, &got, FALSE) || got == 0) {
                    CancelIo(pipe);
                    return !asked;
                }
                if (asked)
                    continue; // one request a connection
                in.append(buffer, got);
                const size_t end = in.find('\n');
                // The newline is not counted, a "\r" is. With maxRequest 10, ten bytes without a
                // newline wait for more and eleven are refused. The second test on end catches a
                // long line that arrived together with its newline.
                if (end == std::string::npos && in.size() <= m_limits.maxRequest)
                    continue;
                asked = true;
                if (end == std::string::npos || end > m_limits.maxRequest) {
                    CancelIo(pipe);
                    const char* reason = "request too long";
                    WriteAll(pipe, m_limits.errorReply ? m_limits.errorReply(reason) : reason);
                    return true;
                }
                std::string request = in.substr(0, end);
                if (!request.empty() && request.back() == '\r')
                    request.pop_back();
                // Runs on this client's thread with no lock held, so the handler may call Send and
                // Finish; their text goes out once it returns. An empty line is passed on too.
                if (m_handlers.onRequest)
                    m_handlers.onRequest(client.connection, request);
                continue;
            }
            // Woken: answers to send, the end of the answer, or the manager's end.
            std::string out;
            bool finishing = false;
            bool ending = false;
            {
                std::lock_guard<std::mutex> lock(client.mutex);
                // Taken under the lock but written after it is released, so Send does not wait for
                // a slow client.
                out.swap(client.out);
                finishing = client.finishing;
                ending = client.ending;
            }
            if (!out.empty() && !WriteAll(pipe, out)) {
                CancelIo(pipe);
                return false;
            }
            if (finishing || ending) {
                CancelIo(pipe);
                return true;
            }
        }
    }

    const std::wstring m_name;
    const std::wstring m_security;
    const ControlLimits m_limits;
    const Handlers m_handlers;
    Handle m_stop;
    Handle m_acceptThread;
    std::mutex m_mutex; // guards what follows
    std::map<Connection, std::shared_ptr<Client>> m_clients;
    // An entry may outlive its client in m_clients; Reap or the destructor closes the handle.
    std::map<Connection, HANDLE> m_threads;
    Connection m_lastConnection = 0;
};

} // namespace

// Pipe names are machine-wide: the user's SID and session keep each
// user's, in each session, apart.
wxString ControlEndpoint(const wxString& name) {
    const std::wstring sid = UserSid(GetCurrentProcess());
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    // Without a SID there is no endpoint: AskControl answers an empty one with NoManager, and
    // ListenForControl returns null.
    if (sid.empty())
        return wxString();
    return wxString::Format("\\\\.\\pipe\\%s.control-%lu-%s", name,
                            static_cast<unsigned long>(session), wxString(sid));
}

std::unique_ptr<ControlListener> ListenForControl(const wxString& endpoint,
                                                  const ControlLimits& limits,
                                                  ControlListener::Handlers handlers,
                                                  wxString* error) {
    const std::wstring sid = UserSid(GetCurrentProcess());
    if (endpoint.empty() || sid.empty()) {
        if (error)
            *error = "no name for the control pipe";
        return nullptr;
    }
    // Protected: nothing inherited; full access for this user alone.
    const std::wstring security = L"D:P(A;;GA;;;" + sid + L")";
    auto listener =
        std::make_unique<PipeListener>(Wide(endpoint), security, limits, std::move(handlers));
    if (!listener->Ready()) {
        if (error)
            *error = "cannot make the control pipe " + endpoint;
        return nullptr;
    }
    return listener;
}

} // namespace platform
