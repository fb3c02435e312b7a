// The headless engine host (tools/vesku_engine_host.h; protocol in docs/formats/engine-host.md).
//
// Steps: command line -> home (folders 0700, lock file, environment) -> password line -> runtime,
// logger and settings -> "Debug" overrides and CA -> default TLS context -> the assembled engine ->
// sign-in when asked and needed -> the engine host sequence (reload the settings, Start with the
// notifier; on 0 serve until stopped, then Stop and delete; else "LastServiceStartError" and end).
#include "tools/vesku_engine_host.h"

#include <fcntl.h>
#include <json/json.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/assembly/engine_assembly.h"
#include "engine/assembly/engine_host_sequence.h"
#include "engine/core/application.h"
#include "engine/core/host_identity.h"
#include "engine/framework/callback.h"
#include "engine/framework/engine_events.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "engine/framework/result_codes.h"
#include "platform/system/environment.h"
#include "platform/time/clock.h"
#include "runtime/containers/locked_heap.h"
#include "runtime/log/log_file_writer.h"
#include "runtime/log/logger.h"
#include "runtime/openssl/cert_store.h"
#include "runtime/openssl/default_context.h"
#include "runtime/settings/registry_storage.h"
#include "runtime/settings/settings.h"
#include "runtime/system/runtime_init.h"
#include "runtime/system/system_api.h"

namespace {

// Exit statuses for the steps this host runs itself. A failed Start is different: it ends the
// process with the ResultCode that Start gave.
constexpr int kExitUsage = 2;
constexpr int kExitHomeInUse = 3;
constexpr int kExitRuntime = 4;
constexpr int kExitSignIn = 5;
constexpr int kExitShare = 6;
constexpr int32_t kBuildNumber = 10964;
// Used when --join-wait-ms is absent: one minute, counted from the start of Host::Serve.
constexpr uint64_t kDefaultJoinWaitMs = 60000;

// The parsed command line. An empty string or a gateway port of 0 means that the option was not
// given. Host keeps a reference to it, so it has to outlive Serve.
struct Options {
    std::string home;
    std::string service;
    std::string updates;
    std::string ca;
    int gatewayPort = 0;
    std::string account;
    std::string passwordFile;
    std::string create;
    std::string join;
    std::string folder;
    bool noCloud = false;  // --create makes a share without cloud storage
    uint64_t joinWaitMs = kDefaultJoinWaitMs;
};

// The acquire pairs with the release stores in Logging, so a thread that sees the pointer also
// sees the logger set up behind it. It is null before Logging has published one and again once its
// destructor has begun.
JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

// ---- Output ----

std::mutex g_outputLock;

// Prints one JSON value as one line, from whichever thread calls. The text is complete before the
// lock is taken and goes out in one write, so lines of different threads do not mix. The flush
// matters because stdout is buffered in blocks when it is a pipe, and the reader would otherwise
// wait for events that have already happened.
void Emit(const Json::Value& line) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    const std::string text = Json::writeString(builder, line) + "\n";
    std::lock_guard guard(g_outputLock);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Starts an output line; the caller adds its own fields and passes it to Emit.
Json::Value Event(const char* name) {
    Json::Value line(Json::objectValue);
    line["event"] = name;
    return line;
}

// Gives only a yes or no: the parser's error text is dropped, and callers write their own message.
bool ParseJson(const std::string& text, Json::Value* value) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), value, &errors);
}

// The std::string takes its copy before the temporary that CStr() points into is destroyed at the
// end of the statement.
std::string Utf8(const TJUXStringW& text) { return TJUXStringA::ConvertWideUtf8(text).CStr(); }

// How another computer is reached, as the status reports it.
const char* ConnectionTypeName(uint32_t type) {
    switch (type) {
        case kClientConnectionTcp:
            return "TCP";
        case kClientConnectionZelv:
            return "ZELV";
        case kClientConnectionRelayed:
            return "relayed";
        default:
            return "none";
    }
}
TJUXStringW Wide(const std::string& text) { return TJUXStringW::FromUtf8(text.c_str(), -1); }

// ---- Command line ----

void Usage(const EngineHostHooks& hooks) {
    std::fprintf(
        stderr,
        "usage: vesku-engine --home DIR [--service URL --gateway PORT --ca FILE [--updates URL]]\n"
        "       [--account EMAIL --password-file FILE|-] [--create NAME [--no-cloud]|--join NAME --folder DIR]\n"
        "       [--join-wait-ms N]%s%s\n"
        "The password never goes on the command line: it is the first line of the file (or of\n"
        "standard input with '-'). See docs/formats/engine-host.md.\n",
        hooks.extraUsage.empty() ? "" : " ", hooks.extraUsage.c_str());
}

// Reads plain decimal digits only: a sign, a space or an empty text is refused. The limit is
// tested after each digit, so the value cannot grow far enough to wrap with the limits used here.
// With limit 65535, "65536" reaches 6553 after four digits and 65536 after the fifth, which is
// refused.
bool ParseNumber(const char* text, uint64_t limit, uint64_t* value) {
    if (text == nullptr || *text == '\0') return false;
    uint64_t result = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        result = result * 10 + static_cast<uint64_t>(*p - '0');
        if (result > limit) return false;
    }
    *value = result;
    return true;
}

