// The instance endpoint's server and client (see endpoint.h; frames in docs/formats/instance-endpoint.md).
//
// Server states per connection: reading a header -> reading a copy-data payload (or skipping an odd
// one) -> answering -> reading a header again; any fault -> closed.
#include "platform/gui/shell/endpoint.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/last_error.h"
#include "platform/gui/window/message_source.h"
#include "platform/gui/window/window_internal.h"
#include "platform/process/process.h"
#include "platform/system/environment.h"
#include "platform/system/private_folder.h"

namespace vesku::platform::gui {
namespace {

constexpr uint32_t kMagic = 0x31455651;  // "QVE1"
constexpr uint32_t kKindPost = 1;
constexpr uint32_t kKindCopyData = 2;
constexpr UINT kInstanceMessage = 30001;
// Four 32-bit fields and two 64-bit ones: 4 * 4 + 2 * 8 = 32. Serve decodes nothing until this
// many bytes are buffered.
constexpr size_t kHeaderSize = 32;
// Magic and status of 4 bytes each, then an 8-byte result. Exchange reads exactly this many bytes,
// so EncodeAnswer must keep to it.
constexpr size_t kAnswerSize = 16;
// Checked on both sides: SendToEndpoint gives up before connecting, and Serve refuses on the
// announced length alone, so a peer cannot make it buffer a longer payload.
constexpr uint32_t kMaxCopyData = 65536;
constexpr char16_t kEndpointName[] = u"VeskuTrayWindow";

// DecodeHeader fills this by position, so the order of the fields here must stay the order on the
// wire.
struct Header {
    uint32_t magic = kMagic;
    uint32_t kind = 0;
    uint32_t message = 0;
    uint32_t length = 0;
    uint64_t wParam = 0;
    uint64_t lParam = 0;
};

// Writes the lowest byte first whatever the host's byte order: 0x31455651 goes out as 51 56 45 31.
// Get32 is its inverse.
void Put32(std::vector<BYTE>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(value >> (8 * i)));
}
void Put64(std::vector<BYTE>& out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<BYTE>(value >> (8 * i)));
}
// Starts at the highest byte, in[3], and shifts the lower ones in behind it. The caller guarantees
// four readable bytes.
uint32_t Get32(const BYTE* in) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}
uint64_t Get64(const BYTE* in) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

std::vector<BYTE> EncodeHeader(const Header& header) {
    std::vector<BYTE> out;
    Put32(out, header.magic);
    Put32(out, header.kind);
    Put32(out, header.message);
    Put32(out, header.length);
    Put64(out, header.wParam);
    Put64(out, header.lParam);
    return out;
}

// Needs kHeaderSize readable bytes and judges none of the values; Serve does that.
Header DecodeHeader(const BYTE* in) {
    return Header{Get32(in), Get32(in + 4), Get32(in + 8), Get32(in + 12), Get64(in + 16), Get64(in + 24)};
}

std::vector<BYTE> EncodeAnswer(uint32_t status, uint64_t result) {
    std::vector<BYTE> out;
    Put32(out, kMagic);
    Put32(out, status);
    Put64(out, result);
    return out;
}

// The peer's credentials, and whether they are of this user.
bool PeerIsThisUser(int fd, pid_t* pid = nullptr) {
    ucred cred{};
    socklen_t size = sizeof cred;
    // The kernel supplies these credentials, so the peer cannot choose them. For an accepted
    // socket they date from the client's connect, for a connecting one from the server's listen.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
    // Filled in before the user is compared, so it is set even when the result is false. Connect
    // hands it on only after the whole check has passed.
    if (pid != nullptr) *pid = cred.pid;
    return cred.uid == geteuid();
}

