// vesku-fetch: fetches one URL with the runtime's HTTP/HTTPS query, started as the application starts
// the runtime, so the runtime can be tried against real servers and proxies (tools/README.md).
//
// Secrets never come from the command line: the proxy password is read from VESKU_PROXY_PASSWORD or,
// when that is not set, from the terminal without echo; URLs carrying user information are refused.
#include <openssl/x509.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/system/environment.h"
#include "runtime/containers/locked_heap.h"
#include "runtime/io/counting_sink.h"
#include "runtime/io/file.h"
#include "runtime/log/log_file_writer.h"
#include "runtime/log/logger.h"
#include "runtime/net/https_query.h"
#include "runtime/net/proxy/inet_proxy.h"
#include "runtime/net/proxy/proxy_settings.h"
#include "runtime/net/url.h"
#include "runtime/openssl/cert_store.h"
#include "runtime/openssl/default_context.h"
#include "runtime/openssl/tls_context.h"
#include "runtime/settings/registry_storage.h"
#include "runtime/settings/settings.h"
#include "runtime/system/error.h"
#include "runtime/system/runtime_init.h"
#include "runtime/system/system_api.h"

namespace {

// One constant serves both the usage text and the lookup in OnProxyCredentialsNeeded, so the
// documented variable name cannot drift from the one that is read.
constexpr const char* kPasswordVariable = "VESKU_PROXY_PASSWORD";

// Empty means "not given" for each field. Without `ca` no separate TLS context is built, without
// `out` the body is counted but written to no file, and an empty `url` makes ParseArguments fail.
struct Options {
    std::string url;
    std::string proxy;  // host:port, empty: the system's settings
    std::string proxyUser;
    std::string ca;
    std::string out;
};

void Usage() {
    std::fprintf(stderr,
                 "usage: vesku-fetch [--proxy host:port] [--proxy-user name] [--ca file.pem] [--out file] URL\n"
                 "The proxy password comes from %s or, when that is not set, from the terminal.\n",
                 kPasswordVariable);
}

// Walks the arguments once. A known option points `value` at its field and takes the next argument
// whatever it looks like, so in "--out --ca" the file name becomes "--ca". A repeated option keeps
// its last value, while a second URL is refused.
bool ParseArguments(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        std::string* value = nullptr;
        if (argument == "--proxy") value = &options->proxy;
        if (argument == "--proxy-user") value = &options->proxyUser;
        if (argument == "--ca") value = &options->ca;
        if (argument == "--out") value = &options->out;
        if (value != nullptr) {
            // Steps onto the option's value; an option standing last has none, and this test keeps
            // argv[argc] from being copied into a string.
            if (++i == argc) return false;
            *value = argv[i];
        } else if (!argument.empty() && argument[0] == '-') {
            return false;
        } else if (options->url.empty()) {
            options->url = argument;
        } else {
            return false;
        }
    }
    // An empty argument gets past the dash test and is stored as the URL, so the final check
    // catches both a missing URL and an empty one.
    return !options->url.empty();
}

// Reads a line from the terminal with echo off; false when there is no terminal.
bool ReadPasswordFromTerminal(const char* prompt, TJUXSecureStringA* password) {
    // Opening the controlling terminal directly keeps the prompt and the answer apart from
    // standard input and output, which may be redirected.
    FILE* terminal = std::fopen("/dev/tty", "r+");
    if (terminal == nullptr) return false;
    std::fputs(prompt, terminal);
    // The prompt has no newline, so it must be flushed to show before the wait; C also requires a
    // flush between writing and reading on one update stream.
    std::fflush(terminal);
    termios saved{};
    // The saved modes are restored further down only if they could be read; otherwise the
    // terminal's modes are left alone and the password is still asked for.
    const bool haveModes = tcgetattr(fileno(terminal), &saved) == 0;
    if (haveModes) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also discards input typed before the prompt, so stray keys do not become part
        // of the password.
        tcsetattr(fileno(terminal), TCSAFLUSH, &quiet);
    }
    // fgets stores the line directly in the secure string's buffer, with no ordinary std::string
    // in between. With 1024 bytes including the terminator, at most 1023 characters are taken.
    TJUXSecureStringA text = TJUXSecureStringA::Allocate(1024);
    char* buffer = text.GetBuffer(1024);
    const bool read = buffer != nullptr && std::fgets(buffer, 1024, terminal) != nullptr;
    size_t length = read ? std::strlen(buffer) : 0;
    while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r')) --length;
    // The length excludes the line ending: "abc\n" is released with 3. After a failed read it is
    // 0, and the buffer is still released.
    if (buffer != nullptr) text.ReleaseBuffer(static_cast<int64_t>(length));
    if (haveModes) tcsetattr(fileno(terminal), TCSAFLUSH, &saved);
    std::fputs("\n", terminal);
    std::fclose(terminal);
    // End of input before any character counts as failure, but a bare Enter is a successful read
    // that gives an empty password.
    if (!read) return false;
    *password = text;
    return true;
}