bool ParseArguments(int argc, char** argv, const EngineHostHooks& hooks, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Options that take a text share one path: `text` is pointed at the field to fill, and the
        // next argument goes into it as it stands, even if it begins with "--". An option given
        // twice keeps its last value.
        std::string* text = nullptr;
        if (argument == "--home") text = &options->home;
        if (argument == "--service") text = &options->service;
        if (argument == "--updates") text = &options->updates;
        if (argument == "--ca") text = &options->ca;
        if (argument == "--account") text = &options->account;
        if (argument == "--password-file") text = &options->passwordFile;
        if (argument == "--create") text = &options->create;
        if (argument == "--join") text = &options->join;
        if (argument == "--folder") text = &options->folder;
        if (text != nullptr) {
            if (++i == argc) return false;
            *text = argv[i];
            continue;
        }
        if (argument == "--gateway" || argument == "--join-wait-ms") {
            uint64_t value = 0;
            if (++i == argc) return false;
            if (argument == "--gateway") {
                // Port 0 is refused because gatewayPort uses 0 for "not given".
                if (!ParseNumber(argv[i], 65535, &value) || value == 0) return false;
                options->gatewayPort = static_cast<int>(value);
            } else {
                // The longest wait accepted is one hour; 0 is valid and makes the first lookup
                // that misses the share final.
                if (!ParseNumber(argv[i], 3600000, &value)) return false;
                options->joinWaitMs = value;
            }
            continue;
        }
        if (argument == "--no-cloud") {
            options->noCloud = true;
            continue;
        }
        // Named here so that the user learns why it is refused, instead of getting the usage text
        // alone.
        if (argument == "--password") {
            std::fprintf(stderr, "vesku-engine: a password never goes on the command line; use --password-file.\n");
            return false;
        }
        // Whatever is still unknown is offered to the caller's hook; without a hook it is a usage
        // error.
        if (!hooks.parseOption || !hooks.parseOption(argc, argv, i)) return false;
    }
    if (options->home.empty()) return false;
    if (!options->create.empty() && !options->join.empty()) return false;
    if (options->noCloud && options->create.empty()) return false;  // a joined share's storage is the owner's
    // The folder must be present exactly when a share is created or joined: both sides are turned
    // into a bool and have to agree. --create without --folder fails, and so does --folder alone.
    if ((!options->create.empty() || !options->join.empty()) != !options->folder.empty()) return false;
    // Only this direction is checked: an account needs a password source, while a password file
    // without an account is accepted.
    if (!options->account.empty() && options->passwordFile.empty()) return false;
    return true;
}

// ---- Standard input ----

// Lines of standard input; also reads the password line before the I/O thread takes over.
class LineReader {
public:
    // One line without its end; false at the end of input (or an error) with nothing read.
    bool ReadLine(std::string* line) {
        // Blocks in Fill until a whole line or the end of input is there. For the input "a\r\nb"
        // without a final line end, the calls give "a", then "b", then false. Bytes after the
        // returned line stay in m_buffer for the next call.
        line->clear();
        for (;;) {
            const size_t end = m_buffer.find('\n');
            if (end != std::string::npos) {
                line->assign(m_buffer, 0, end);
                m_buffer.erase(0, end + 1);
                if (!line->empty() && line->back() == '\r') line->pop_back();
                return true;
            }
            // The last line may lack its line end; it is handed out once, and the emptied buffer
            // makes the next call return false.
            if (m_eof) {
                if (m_buffer.empty()) return false;
                line->swap(m_buffer);
                m_buffer.clear();
                return true;
            }
            if (!Fill()) m_eof = true;
        }
    }
    // Lines already buffered (after a Fill from the I/O thread).
    bool HasLine() const { return m_buffer.find('\n') != std::string::npos || (m_eof && !m_buffer.empty()); }
    // True once the end was seen and the last unfinished line has been taken too.
    bool AtEnd() const { return m_eof && m_buffer.empty(); }
    // One read; false at the end of input.
    bool Fill() {
        char chunk[4096];
        for (;;) {
            // One successful read is enough: when poll has reported input, this returns what is
            // there without waiting for a full chunk.
            const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
            if (n > 0) {
                m_buffer.append(chunk, static_cast<size_t>(n));
                return true;
            }
            // A read interrupted by a signal is not the end of input, so it is repeated. Any other
            // error is treated like the end.
            if (n < 0 && errno == EINTR) continue;
            m_eof = true;
            return false;
        }
    }
    // Wipes what is left of the password line's bytes in the buffer's storage.
    void WipeSpare() { OPENSSL_cleanse(m_buffer.data() + m_buffer.size(), m_buffer.capacity() - m_buffer.size()); }

private:
    // Bytes read but not yet returned as lines, which may end in part of a line.
    std::string m_buffer;
    bool m_eof = false;
};

// The first line of a file, or of standard input for "-", into locked memory.
bool ReadPassword(const std::string& source, LineReader& input, TJUXSecureStringA* password) {
    // Returns false for an unreadable source and also for an empty first line, so an empty
    // password never gets as far as the sign-in.
    std::string line;
    bool got = false;
    if (source == "-") {
        got = input.ReadLine(&line);
        input.WipeSpare();
    } else {
        const int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        // Only the first 1024 bytes of the file are looked at. The loop below goes on after short
        // reads until the buffer is full or the file ends.
        char buffer[1024];
        ssize_t n = 0;
        size_t used = 0;
        while (used < sizeof buffer && (n = read(fd, buffer + used, sizeof buffer - used)) > 0) used += size_t(n);
        close(fd);
        size_t length = 0;
        while (length < used && buffer[length] != '\n' && buffer[length] != '\r') ++length;
        line.assign(buffer, length);
        OPENSSL_cleanse(buffer, sizeof buffer);
        // `n` holds the result of the last read: 0 at the end of the file, above 0 when the buffer
        // filled up, and negative on an error, which discards what was read before it.
        got = n >= 0;
    }
    // The copy into the secure string has to come before the plain copy in `line` is overwritten
    // just below.
    if (got) *password = TJUXSecureStringA::Create(line.c_str(), static_cast<int64_t>(line.size()));
    OPENSSL_cleanse(line.data(), line.size());
    return got && !line.empty();
}

// ---- Home ----