bool MakeAddress(const std::string& path, sockaddr_un* address) {
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    // An equal size is refused too, since the terminating NUL needs a byte: with the 108 bytes of
    // sun_path on Linux, a path may have at most 107 characters.
    if (path.size() >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Repeats send until everything is out, as one call may take only part. False means the stream may
// have stopped in the middle of a frame, so callers close the connection.
bool WriteAll(int fd, const BYTE* data, size_t size) {
    while (size > 0) {
        // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE, which by
        // default ends the process. With it the call fails and the connection is dropped.
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno == EAGAIN) {
            pollfd wait{fd, POLLOUT, 0};
            // Accepted sockets are non-blocking, so a full send buffer ends up here. The second is
            // allowed per stall, not for the whole write, and a peer that reads nothing for that
            // long loses its connection.
            if (poll(&wait, 1, 1000) <= 0) return false;
            continue;
        }
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// ---- Server ---------------------------------------------------------------------------------------

struct Connection {
    int fd = -1;
    // Bytes received but not yet consumed, starting at a frame boundary. It may hold part of a
    // request or several requests.
    std::vector<BYTE> buffer;
};

// Run and the private methods belong to the one server thread, so the connections need no lock.
// Other threads use path and Stop, which touch constants, the atomic flag and the wake pipe.
class Server {
public:
    Server(HWND window, std::string path, int listener, int wakeRead, int wakeWrite)
        : m_window(window),
          m_path(std::move(path)),
          m_listener(listener),
          m_wakeRead(wakeRead),
          m_wakeWrite(wakeWrite) {}
    // Runs when the last shared_ptr goes. Both the thread and the caller of Stop hold one, so Stop
    // cannot write to a descriptor that is already closed.
    ~Server() {
        close(m_listener);
        close(m_wakeRead);
        close(m_wakeWrite);
    }

    const std::string& path() const { return m_path; }

    void Stop() {
        // The flag ends Run at its next loop check if the thread is busy with a request; the byte
        // wakes it if it sits in poll, which has no timeout.
        m_stop.store(true, std::memory_order_release);
        const BYTE one = 1;
        [[maybe_unused]] ssize_t ignored = write(m_wakeWrite, &one, 1);
    }

    void Run() {
        std::vector<Connection> connections;
        while (!m_stop.load(std::memory_order_acquire)) {
            // Entry 0 is the wake pipe, entry 1 the listener, and connection n has entry n + 2.
            // The list is rebuilt each round because the connections change.
            std::vector<pollfd> fds{{m_wakeRead, POLLIN, 0}, {m_listener, POLLIN, 0}};
            for (const Connection& connection : connections) fds.push_back({connection.fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents != 0) break;
            // Accept appends at the end, so the positions behind the existing entries still match.
            // The new connection has no entry yet and is polled in the next round.
            if ((fds[1].revents & POLLIN) != 0) Accept(connections);
            for (size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                Connection& connection = connections[i - 2];
                if (!Serve(connection)) {
                    close(connection.fd);
                    // Only marked here: erasing inside the loop would shift the later connections
                    // away from their poll entries.
                    connection.fd = -1;
                }
            }
            std::erase_if(connections, [](const Connection& connection) { return connection.fd < 0; });
        }
        for (Connection& connection : connections) close(connection.fd);
    }

private:
    void Accept(std::vector<Connection>& connections) {
        // Non-blocking, so a peer that sends or reads slowly cannot hold the server thread in recv
        // or send.
        const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        // Another user's process never gets a word, nor reaches the window.
        if (!PeerIsThisUser(fd)) {
            close(fd);
            return;
        }
        connections.push_back(Connection{fd, {}});
    }

    // Reads what is there and answers every whole request; false closes the connection.
    bool Serve(Connection& connection) {
        // One recv per call. What does not fit stays in the socket, and the next poll reports it
        // again, after the other connections had their turn.
        BYTE chunk[16384];
        const ssize_t got = recv(connection.fd, chunk, sizeof chunk, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        // Zero is the peer's orderly end. An unfinished request still in the buffer is dropped
        // with the connection.
        if (got <= 0) return false;
        connection.buffer.insert(connection.buffer.end(), chunk, chunk + got);
        // One chunk may carry several requests, so this goes on until the buffer holds less than a
        // whole one.
        for (;;) {
            if (connection.buffer.size() < kHeaderSize) return true;
            // No parsing state is kept besides the buffer: a header still waiting for its payload
            // is decoded afresh on the next call.
            const Header header = DecodeHeader(connection.buffer.data());
            if (header.magic != kMagic) return false;
            if (header.kind == kKindPost) {
                // Just the two known posts pass. Any other value closes the connection without an
                // answer, before the window is involved.
                if (header.message != kInstanceMessage || (header.wParam != 1 && header.wParam != 2) ||
                    header.lParam != 0 || header.length != 0) {
                    return false;
                }
                connection.buffer.erase(connection.buffer.begin(), connection.buffer.begin() + kHeaderSize);
                const BOOL posted = PostMessageW(m_window, kInstanceMessage, static_cast<WPARAM>(header.wParam), 0);
                // Status 0 reports that the post failed here. The connection stays open for the
                // next request.
                if (!Answer(connection, posted ? 1 : 0, 0)) return false;
                continue;
            }
            if (header.kind != kKindCopyData || header.message != WM_COPYDATA || header.wParam != 0) return false;
            // Too long: refused before a byte of it is read, and the connection ends with it.
            if (header.length > kMaxCopyData) {
                Answer(connection, 0, 0);
                return false;
            }
            // With 100 bytes announced and 40 there, 72 is less than 132, so the request waits in
            // the buffer for a later call.
            if (connection.buffer.size() < kHeaderSize + header.length) return true;
            const BYTE* payload = connection.buffer.data() + kHeaderSize;
            uint64_t result = 0;
            uint32_t status = 0;
            // UTF-16 text comes in whole units; an odd length is no such text and is refused.
            if (header.length % 2 == 0) {
                // Two zero bytes after the copy: a receiver reading to a NUL stops at its end.
                std::vector<BYTE> data(payload, payload + header.length);
                // The added bytes are not counted in cbData: three characters give a length of 6
                // and a buffer of 8.
                data.insert(data.end(), 2, 0);
                COPYDATASTRUCT copy{static_cast<ULONG_PTR>(header.lParam), header.length, data.data()};
                // Blocks the server thread until the window's procedure returns, so other
                // connections wait meanwhile. The low 32 bits of the result are what crosses.
                result = static_cast<uint32_t>(SendMessageW(m_window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy)));
                status = 1;
            }
            // Done after the send, also for a refused odd length, so that the buffer starts with
            // the next header again.
            connection.buffer.erase(connection.buffer.begin(),
                                    connection.buffer.begin() + static_cast<ptrdiff_t>(kHeaderSize + header.length));
            if (!Answer(connection, status, result)) return false;
        }
    }

    bool Answer(Connection& connection, uint32_t status, uint64_t result) {
        const std::vector<BYTE> answer = EncodeAnswer(status, result);
        return WriteAll(connection.fd, answer.data(), answer.size());
    }

    const HWND m_window;
    const std::string m_path;
    const int m_listener;
    const int m_wakeRead;
    const int m_wakeWrite;
    std::atomic<bool> m_stop{false};
};

// ---- Client ---------------------------------------------------------------------------------------

struct Peer {
    // Null until RefreshForeignEndpoints has made the window; afterwards also the key in
    // State::peers.
    HWND window = nullptr;
    // Taken from the socket's credentials. Exchange demands the same process on each new
    // connection, so another one listening at the path later is not taken for this peer.
    DWORD pid = 0;
    std::string path;
    // Guards idle and is not held while a request is under way.
    std::mutex mutex;
    std::vector<int> idle;  // connections no request uses now
    // A running Exchange holds a reference to the peer, so this waits for it and also closes the
    // connection it gave back.
    ~Peer() {
        for (int fd : idle) close(fd);
    }
};

// The mutex guards both maps. Callers copy a shared_ptr out under it and work on the object after
// releasing it.
struct State {
    std::mutex mutex;
    std::map<HWND, std::shared_ptr<Server>> servers;
    std::map<HWND, std::shared_ptr<Peer>> peers;
};

State& Endpoints() {
    // Never deleted, so the maps stay valid for calls made while static objects are being
    // destroyed at exit.
    static auto* state = new State;
    return *state;
}

// A connection to the endpoint at path, checked to be of this user with the expected process (any
// when 0). -1 with *refused set when nobody listens there.
int Connect(const std::string& path, DWORD expectedPid, pid_t* peerPid, bool* refused) {
    *refused = false;
    sockaddr_un address;
    if (!MakeAddress(path, &address)) return -1;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    // The error is read before close, which may change errno. Only ECONNREFUSED counts as refused,
    // since the caller removes the socket file on it.
    if (rc != 0) {
        *refused = errno == ECONNREFUSED;
        close(fd);
        return -1;
    }
    pid_t pid = 0;
    // A peer of another user or process leaves *refused false: somebody does listen there, so the
    // file must stay.
    if (!PeerIsThisUser(fd, &pid) || (expectedPid != 0 && static_cast<DWORD>(pid) != expectedPid)) {
        close(fd);
        return -1;
    }
    if (peerPid != nullptr) *peerPid = pid;
    return fd;
}

// Whether an idle connection still leads to a live endpoint: it never speaks unasked, so anything
// readable on it is its end.
bool StillOpen(int fd) {
    pollfd check{fd, POLLIN, 0};
    // With no timeout, 0 means nothing to read and no hang-up. Data, a hang-up or a failing poll
    // all count as closed.
    return poll(&check, 1, 0) == 0;
}

// One request and its answer on a connection of the peer's; false when the peer is unreachable.
bool Exchange(const std::shared_ptr<Peer>& peer, const std::vector<BYTE>& request, uint32_t* status, uint64_t* result) {
    int fd = -1;
    {
        std::lock_guard lock(peer->mutex);
        // Popping under the lock makes the connection this request's own. Dead ones are closed on
        // the way until a live one turns up or none is left.
        while (!peer->idle.empty() && fd < 0) {
            fd = peer->idle.back();
            peer->idle.pop_back();
            if (!StillOpen(fd)) {
                close(fd);
                fd = -1;
            }
        }
    }
    if (fd < 0) {
        bool refused = false;
        // Made outside the peer's lock, so other threads can use the idle connections while this
        // one connects.
        fd = Connect(peer->path, peer->pid, nullptr, &refused);
        if (fd < 0) return false;
    }
    // Nothing is sent a second time after a failure, since the window may already have had the
    // request.
    bool ok = WriteAll(fd, request.data(), request.size());
    BYTE answer[kAnswerSize];
    size_t have = 0;
    while (ok && have < kAnswerSize) {
        // The peer may be sending to this thread meanwhile (its own send waiting for ours): serve it.
        detail::ServeSendsOfThisThread();
        pollfd wait{fd, POLLIN, 0};
        // The short timeout brings the loop back to serving this thread's sends. With an endless
        // wait, two processes sending to each other could block for good.
        const int ready = poll(&wait, 1, 5);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) ok = false;
        if (ready <= 0) continue;
        const ssize_t got = recv(fd, answer + have, kAnswerSize - have, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0)
            ok = false;
        else
            have += static_cast<size_t>(got);
    }
    // Testing ok first keeps a partly filled answer from being read. The connection is closed
    // rather than kept, as a late rest of this answer would pass for the next one.
    if (!ok || Get32(answer) != kMagic) {
        close(fd);
        return false;
    }
    *status = Get32(answer + 4);
    *result = Get64(answer + 8);
    // Given back only after a whole answer, so nothing is outstanding on an idle connection;
    // StillOpen relies on that.
    std::lock_guard lock(peer->mutex);
    peer->idle.push_back(fd);
    return true;
}

// Returns a reference of the caller's own, so the peer outlives its removal by a refresh on
// another thread.
std::shared_ptr<Peer> PeerOf(HWND window) {
    State& state = Endpoints();
    std::lock_guard lock(state.mutex);
    auto it = state.peers.find(window);
    return it != state.peers.end() ? it->second : nullptr;
}

// The pid in a name "tray-<pid>.sock", 0 for other names.
DWORD PidOfName(const char* name) {
    constexpr std::string_view prefix = "tray-";
    constexpr std::string_view suffix = ".sock";
    const std::string_view text(name);
    // An equal length is refused as well, so at least one digit is left between prefix and suffix.
    if (text.size() <= prefix.size() + suffix.size() || !text.starts_with(prefix) || !text.ends_with(suffix)) return 0;
    const std::string_view digits = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    // Nine digits reach 999,999,999 at most, so the sum below cannot overflow a DWORD.
    if (digits.size() > 9) return 0;
    DWORD pid = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        // For "tray-402.sock" the value goes 4, 40, 402.
        pid = pid * 10 + static_cast<DWORD>(c - '0');
    }
    return pid;
}

}  // namespace

std::string EndpointFolder(DWORD* error, std::string* tried) {
    // Both places are the user's own: nobody else can make the folder there before this user does (in a
    // shared temp folder anybody could, and so switch the single-instance check off).
    std::string folder;
    if (auto runtime = GetEnvironmentUtf8("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && runtime->front() == '/') {
        folder = *runtime;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        // The trailing slashes are gone by now, so "/run/user/1000/" gives
        // "/run/user/1000/quorbel-vesku".
        folder += "/quorbel-vesku";
    } else if (const std::string data = GetUserFolder(UserFolder::kData); !data.empty()) {
        MakeMissingFolders(data);
        folder = data + "/run";
    }
    // Set before the checks, so a refused folder is reported too. The length check below counts 22
    // bytes for the longest name with its NUL, which leaves 86 of the 108 for the folder.
    if (tried != nullptr) *tried = folder;
    // Every endpoint's name must fit a socket address, the longest process id included.
    const DWORD code = folder.empty() ? DWORD(ERROR_PATH_NOT_FOUND)
                       : folder.size() + sizeof("/tray-4294967295.sock") > sizeof(sockaddr_un::sun_path)
                           ? DWORD(ERROR_FILENAME_EXCED_RANGE)
                           : EnsurePrivateFolder(folder);
    if (error != nullptr) *error = code;
    return code == 0 ? folder : std::string();
}

}  // namespace vesku::platform::gui

namespace vesku::platform::gui::detail {

bool IsEndpointName(std::u16string_view name) { return Fold(name) == Fold(kEndpointName); }

// Failures return silently: the window itself exists and works in this process, it is just not
// published.
void EndpointWindowCreated(HWND window, const std::u16string& name) {
    if (!IsEndpointName(name)) return;
    const std::string folder = EndpointFolder();
    if (folder.empty()) return;  // refused or not makeable: other processes just do not find us
    const std::string path = folder + "/tray-" + std::to_string(getpid()) + ".sock";
    sockaddr_un address;
    if (!MakeAddress(path, &address)) return;
    State& state = Endpoints();
    {
        std::lock_guard lock(state.mutex);
        for (const auto& [handle, server] : state.servers) {
            // The path depends on the folder and the pid, so a second window of this name finds
            // the same path and stays unpublished.
            if (server->path() == path) return;  // one endpoint per process
        }
    }
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return;
    // A socket of this pid can only be left from an ended process that had it before us.
    unlink(path.c_str());
    int wake[2];
    // The order matters: the mode is narrowed before listen, and until listen connects are
    // refused, so nobody gets in under the wider mode. The pipe comes last, so on failure there is
    // only the listener and the file to undo.
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        chmod(path.c_str(), 0600) != 0 || listen(listener, 16) != 0 || pipe2(wake, O_CLOEXEC) != 0) {
        close(listener);
        unlink(path.c_str());
        return;
    }
    auto server = std::make_shared<Server>(window, path, listener, wake[0], wake[1]);
    {
        std::lock_guard lock(state.mutex);
        // Entered before the thread starts, so EndpointWindowGone can find and stop it from then
        // on.
        state.servers[window] = server;
    }
    // The lambda's reference keeps the Server and its descriptors alive until Run returns, even
    // after the map entry is gone.
    std::thread([server] { server->Run(); }).detach();
}

void EndpointWindowGone(HWND window) {
    std::shared_ptr<Server> server;
    State& state = Endpoints();
    {
        std::lock_guard lock(state.mutex);
        auto it = state.servers.find(window);
        // Called for windows without an endpoint too, which end here.
        if (it == state.servers.end()) return;
        server = std::move(it->second);
        state.servers.erase(it);
    }
    // The name goes first, so new clients no longer find the endpoint while the thread is still
    // finishing.
    unlink(server->path().c_str());
    server->Stop();
}

// Works from copies: it notes the known peers, lists the folder, sorts out who is gone and who is
// new, and only then changes windows and map. Connecting and the window calls happen without the
// state lock.
void RefreshForeignEndpoints() {
    const std::string folder = EndpointFolder();
    State& state = Endpoints();
    std::map<std::string, std::shared_ptr<Peer>> known;
    {
        std::lock_guard lock(state.mutex);
        for (const auto& [handle, peer] : state.peers) known[peer->path] = peer;
    }
    std::vector<std::shared_ptr<Peer>> gone;
    std::vector<std::shared_ptr<Peer>> found;
    // Serves as a sorted set of paths; the value is true throughout. An empty or unreadable folder
    // leaves it empty, and every known peer then counts as gone.
    std::map<std::string, bool> listed;
    if (DIR* dir = folder.empty() ? nullptr : opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const DWORD pid = PidOfName(entry->d_name);
            if (pid == 0 || pid == static_cast<DWORD>(getpid())) continue;
            listed[folder + "/" + entry->d_name] = true;
        }
        closedir(dir);
    }
    for (auto& [path, peer] : known) {
        bool alive = listed.count(path) != 0;
        if (alive) {
            std::lock_guard lock(peer->mutex);
            // No idle connection may just mean that requests are using them, so the listed file is
            // then enough.
            alive = peer->idle.empty() || StillOpen(peer->idle.back());
        }
        if (!alive) gone.push_back(peer);
    }
    for (const auto& [path, unused] : listed) {
        auto it = known.find(path);
        // A path whose peer is gone is tried again, as the file may be stale or a new process may
        // listen there.
        if (it != known.end() && std::find(gone.begin(), gone.end(), it->second) == gone.end()) continue;
        bool refused = false;
        pid_t pid = 0;
        // No process is expected here: the pid comes from the credentials, not from the file's
        // name.
        const int fd = Connect(path, 0, &pid, &refused);
        if (fd < 0) {
            // Nobody listens: the process that made it ended without removing it.
            if (refused) unlink(path.c_str());
            continue;
        }
        auto peer = std::make_shared<Peer>();
        peer->pid = static_cast<DWORD>(pid);
        peer->path = path;
        // The connection that proved the endpoint alive becomes the peer's first idle one.
        peer->idle.push_back(fd);
        NoteDiscoveredProcess(peer->pid);
        found.push_back(std::move(peer));
    }
    for (const auto& peer : gone) {
        DestroyForeignWindow(peer->window);
        std::lock_guard lock(state.mutex);
        state.peers.erase(peer->window);
    }
    for (auto& peer : found) {
        // The peer enters the map only with its window filled in, so PeerOf finds it complete.
        peer->window = CreateForeignMessageWindow(peer->pid, kEndpointName);
        std::lock_guard lock(state.mutex);
        state.peers[peer->window] = peer;
    }
}