// Answers the proxy's question with the --proxy-user name and a password from the environment or the
// terminal; asked at most once per run, as the application asks once and keeps the answer.
class ProxyCredentials : public IJUXINetProxyClient {
public:
    explicit ProxyCredentials(std::string user) : m_user(std::move(user)) {}

    // Returning false means no credentials are supplied. The user name is checked first, so
    // without --proxy-user neither the environment nor the terminal is consulted.
    bool OnProxyCredentialsNeeded(CJUXINetProxy*, int scheme, const char* host, uint16_t port, TJUXSecureStringA* user,
                                  TJUXSecureStringA* password) override {
        if (m_user.empty()) {
            std::fprintf(stderr, "The proxy %s:%u asks for %s credentials; give --proxy-user.\n", host, unsigned{port},
                         scheme == kJUXProxyAuthNtlm ? "NTLM" : "Basic");
            return false;
        }
        *user = TJUXSecureStringA::Create(m_user.c_str(), -1);
        if (std::optional<std::string> fromEnvironment = vesku::platform::GetEnvironmentUtf8(kPasswordVariable)) {
            *password = TJUXSecureStringA::Create(fromEnvironment->c_str(), -1);
            // Wipes this plain copy before the string frees its memory; OPENSSL_cleanse is used
            // because a compiler may drop a memset on memory that is about to die.
            OPENSSL_cleanse(fromEnvironment->data(), fromEnvironment->size());
            return true;
        }
        const std::string prompt = "Password for " + m_user + " at proxy " + host + ":" + std::to_string(port) + ": ";
        return ReadPasswordFromTerminal(prompt.c_str(), password);
    }

private:
    std::string m_user;
};

// The logger with its daily file writer in the data folder, as the application keeps its log.
class Logging {
public:
    Logging() {
        // On failure the global logger pointer is never set, and the run goes on without a log.
        if (!JUXLoggerCreate(&m_logger)) return;
        const std::string folder = vesku::platform::GetUserFolder(vesku::platform::UserFolder::kData);
        if (!folder.empty()) {
            std::error_code ignored;
            std::filesystem::create_directories(folder, ignored);
            // Applied on every run, so a folder that already existed with wider permissions is
            // also narrowed to its owner.
            chmod(folder.c_str(), 0700);
            const TJUXStringW wideFolder = TJUXStringW::FromUtf8(folder.c_str(), -1);
            auto* writer = new CJUXLogFileWriter();
            writer->SetPath(wideFolder.CStr(), u"vesku-fetch", u"vesku-fetch");
            writer->m_keepDays = 3;
            // A refused writer still belongs to this constructor and is deleted here; an accepted
            // one is left to the logger.
            if (!JUXLoggerAttachWriter(m_logger.context, writer)) delete writer;
        }
        // Published last, so code that loads the pointer with acquire order, as Fetch does, sees
        // the logger with its writer already attached.
        JUXMainLogger.store(&m_logger, std::memory_order_release);
    }
    ~Logging() {
        // Withdraws the pointer before flushing and destroying, so later loads find null instead
        // of a logger being torn down.
        JUXMainLogger.store(nullptr, std::memory_order_release);
        if (m_logger.context != nullptr) JUXLoggerFlush(m_logger.context, 5000);
        JUXLoggerDestroy(&m_logger);
    }

private:
    JUXLogger m_logger{};
};