bool MakePrivateFolder(const std::filesystem::path& folder) {
    // An existing folder is no error and is brought to mode 0700 as well. Only the last folder of
    // the path gets that mode; parents created on the way keep the default one, so a caller that
    // wants them private calls this for each level.
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    return !error && chmod(folder.c_str(), 0700) == 0;
}

// Points every per-user folder into the home; false when it cannot be made. Before any thread exists.
bool EnterHome(const std::string& home) {
    const std::filesystem::path root = std::filesystem::absolute(home);
    // The empty name stands for the home itself. It comes first, so the home is already closed to
    // other users when its subfolders are made.
    for (const char* sub : {"", "config", "data", "cache"}) {
        if (!MakePrivateFolder(root / sub)) return false;
    }
    // setenv is not safe while other threads read the environment, hence the early call. The paths
    // are absolute, so they hold even if the working directory changes.
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    return true;
}

// The home's lock, held until the process ends (the descriptor is never closed).
bool LockHome(const std::string& home) {
    const std::string path = (std::filesystem::absolute(home) / "vesku-engine.lock").string();
    // EnterHome must have made the folder already. O_CLOEXEC keeps programs started later from
    // inheriting the descriptor, which would keep the lock alive after this process has gone.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // LOCK_NB makes a second host fail at once rather than wait. The kernel drops the lock when
    // the process ends, even after a crash, so the file left behind does not block the next start.
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// ---- Runtime ----

class Logging {
public:
    // Publishes the logger only after the writer is attached, so the first message can already
    // reach the file. Without a usable data folder the logger is still published, just without
    // this writer. If the logger cannot be created, nothing is published. It relies on EnterHome
    // having redirected the data folder into the home.
    Logging() {
        if (!JUXLoggerCreate(&m_logger)) return;
        const std::string folder = vesku::platform::GetUserFolder(vesku::platform::UserFolder::kData);
        if (!folder.empty() && MakePrivateFolder(folder)) {
            auto* writer = new CJUXLogFileWriter();
            const TJUXStringW wideFolder = Wide(folder);
            writer->SetPath(wideFolder.CStr(), u"vesku-engine", u"vesku-engine");
            writer->m_keepDays = 3;
            if (!JUXLoggerAttachWriter(m_logger.context, writer)) delete writer;
        }
        JUXMainLogger.store(&m_logger, std::memory_order_release);
    }
    // The global pointer is cleared first, so that later calls to Logger() no longer find this
    // logger while it is flushed and destroyed.
    ~Logging() {
        JUXMainLogger.store(nullptr, std::memory_order_release);
        if (m_logger.context != nullptr) JUXLoggerFlush(m_logger.context, 4000);
        JUXLoggerDestroy(&m_logger);
    }
    Logging(const Logging&) = delete;
    Logging& operator=(const Logging&) = delete;

private:
    // Zeroed at the start, so the destructor's null check has a defined value to test.
    JUXLogger m_logger{};
};

bool StartRuntime() {
    JUXLoadSystemApi();
    // Each step runs only if the one before it succeeded. The locked heap belongs here because
    // ReadPassword, which comes next, puts the password into locked memory.
    return JUXLoadRuntimeApi() && JUXRuntimeInit() && CJUXLockedHeap::Init();
}

// The fake's addresses and gateway port as the engine's "Debug" overrides. A home pointed at a fake also gets
// the fake's update check, or no check at all: the client started in it later must never reach out to the
// product host.
bool WriteOverrides(const Options& options, CJUXSetting* root) {
    // Without any of the three options nothing is written, and "Debug" values already in the
    // settings stay in force.
    if (options.service.empty() && options.gatewayPort == 0 && options.updates.empty()) return true;
    CJUXSetting* debug = root->GetChild(u"Debug", true);
    if (!options.service.empty()) {
        // Trailing slashes go first, so that the paths appended below are joined by exactly one.
        // Two forms are stored: `base` keeps the scheme, `host` is the same text without it.
        std::string base = options.service;
        while (!base.empty() && base.back() == '/') base.pop_back();
        std::string host = base;
        const size_t scheme = host.find("://");
        if (scheme != std::string::npos) host.erase(0, scheme + 3);
        debug->GetChild(u"WebServiceURL", true)->SetStringUtf8(base.c_str());
        debug->GetChild(u"StorageURL", true)->SetStringUtf8((base + "/").c_str());
        debug->GetChild(u"GatewaySourceURL", true)->SetStringUtf8((base + "/Host/GetGWList.ashx").c_str());
        debug->GetChild(u"MainBaseURL", true)->SetStringUtf8(host.c_str());
        debug->GetChild(u"StorageBaseURL", true)->SetStringUtf8(host.c_str());
    }
    if (options.gatewayPort != 0) debug->GetChild(u"GatewayPort", true)->SetInt(options.gatewayPort);
    // There are three cases: an update address is stored and checks are switched on; a service
    // without one switches checks off; a gateway port alone leaves both update settings untouched.
    if (!options.updates.empty()) {
        debug->GetChild(u"AutoUpdateURL", true)->SetStringUtf8(options.updates.c_str());
        debug->GetChild(u"SkipAutoUpdate", true)->SetStringUtf8("0");
    } else if (!options.service.empty()) {
        debug->GetChild(u"SkipAutoUpdate", true)->SetStringUtf8("1");
    }
    return root->Store();
}

// The CA as DER in the user's root store.
bool TrustCa(const std::string& pemPath) {
    // Takes the first certificate of the PEM file only. The output name is fixed, so a later run
    // with another CA replaces the earlier one instead of adding to it.
    FILE* file = std::fopen(pemPath.c_str(), "r");
    if (file == nullptr) return false;
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (certificate == nullptr) return false;
    unsigned char* der = nullptr;
    // With a null pointer passed in, OpenSSL allocates the DER buffer itself, which is why it is
    // released with OPENSSL_free.
    const int length = i2d_X509(certificate, &der);
    X509_free(certificate);
    if (length <= 0) return false;
    const std::filesystem::path folder = CJUXWindowsCertStore::FolderOf(JUX_CERT_LOCATION_CURRENT_USER, "root");
    // Two calls, because each one sets the private mode on the last folder of its path only.
    bool written = MakePrivateFolder(folder.parent_path()) && MakePrivateFolder(folder);
    if (written) {
        FILE* out = std::fopen((folder / "engine-host-ca.der").c_str(), "wb");
        written = out != nullptr && std::fwrite(der, 1, size_t(length), out) == size_t(length);
        // The close is checked too, since buffered bytes may reach the disk only then and fail
        // there.
        if (out != nullptr && std::fclose(out) != 0) written = false;
    }
    OPENSSL_free(der);
    return written;
}

// ---- The engine's listeners ----

// What the host tells about the engine: its events, its notifier, the last sync totals.
class Reporter : public IFSGUIChangesNotifier {
public:
    void OnFilesChanged(const std::vector<FileChangeNotice>& notices) override {
        // An empty notice list prints nothing; otherwise all notices of one call go into one line.
        if (notices.empty()) return;
        Json::Value line = Event("files");
        line["changes"] = Json::Value(Json::arrayValue);
        for (const FileChangeNotice& notice : notices) {
            Json::Value change(Json::objectValue);
            change["share"] = Json::UInt64(notice.shareId);
            change["type"] = notice.kind;
            change["count"] = notice.count;
            change["path"] = Utf8(notice.path);
            line["changes"].append(change);
        }
        Emit(line);
    }
    void OnShareSizesChanged(const std::vector<ShareSizeUpdate>& sizes) override {
        // Keyed by share id, so the same sizes in another order compare equal, and for a repeated
        // id the last size counts.
        std::map<uint64_t, uint64_t> now;
        for (const ShareSizeUpdate& size : sizes) now[size.shareId] = size.totalSize;
        {
            // Compared and replaced under one lock, so two calls with the same sizes cannot both
            // print. For example, share 7 at 100 bytes reported twice gives one line. The lock is
            // released before Emit, so a slow reader of stdout does not hold up totals().
            std::lock_guard guard(m_lock);
            if (now.empty() || now == m_sizes) return;
            m_sizes = now;
        }
        Json::Value line = Event("sizes");
        line["shares"] = Json::Value(Json::arrayValue);
        for (const auto& [share, size] : now) {
            Json::Value entry(Json::objectValue);
            entry["share"] = Json::UInt64(share);
            entry["size"] = Json::UInt64(size);
            line["shares"].append(entry);
        }
        Emit(line);
    }
    // The notifier provides no account password.
    bool GetAccountPassword(int32_t, TJUXSecureStringA&) override { return false; }

    void onStartup(const EngineStartupFinishedEvent& event) {
        // Three states: 0 until the event arrives, then 1 or -1. Host::Serve waits for 1 before
        // its share step and leaves its loop on -1.
        started = event.success ? 1 : -1;
        Json::Value line = Event("started");
        line["success"] = event.success;
        Emit(line);
    }
    void onGateway(const GatewayAuthDoneEvent& event) {
        // Set by the first success and not cleared by a later failure: it tells that the gateway
        // was reached once, not that it is connected now.
        if (event.success) gateway = true;
        Json::Value line = Event("gateway");
        line["authenticated"] = event.success;
        Emit(line);
    }
    // Only a flag; Serve then asks the engine for the current value. Several changes between two
    // rounds of its loop become one "paused" line with the latest state.
    void onPause(const SyncPauseStateChangedEvent&) { pauseChanged = true; }
    void onQuota(const StorageQuotaExceededEvent& event) {
        Json::Value line = Event("quota_exceeded");
        line["share"] = Json::UInt64(event.shareId);
        line["exceeded"] = event.exceeded;
        Emit(line);
    }
    void onSync(const SyncStatusChangedEvent& event) {
        // The counts come per share and are added up over all of them: 2 uploads in one share and
        // 1 in another give 3. The sum replaces the previous totals, so an event without shares
        // brings them back to zero.
        SyncStatusCounts sum;
        for (const auto& [share, counts] : event.shares) {
            sum.filesToUpload += counts.filesToUpload;
            sum.bytesToUpload += counts.bytesToUpload;
            sum.filesToDownload += counts.filesToDownload;
            sum.bytesToDownload += counts.bytesToDownload;
        }
        {
            std::lock_guard guard(m_lock);
            m_totals = sum;
        }
        Json::Value line = Event("sync");
        AddTotals(line, sum);
        Emit(line);
    }
    // Returns a copy, so the lock is not held while the caller builds its reply.
    SyncStatusCounts totals() {
        std::lock_guard guard(m_lock);
        return m_totals;
    }
    // Shared by the "sync" event and the "status" reply, so both use the same field names.
    static void AddTotals(Json::Value& line, const SyncStatusCounts& sum) {
        line["uploads"] = Json::UInt64(sum.filesToUpload);
        line["upload_bytes"] = Json::UInt64(sum.bytesToUpload);
        line["downloads"] = Json::UInt64(sum.filesToDownload);
        line["download_bytes"] = Json::UInt64(sum.bytesToDownload);
    }

    // Main thread only.
    int started = 0;  // 1 success, -1 failure
    bool gateway = false;
    bool pauseChanged = false;

private:
    // Guards m_sizes and m_totals. The public flags above have no lock and rely on being used by
    // the main thread alone.
    std::mutex m_lock;
    std::map<uint64_t, uint64_t> m_sizes;
    SyncStatusCounts m_totals;
};

// ---- The I/O thread ----

// Reads standard input and the termination signals; hands each to the main thread. Until the host is
// ready it also wakes the main thread every 250 ms, so that it sees the engine's state change and a
// join's wait for its share run out; once ready, nothing but a line, a signal or an engine event (posted
// to the main thread by its listeners) wakes either thread: an idle host does not tick.
class InputPump {
public:
    // The thread starts in the body, when all members are initialized and the wake pipe is ready;
    // started from the initializer list, it could run before them.
    InputPump(LineReader& reader, MainThread& main, int signals) : m_reader(reader), m_main(main), m_signals(signals) {
        if (pipe2(m_wake, O_CLOEXEC) != 0) m_wake[0] = m_wake[1] = -1;
        m_thread = std::thread([this] { Run(); });
    }
    ~InputPump() {
        if (m_wake[1] >= 0) {
            const char byte = 1;
            (void)!write(m_wake[1], &byte, 1);
        }
        // The join must come after the wake byte, which ends the poll, and before the pipe is
        // closed, since the thread still polls it until then.
        m_thread.join();
        for (int fd : m_wake)
            if (fd >= 0) close(fd);
    }
    InputPump(const InputPump&) = delete;
    InputPump& operator=(const InputPump&) = delete;

    // Main thread: from now on the pump waits without a time limit.
    void Settle() { m_settled.store(true, std::memory_order_release); }

    // Main thread: the lines read since the last call; `ended` once input ended or a signal came.
    std::deque<std::string> Take(bool* ended) {
        std::lock_guard guard(m_lock);
        // Swapping keeps the lock short and leaves an empty queue behind. m_ended is not reset, so
        // each later call reports the end as well.
        std::deque<std::string> lines;
        lines.swap(m_lines);
        *ended = m_ended;
        return lines;
    }

private:
    void Post() {
        // The callback does nothing; posting it is what lets processPending(true) return in Serve,
        // which then looks for lines and state changes itself.
        m_main.post(MakeCallback([] {}), false);
    }
    void Run() {
        bool inputOpen = true;
        for (;;) {
            pollfd fds[3] = {
                {m_wake[0], POLLIN, 0}, {m_signals, POLLIN, 0}, {inputOpen ? STDIN_FILENO : -1, POLLIN, 0}};
            // Settle does not interrupt a poll already running, so one more 250 ms timeout may
            // follow before the wait becomes unlimited.
            const int ready = poll(fds, 3, m_settled.load(std::memory_order_acquire) ? -1 : 250);
            if (ready < 0 && errno != EINTR) break;
            // The destructor is waiting for this thread, so it leaves at once and posts nothing
            // more to the main thread.
            if (fds[0].revents != 0) return;
            if (fds[1].revents & POLLIN) {
                // The record has to be read: an unread signal would keep the descriptor ready and
                // make the loop spin.
                signalfd_siginfo info{};
                (void)!read(m_signals, &info, sizeof info);
                std::lock_guard guard(m_lock);
                m_ended = true;
            }
            if (fds[2].revents != 0) {
                // The read happens before the lock is taken, so Take is not held up by it.
                const bool more = m_reader.Fill();
                std::string line;
                // HasLine is asked first so that ReadLine finds its line in the buffer and does
                // not go on to a blocking read while the lock is held. An unfinished line stays in
                // the reader until more bytes come.
                std::lock_guard guard(m_lock);
                while (m_reader.HasLine() && m_reader.ReadLine(&line)) m_lines.push_back(line);
                if (!more) {
                    // From the next round the descriptor is passed as -1, which poll ignores. A
                    // closed input is always ready and would otherwise keep the loop running
                    // without a pause.
                    inputOpen = false;
                    m_ended = true;
                }
            }
            // Posted after a timeout too; before the host is ready this is what makes Serve look
            // again.
            Post();
        }
    }

    LineReader& m_reader;
    MainThread& m_main;
    // Borrowed: RunEngineHost opens it and closes it after the pump has gone.
    int m_signals;
    int m_wake[2] = {-1, -1};
    // Guards m_lines and m_ended, which the I/O thread fills and the main thread takes.
    std::mutex m_lock;
    std::deque<std::string> m_lines;
    bool m_ended = false;
    std::atomic<bool> m_settled{false};
    std::thread m_thread;
};

// ---- The running engine ----

class Host {
public:
    // Holds references only; the caller keeps every one of these objects alive until Serve has
    // returned.
    Host(const Options& options, CFSApplication& application, const FSEngineAssembly& assembly, Reporter& reporter,
         MainThread& main)
        : m_options(options), m_app(application), m_assembly(assembly), m_reporter(reporter), m_main(main) {}

    // Serves until stopped; the exit status.
    int Serve(InputPump& input) {
        const uint64_t started = GetTickCount64();
        // Without --create or --join there is no share step, and the host is ready as soon as the
        // engine has started, even with no gateway yet.
        bool shareDone = m_options.create.empty() && m_options.join.empty();
        bool ready = false;
        int exitCode = 0;
        for (;;) {
            // The listeners registered with the main thread run in here, so the Reporter flags
            // tested below change only during this call.
            m_main.processPending(true);
            ReportState();
            bool ended = false;
            std::deque<std::string> lines = input.Take(&ended);
            // Moved into the host's own queue because lines may have to wait over several rounds
            // until the host is ready.
            for (std::string& line : lines) m_pending.push_back(std::move(line));
            if (m_reporter.pauseChanged) {
                m_reporter.pauseChanged = false;
                Json::Value line = Event("paused");
                line["paused"] = m_app.IsPaused();
                Emit(line);
            }
            if (m_reporter.started < 0) {
                exitCode = 0;  // the engine reported a failed start after Start returned 0: stop it
                break;
            }
            // Needs both a finished startup and a gateway sign-in. While a join finds no share
            // yet, the step returns false with result 0 and is tried again in the next round.
            if (!shareDone && m_reporter.started > 0 && m_reporter.gateway) {
                int result = 0;
                if (!RunShareStep(started, &result)) {
                    if (result != 0) {
                        exitCode = kExitShare;
                        break;
                    }
                } else {
                    shareDone = true;
                }
            }
            if (!ready && shareDone && m_reporter.started > 0) {
                // Announced once. The timed wake-ups may stop only now, because the join's time
                // limit depends on them.
                ready = true;
                Json::Value line = Event("ready");
                line["share"] = Json::UInt64(m_shareId);
                Emit(line);
                input.Settle();
            }
            // The end of input takes effect after the queue below was handled: once ready, a
            // "status" line followed directly by the end of input still gets its reply.
            bool stop = ended;
            while (!m_pending.empty()) {
                const std::string line = m_pending.front();
                // Before ready, only a stop at the head of the queue is carried out. Any other
                // line stays there and holds back those behind it, so commands keep their order.
                if (!ready && !IsStop(line)) break;
                m_pending.pop_front();
                if (Control(line)) stop = true;
            }
            if (stop) break;
        }
        return exitCode;
    }

private:
    // Looks without taking the line off the queue; Control parses it again when it is carried out.
    static bool IsStop(const std::string& text) {
        Json::Value value;
        return ParseJson(text, &value) && value.isObject() && value["cmd"].asString() == "stop";
    }

    void ReportState() {
        // Prints changes only. The state is sampled once per round, so one that came and went
        // between two rounds does not appear.
        const EngineStatus status = m_app.GetEngineStatus();
        if (status.state == m_lastState) return;
        m_lastState = status.state;
        Json::Value line = Event("state");
        line["state"] = status.state;
        line["name"] = Utf8(EngineStateName(status.state));
        Emit(line);
    }

    // True when done (result 0); false with *result 0 while a join still waits for its share.
    bool RunShareStep(uint64_t started, int* result) {
        *result = 0;
        const bool create = !m_options.create.empty();
        const std::string name = create ? m_options.create : m_options.join;
        std::error_code error;
        // A failure is not reported from here; the folder goes on to CreateShare or JoinShare,
        // whose result decides the step.
        std::filesystem::create_directories(m_options.folder, error);
        // Absolute and cleaned of "." and "..": "/a/./b/../c" becomes "/a/c". The normalization
        // works on the text alone and does not resolve symbolic links.
        const TJUXStringW folder = Wide(std::filesystem::absolute(m_options.folder).lexically_normal().string());
        ShareInfo share;
        std::string failure;
        int32_t reason = 0;
        ShareErrorInfo details;
        ResultCode code = ER_Success;
        if (create) {
            // The id starts at 0; the one reported below is what CreateShare has left in `share`.
            // The fifth argument asks for cloud storage unless --no-cloud was given.
            share = ShareInfo(0, Wide(name), folder, kShareUpToDate, !m_options.noCloud, false);
            code = m_app.CreateShare(share, reason, &details);
        } else {
            std::vector<ShareInfo> shares;
            m_app.GetShares(shares);
            const ShareInfo* found = nullptr;
            for (const ShareInfo& candidate : shares)
                if (Utf8(candidate.Name) == name) found = &candidate;
            if (found == nullptr) {
                // The time runs from the start of Serve, so a slow startup or sign-in uses up part
                // of it. With the default, a miss at 59900 ms waits for another round and one at
                // 60000 ms ends the join.
                if (GetTickCount64() - started < m_options.joinWaitMs) return false;
                code = ER_No_such_share;
                failure = "no share named \"" + name + "\" in this account's share list";
            } else {
                // A copy, so the chosen folder is set without changing the list that `found`
                // points into.
                share = *found;
                share.FolderName = folder;
                code = m_app.JoinShare(share, reason, &details, false);
            }
        }
        Json::Value line = Event("share");
        line["op"] = create ? "create" : "join";
        line["result"] = code;
        line["name"] = Utf8(ResultCodeName(code));
        // An id is given only on success; a failed step reports 0.
        line["share"] = Json::UInt64(code == ER_Success ? share.ShareId : 0);
        if (code != ER_Success) {
            if (failure.empty())
                failure = Utf8(ResultCodeName(code)) + " (folder reason " + std::to_string(reason) + ")";
            line["error"] = failure;
        }
        Emit(line);
        // Hands the code back so that Serve can tell a failure, which ends the host with
        // kExitShare, from a join that is still waiting.
        if (code != ER_Success) {
            *result = code;
            return false;
        }
        m_shareId = share.ShareId;
        return true;
    }

    // One control line; true for a stop.
    bool Control(const std::string& text) {
        Json::Value request;
        Json::Value reply = Event("reply");
        // The object test has to come before the lookup, since jsoncpp does not allow a lookup by
        // name on other kinds of value. A missing "cmd" comes back as null and fails the string
        // test.
        if (!ParseJson(text, &request) || !request.isObject() || !request["cmd"].isString()) {
            reply["cmd"] = "";
            reply["ok"] = false;
            reply["error"] = "not a control line: want {\"cmd\": ...}";
            Emit(reply);
            return false;
        }
        const std::string cmd = request["cmd"].asString();
        reply["cmd"] = cmd;
        // Success is assumed; the branches that fail set it to false and add an "error" text.
        reply["ok"] = true;
        bool stop = false;
        if (cmd == "pause") {
            m_app.PauseSync();
        } else if (cmd == "resume") {
            m_app.ResumeSync();
        } else if (cmd == "polling") {
            // A missing "on" is null, which counts as false and stops polling.
            if (request["on"].asBool()) {
                m_app.StartPolling();
            } else {
                m_app.StopPolling();
            }
        } else if (cmd == "cloud") {
            SetCloud(request, reply);
        } else if (cmd == "status") {
            AddStatus(reply);
        } else if (cmd == "stop") {
            stop = true;
        } else {
            reply["ok"] = false;
            reply["error"] = "unknown cmd";
        }
        // The reply goes out before a stop takes effect, so the sender sees it acknowledged while
        // the engine is still running.
        Emit(reply);
        return stop;
    }

    // {"cmd":"cloud","share":NAME,"on":bool}: the share's cloud storage on or off, as the user's switch does.
    void SetCloud(const Json::Value& request, Json::Value& reply) {
        // "on" must be a real JSON boolean: 1 or "true" is refused, so a malformed request cannot
        // switch the storage.
        if (!request["share"].isString() || !request["on"].isBool()) {
            reply["ok"] = false;
            reply["error"] = "want {\"cmd\":\"cloud\",\"share\":NAME,\"on\":true|false}";
            return;
        }
        const std::string name = request["share"].asString();
        std::vector<ShareInfo> shares;
        m_app.GetShares(shares);
        const ShareInfo* found = nullptr;
        int matches = 0;
        for (const ShareInfo& candidate : shares) {
            if (Utf8(candidate.Name) != name) continue;
            found = &candidate;
            ++matches;
        }
        if (matches != 1) {
            // Two shares of one name (an own and a guest share) must not be switched on a guess.
            reply["ok"] = false;
            reply["result"] = ER_No_such_share;
            reply["name"] = Utf8(ResultCodeName(ER_No_such_share));
            reply["error"] =
                (matches == 0 ? "no share named \"" : "more than one share named \"") + name + "\" on this computer";
            return;
        }
        const bool on = request["on"].asBool();
        const ResultCode code = m_app.SetShareCloudState(found->ShareId, on);
        // The share id and the result are given for success and failure alike; "cloud" appears
        // only after a successful switch.
        reply["share"] = Json::UInt64(found->ShareId);
        reply["result"] = code;
        reply["name"] = Utf8(ResultCodeName(code));
        if (code != ER_Success) {
            reply["ok"] = false;
            reply["error"] = "the cloud state of \"" + name + "\" stays as it was: " + Utf8(ResultCodeName(code));
            return;
        }
        reply["cloud"] = on;
    }

    void AddStatus(Json::Value& reply) {
        const EngineStatus status = m_app.GetEngineStatus();
        reply["state"] = status.state;
        reply["name"] = Utf8(EngineStateName(status.state));
        reply["paused"] = m_app.IsPaused();
        reply["online"] = m_app.IsOnline();
        const SyncStatusCounts totals = m_reporter.totals();
        // Derived from the last "sync" event, not asked of the engine: any total other than zero
        // means busy, and it is false before the first event.
        reply["busy"] = totals != SyncStatusCounts();
        Reporter::AddTotals(reply, totals);
        reply["shares"] = Json::Value(Json::arrayValue);
        std::vector<ShareInfo> shares;
        m_app.GetShares(shares);
        for (const ShareInfo& share : shares) {
            Json::Value entry(Json::objectValue);
            entry["share"] = Json::UInt64(share.ShareId);
            entry["name"] = Utf8(share.Name);
            entry["folder"] = Utf8(share.FolderName);
            entry["state"] = share.State;
            entry["cloud"] = share.HasStorage;
            reply["shares"].append(entry);
        }
        reply["clients"] = Json::Value(Json::arrayValue);
        for (const ConnectedClient& client : m_assembly.connectedClients()) {
            Json::Value entry(Json::objectValue);
            entry["client"] = Json::UInt64(client.clientId);
            entry["type"] = ConnectionTypeName(client.connectionType);
            reply["clients"].append(entry);
        }
        // What a computer that does not settle still holds, and for how long.
        reply["jobs"] = Json::Value(Json::arrayValue);
        for (const FSJobView& job : m_assembly.jobs()) {
            Json::Value entry(Json::objectValue);
            entry["kind"] = job.kind;
            entry["place"] = job.place;
            entry["share"] = Json::UInt64(job.shareId);
            entry["path"] = Utf8(job.path);
            // The two optional fields are left out when their value is 0. Times are converted from
            // milliseconds to seconds, so an age of 1500 is written as 1.5.
            if (job.sourceClientId != 0) entry["from"] = Json::UInt64(job.sourceClientId);
            entry["age_s"] = static_cast<double>(job.ageMs) / 1000.0;
            if (job.nextTryInMs != 0) entry["next_try_s"] = static_cast<double>(job.nextTryInMs) / 1000.0;
            reply["jobs"].append(entry);
        }
    }

    const Options& m_options;
    CFSApplication& m_app;
    const FSEngineAssembly& m_assembly;
    Reporter& m_reporter;
    MainThread& m_main;
    // Control lines taken from the pump but not yet carried out.
    std::deque<std::string> m_pending;
    // A start value meant to differ from the engine's first state, so that one is printed as well.
    uint32_t m_lastState = 0xFFFFFFFFu;
    // Stays 0 when the command line names no share, and "ready" then reports 0.
    uint64_t m_shareId = 0;
};

}  // namespace