BOOL PostToEndpoint(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto peer = PeerOf(window);
    // The same conditions as in Serve. Checking them here spares the connection, which the
    // endpoint would close on such a post.
    if (!peer || message != kInstanceMessage || (wParam != 1 && wParam != 2) || lParam != 0) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    Header header;
    header.kind = kKindPost;
    header.message = message;
    header.wParam = wParam;
    uint32_t status = 0;
    uint64_t result = 0;
    // An unreachable peer and a post that failed over there look the same to the caller.
    if (!Exchange(peer, EncodeHeader(header), &status, &result) || status != 1) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return TRUE;
}

LRESULT SendToEndpoint(HWND window, UINT message, WPARAM, LPARAM lParam) {
    auto peer = PeerOf(window);
    if (!peer || message != WM_COPYDATA || lParam == 0) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    // A null pointer makes the length 0 whatever cbData says, so nothing is read through it.
    const DWORD length = copy->lpData != nullptr ? copy->cbData : 0;
    if (length > kMaxCopyData) return 0;  // the endpoint refuses it; no need to carry it there
    Header header;
    header.kind = kKindCopyData;
    header.message = WM_COPYDATA;
    header.length = length;
    // The header's lParam carries dwData, since the pointer passed as lParam means nothing in
    // another process.
    header.lParam = copy->dwData;
    std::vector<BYTE> request = EncodeHeader(header);
    const auto* bytes = static_cast<const BYTE*>(copy->lpData);
    if (length > 0) request.insert(request.end(), bytes, bytes + length);
    uint32_t status = 0;
    uint64_t result = 0;
    if (!Exchange(peer, request, &status, &result)) return 0;
    // 0 stands for a refusal as well as for a window that returned 0.
    return status == 1 ? static_cast<LRESULT>(static_cast<uint32_t>(result)) : 0;
}

}  // namespace vesku::platform::gui::detail