// The steps run in order and the first failed check ends the start-up. The locked heap comes last
// but still ahead of any proxy password, since main calls this before it creates ProxyCredentials.
bool StartRuntime() {
    JUXLoadSystemApi();
    if (!JUXLoadRuntimeApi() || !JUXRuntimeInit()) {
        std::fprintf(stderr, "vesku-fetch: the runtime start-up failed.\n");
        return false;
    }
    if (!CJUXLockedHeap::Init()) {
        std::fprintf(stderr, "vesku-fetch: the locked heap for secrets could not be created.\n");
        return false;
    }
    return true;
}

// Splits at the last colon, so "[::1]:8080" gives host "::1" and port 8080. An empty host, an
// empty port, a non-digit or a port outside 1 to 65535 is refused, and the outputs are written
// only on success.
bool SplitHostPort(const std::string& text, std::string* host, uint16_t* port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    unsigned long value = 0;
    for (size_t i = colon + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<unsigned long>(text[i] - '0');
        // Checked after each digit, so a long digit string cannot overflow `value`: "70000" passes
        // at 7000 and is refused at the fifth digit.
        if (value > 65535) return false;
    }
    if (value == 0) return false;
    *host = text.substr(0, colon);
    // Requires more than two characters, so "[]" stays as it is instead of becoming an empty host.
    if (host->size() > 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    *port = static_cast<uint16_t>(value);
    return true;
}

std::string ErrorText(DWORD code) {
    TJUXStringA text;
    text.AssignWideTextUtf8(JUXGetErrorText(code), -1);
    return text.CStr();
}

// The URL as printed: without user information, which never belongs in output.
std::string Printable(JUXUrl url) {
    // The URL was passed by value, so clearing these fields leaves the caller's object intact.
    url.user = TJUXStringA();
    url.password = TJUXStringA();
    return url.GetText().CStr();
}

int Fetch(const Options& options, CJUXINetProxy* proxy, CJUXSSLContext* context) {
    std::unique_ptr<CJUXFile> file;
    if (!options.out.empty()) {
        file = std::make_unique<CJUXFile>();
        const TJUXStringW path = TJUXStringW::FromUtf8(options.out.c_str(), -1);
        // Opened before the request, so an unwritable path fails without contacting the server. An
        // existing file is replaced even if the request then fails.
        if (!file->Open(path.CStr(), JUX_FILE_CREATE_ALWAYS, JUX_FILE_WRITE)) {
            std::fprintf(stderr, "vesku-fetch: cannot write %s: %s\n", options.out.c_str(),
                         ErrorText(file->GetLastError()).c_str());
            return 1;
        }
    }
    JUXUrl asked;
    // The result needs no check because main has already parsed the same string successfully.
    asked.Parse(options.url.c_str());
    JUXLogger* logger = JUXMainLogger.load(std::memory_order_acquire);
    JUXLogA(logger, JUX_LOG_INFO, "Fetch", "", "Fetching %s.", Printable(asked).c_str());
    CJUXCountingSink sink(file.get());
    CJUXHTTPQuery query(nullptr, nullptr, context, proxy);
    const DWORD status = query.Execute(options.url.c_str(), nullptr, &sink, 0, nullptr);
    if (file) file->Close();
    if (status == 0) {
        // Status 0 means no HTTP status was obtained. The query's own error is preferred, then the
        // sink's, such as a failed write, and JUX_E_UNEXPECTED stands in when neither recorded
        // one.
        const DWORD error = query.QueryError() != 0 ? query.QueryError() : sink.GetLastError();
        std::fprintf(stderr, "vesku-fetch: %s\n", ErrorText(error != 0 ? error : JUX_E_UNEXPECTED).c_str());
        return 1;
    }
    JUXLogA(logger, JUX_LOG_INFO, "Fetch", "", "Status %u, %s bytes.", unsigned{status},
            std::to_string(sink.Count()).c_str());
    std::printf("%u %s\n", unsigned{status}, query.StatusText().CStr());
    std::printf("URL: %s\n", Printable(query.Url()).c_str());
    std::printf("Body: %s bytes\n", std::to_string(sink.Count()).c_str());
    // Only 2xx counts as success for the exit status: 204 gives 0, while 304 and 404 give 1
    // although their status lines are printed.
    return status >= 200 && status < 300 ? 0 : 1;
}

}  // namespace