int RunEngineHost(int argc, char** argv, const EngineHostHooks& hooks) {
    Options options;
    // Comes first, so a wrong command line leaves no folder or lock file behind.
    if (!ParseArguments(argc, argv, hooks, &options)) {
        Usage(hooks);
        return kExitUsage;
    }
    if (!EnterHome(options.home)) {
        std::fprintf(stderr, "vesku-engine: cannot make the home %s\n", options.home.c_str());
        return kExitUsage;
    }
    if (!LockHome(options.home)) {
        std::fprintf(stderr, "vesku-engine: the home %s is in use by another host\n", options.home.c_str());
        Json::Value line = Event("stopped");
        line["exit"] = kExitHomeInUse;
        line["error"] = "home in use";
        Emit(line);
        return kExitHomeInUse;
    }
    // Termination signals go to the I/O thread only: blocked here, before any thread exists.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // Threads inherit the mask of the thread that creates them. One started earlier would still
    // take SIGTERM in the default way and end the process without an orderly stop.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a pipe or socket whose other end has closed then returns an error instead of
    // killing the process.
    signal(SIGPIPE, SIG_IGN);
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);

    if (!StartRuntime()) {
        std::fprintf(stderr, "vesku-engine: the runtime could not start.\n");
        return kExitRuntime;
    }
    LineReader input;
    TJUXSecureStringA password;
    // With "-" the same reader later goes to the InputPump: it may have buffered control lines
    // that followed the password, and a second reader would miss them.
    if (!options.passwordFile.empty() && !ReadPassword(options.passwordFile, input, &password)) {
        std::fprintf(stderr, "vesku-engine: no password in %s\n", options.passwordFile.c_str());
        return kExitUsage;
    }
    Logging logging;
    auto* settings = new CJUXSettings(new CJUXRegistrySetting(u"", nullptr), new CJUXRegistrySettingsStorage());
    settings->Reload();
    JUXSetAppSettings(settings);
    if (!WriteOverrides(options, settings->GetRoot())) {
        std::fprintf(stderr, "vesku-engine: the service addresses could not be stored.\n");
        return kExitRuntime;
    }
    // Done before the TLS context is made, so the certificate is already in the root store by
    // then.
    if (!options.ca.empty() && !TrustCa(options.ca)) {
        std::fprintf(stderr, "vesku-engine: cannot trust the CA %s\n", options.ca.c_str());
        return kExitUsage;
    }
    if (!JUXSSLCreateDefaultContext()) {
        std::fprintf(stderr, "vesku-engine: the TLS context could not be made.\n");
        return kExitRuntime;
    }

    MainThread& main = MainThread::getInstance();
    auto* hosted = new FSHostedEngine(*settings, hooks.keyGenerator);
    CFSApplication* app = hosted->application();
    HostIdentity* identity = &hosted->identity();
    auto* reporter = new Reporter();
    EventManager& events = EventManager::getInstance();
    // The removal in steps.destroy pairs each index with an event type, so an entry added or moved
    // here has to be changed there too.
    const int32_t listeners[] = {
        events.AddListener(&main, reporter, &Reporter::onStartup),
        events.AddListener(&main, reporter, &Reporter::onGateway),
        events.AddListener(&main, reporter, &Reporter::onPause),
        events.AddListener(&main, reporter, &Reporter::onQuota),
        events.AddListener(&main, reporter, &Reporter::onSync),
    };

    if (!options.account.empty()) {
        app->InitRegistration();
        // A home that already has an account skips the registration, and the password is then not
        // used.
        if (!identity->hasAccount()) {
            DWORD status = 0;
            const bool called =
                app->RegisterHost(TJUXStringA(options.account.c_str()), password, kBuildNumber, &status);
            // The call, the returned status and the stored account must all agree before the
            // sign-in counts as done.
            const bool ok = called && status == 0 && identity->hasAccount();
            Json::Value line = Event("signin");
            line["ok"] = ok;
            line["status"] = Json::UInt(status);
            Emit(line);
            if (!ok) {
                JUXLogA(Logger(), JUX_LOG_ERROR, "EngineHost", "", "Sign-in refused, status %u.", unsigned{status});
                std::fflush(stdout);
                // Ends the process without running destructors or flushing stdio, hence the
                // explicit flush before it.
                _exit(kExitSignIn);
            }
        }
    }
    // The password is dropped before the engine starts, since nothing after the sign-in needs it.
    password = TJUXSecureStringA();
    if (hooks.beforeStart) hooks.beforeStart();

    int exitCode = 0;
    FSEngineHostSteps steps;
    steps.started = [](ResultCode result) {
        Json::Value startLine = Event("start");
        startLine["result"] = result;
        startLine["name"] = Utf8(ResultCodeName(result));
        Emit(startLine);
        // On success the lambda returns, and the host sequence goes on to serve.
        if (result == ER_Success) return;
        // _exit skips the destructor of `logging`, so its flush has to be made here or the last
        // messages about the failed start could be lost.
        JUXLoggerFlush(Logger()->context, 4000);
        Json::Value line = Event("stopped");
        // The line carries the whole code, while a parent process sees only the low eight bits of
        // the exit status: 300 would arrive there as 44.
        line["exit"] = result;
        Emit(line);
        // The engine stays as it is, neither stopped nor deleted, until the process ends.
        _exit(result);
    };
    steps.serve = [&] {
        // The pump lives only as long as this step. Its destructor joins the I/O thread, so
        // nothing is read or posted from there once serving is over.
        InputPump pump(input, main, signalFd);
        Host host(options, *app, hosted->assembly(), *reporter, main);
        exitCode = host.Serve(pump);
    };
    steps.destroy = [&] {
        // Without the listeners removed, a late event could still call into the reporter, which is
        // deleted after the run.
        events.RemoveListener<EngineStartupFinishedEvent>(listeners[0]);
        events.RemoveListener<GatewayAuthDoneEvent>(listeners[1]);
        events.RemoveListener<SyncPauseStateChangedEvent>(listeners[2]);
        events.RemoveListener<StorageQuotaExceededEvent>(listeners[3]);
        events.RemoveListener<SyncStatusChangedEvent>(listeners[4]);
    };
    hosted->Run(reporter, steps);
    // The engine goes before the reporter because it was given the reporter as its notifier. The
    // settings follow last, as the engine was built on them, and are withdrawn from global use
    // before they are deleted.
    delete hosted;
    delete reporter;
    JUXSetAppSettings(nullptr);
    delete settings;
    if (signalFd >= 0) close(signalFd);
    // Printed after the engine has been deleted, so a reader may take it as the last event of an
    // orderly run.
    Json::Value line = Event("stopped");
    line["exit"] = exitCode;
    Emit(line);
    return exitCode;
}