// Exits with 2 for a bad command line, 1 for a failed start-up or fetch, and 0 for a 2xx answer.
// Locals are destroyed in reverse order, so `logging`, declared first among the runtime objects,
// outlives the settings, proxy and TLS objects.
int main(int argc, char** argv) {
    Options options;
    if (!ParseArguments(argc, argv, &options)) {
        Usage();
        return 2;
    }
    JUXUrl target;
    if (!target.Parse(options.url.c_str()) || target.host.IsEmpty()) {
        std::fprintf(stderr, "vesku-fetch: not a URL: %s\n", options.url.c_str());
        return 2;
    }
    if (!target.user.IsEmpty() || !target.password.IsEmpty()) {
        std::fprintf(stderr,
                     "vesku-fetch: credentials do not belong on the command line; give the URL without them.\n");
        return 2;
    }
    if (!StartRuntime()) return 1;
    Logging logging;
    // The settings tree over the registry, as the application keeps it; the developer subkey's "LogLevel"
    // sets the threshold, as it does for the engine (a value above 8 is no level and changes nothing).
    CJUXSettings settings(new CJUXRegistrySetting(u"", nullptr), new CJUXRegistrySettingsStorage());
    settings.Reload();
    JUXSetLogLevel(CJUXSetting::GetInt(settings.GetRoot()->Find(u"Debug\\LogLevel", false), kJUXLogDefaultThreshold));

    ProxyCredentials credentials(options.proxyUser);
    // Holds a pointer to `credentials`, which must therefore be declared earlier so that it is
    // destroyed later.
    CJUXINetProxy proxy(&credentials);
    // The global now points at a local object, so each return below this line first resets it to
    // null.
    JUXGlobalProxy.store(&proxy, std::memory_order_release);
    if (!options.proxy.empty()) {
        std::string host;
        uint16_t port = 0;
        if (!SplitHostPort(options.proxy, &host, &port)) {
            std::fprintf(stderr, "vesku-fetch: --proxy wants host:port, not %s\n", options.proxy.c_str());
            JUXGlobalProxy.store(nullptr);
            return 2;
        }
        proxy.SetManualProxy(-1, host.c_str(), port);
    } else {
        JUXReadSystemProxySettings();
    }

    // The application's default context: servers verified against the user's and the machine's stores.
    if (!JUXSSLCreateDefaultContext()) {
        std::fprintf(stderr, "vesku-fetch: the TLS context could not be made.\n");
        JUXGlobalProxy.store(nullptr);
        return 1;
    }
    // --ca: the same stores, with the anchor joining the system's trusted certificates for this run only.
    CJUXWindowsCertStore store(kJUXDefaultCertStoreFlags);
    // Declared after `store`, whose address it is given, so the context is destroyed while the
    // store still exists.
    CJUXSSLContext context;
    CJUXSSLContext* useContext = nullptr;
    if (!options.ca.empty()) {
        store.SetSystemTrust(options.ca, X509_get_default_cert_dir());
        if (!context.Create() || !context.AttachCertStore(&store)) {
            std::fprintf(stderr, "vesku-fetch: the TLS context could not be made.\n");
            JUXGlobalProxy.store(nullptr);
            return 1;
        }
        // Stays null without --ca, so Fetch passes the query no context of its own.
        useContext = &context;
    }
    const int result = Fetch(options, &proxy, useContext);
    JUXGlobalProxy.store(nullptr, std::memory_order_release);
    return result;
}
