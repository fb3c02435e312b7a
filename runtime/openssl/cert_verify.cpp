// CJUXWindowsCertStore::VerifyChain: the peer's chain against the store's trust, through X509_verify_cert.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files/file_stamp.h"
#include "runtime/log/logger.h"
#include "runtime/openssl/cert_store.h"
#include "runtime/system/error.h"

namespace {

// The format parameter sits in a non-deduced context, so Args come from the arguments alone. The
// level is tested before the sub tag is converted, but arguments such as Describe(...) are
// evaluated by the caller and cost their time even when nothing is logged.
template <class... Args>
void ChainLog(const WCHAR* subTag, int level, JUXFormatStringA<std::type_identity_t<Args>...> format,
              const Args&... args) {
    JUXLogger* logger = JUXMainLogger.load(std::memory_order_acquire);
    if (!JUXLogWanted(logger, level)) return;
    TJUXStringA sub;
    if (subTag != nullptr) sub.AssignWideTextAnsi(subTag, -1);
    vesku::logger::WriteA(logger->context, level, "WinCertStore", sub.CStr(), format.get(), JUXFormatArg(args)...);
}

// Builds the text that names a certificate in the log: the subject, then the serial number as hex
// bytes. A serial of the two bytes 01 and AB gives "; S#=01:AB". If no BIO can be had, the subject
// is left out and the serial still appears.
std::string Describe(X509* cert) {
    std::string text;
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio != nullptr) {
        // The separator is a number inside the flags, not a set of independent bits, so the one
        // from RFC2253 must be masked out first. Combining 1 (comma, plus) with 2 (the same with
        // spaces) would give 3, which selects semicolons.
        X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0,
                           (XN_FLAG_RFC2253 & ~XN_FLAG_SEP_MASK) | XN_FLAG_SEP_CPLUS_SPC);
        char* data = nullptr;
        // The pointer refers to memory the BIO owns, so the text is copied before BIO_free.
        long length = BIO_get_mem_data(bio, &data);
        if (length > 0) text.assign(data, static_cast<size_t>(length));
        BIO_free(bio);
    }
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    if (serial != nullptr && ASN1_STRING_length(serial) > 0) {
        text += "; S#=";
        const unsigned char* bytes = ASN1_STRING_get0_data(serial);
        for (int i = 0; i < ASN1_STRING_length(serial); ++i) {
            // Room for the longest piece, a colon and two digits, plus the terminating zero.
            char piece[4];
            std::snprintf(piece, sizeof piece, i == 0 ? "%02X" : ":%02X", bytes[i]);
            text += piece;
        }
    }
    return text;
}

// Adds every *.der of a store folder: to the trust store, or to the untrusted list.
void AddFolder(const std::string& folder, X509_STORE* trust, STACK_OF(X509) * untrusted) {
    // A store folder that does not exist simply contributes no certificates.
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        // The name needs at least one character before the extension: "a.der" passes, ".der" alone
        // does not.
        if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".der") != 0) continue;
        BIO* bio = BIO_new_file((folder + "/" + name).c_str(), "rb");
        X509* cert = bio != nullptr ? d2i_X509_bio(bio, nullptr) : nullptr;
        BIO_free(bio);
        if (cert == nullptr) continue;
        if (trust != nullptr) {
            // The two targets differ in ownership. The trust store takes a reference of its own,
            // so ours is released; the stack takes over our reference, which is released here only
            // when the push fails.
            X509_STORE_add_cert(trust, cert);
            X509_free(cert);
        } else if (sk_X509_push(untrusted, cert) == 0) {
            X509_free(cert);
        }
    }
    ::closedir(dir);
    // Files that did not parse leave entries in the thread's OpenSSL error queue, where a later
    // ERR_get_error would report them as its own failure.
    ERR_clear_error();
}

bool IsAddress(const char* name) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, name, buffer) == 1 || inet_pton(AF_INET6, name, buffer) == 1;
}

// Holds one reference to each parsed certificate, so every return path of VerifyChain releases
// them. It is declared there before the verification context, and so outlives the context that
// points at the leaf.
struct Parsed {
    std::vector<X509*> certs;
    ~Parsed() {
        for (X509* c : certs) X509_free(c);
    }
};

using TrustStore = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

// What a trust store is built from: the "root" folders of a store and the system bundle (file and folder).
struct TrustSources {
    std::vector<std::string> rootFolders;
    std::string file;
    std::string directory;
    // This equality is the cache key. It compares the folders in order, so the same folders listed
    // differently count as another configuration.
    bool operator==(const TrustSources&) const = default;
};

// A trust store built once from its sources and shared by every verification while none of them changed:
// parsing the system bundle costs far more than a handshake. Watched are each root folder (an entry added or
// removed), each certificate file in it (rewritten in place), the bundle file and the bundle folder. The
// stamps are taken before the sources are read, so a change while they are read shows at the next look.
struct TrustEntry {
    TrustSources sources;
    std::vector<std::pair<std::string, vesku::platform::FileStamp>> stamps;
    X509_STORE* store = nullptr;  // one reference, the entry's
};

std::vector<std::pair<std::string, vesku::platform::FileStamp>> StampsOf(const TrustSources& sources) {
    using vesku::platform::FileStamp;
    std::vector<std::pair<std::string, FileStamp>> stamps;
    for (const std::string& folder : sources.rootFolders) {
        stamps.emplace_back(folder, FileStamp::OfPath(folder));
        if (DIR* dir = ::opendir(folder.c_str())) {
            while (dirent* entry = ::readdir(dir)) {
                // Skips "." and "..": the folder itself is already stamped above, and its parent
                // is not a source.
                if (entry->d_name[0] == '.') continue;
                const std::string path = folder + "/" + entry->d_name;
                stamps.emplace_back(path, FileStamp::OfPath(path));
            }
            ::closedir(dir);
        }
    }
    // The default bundle is reached through links: what counts is what they lead to.
    stamps.emplace_back(sources.file, FileStamp::OfPath(sources.file, true));
    stamps.emplace_back(sources.directory, FileStamp::OfPath(sources.directory, true));
    return stamps;
}

bool Unchanged(const TrustEntry& entry) {
    for (const auto& [path, stamp] : entry.stamps) {
        if (!stamp.Unchanged(path)) return false;
    }
    return true;
}

// Counts attempts to build, including one that fails to allocate. Nothing else is ordered by it,
// so relaxed access is enough.
std::atomic<uint64_t> g_trustBuilds{0};

TrustStore BuildTrust(const TrustSources& sources) {
    g_trustBuilds.fetch_add(1, std::memory_order_relaxed);
    TrustStore trust(X509_STORE_new(), &X509_STORE_free);
    if (!trust) return trust;
    for (const std::string& folder : sources.rootFolders) AddFolder(folder, trust.get(), nullptr);
    // A bundle that fails to load does not stop the build; the store then holds what the other
    // sources gave. The file is parsed here, while the folder is only registered and searched by
    // subject hash during verification.
    if (!sources.file.empty()) X509_STORE_load_file(trust.get(), sources.file.c_str());
    if (!sources.directory.empty()) X509_STORE_load_path(trust.get(), sources.directory.c_str());
    ERR_clear_error();
    return trust;
}

// The trust store of `sources`, from the cache while its sources are unchanged. The few most recent
// configurations are kept (a process normally has one).
TrustStore SharedTrust(const TrustSources& sources) {
    static std::mutex mutex;
    static auto* entries = new std::vector<TrustEntry>;  // never destroyed: verifications may run at exit
    constexpr size_t kKept = 4;
    // Held through stamping and building too, so threads that arrive together with the same
    // sources wait and then find the finished entry instead of each parsing the bundle.
    std::lock_guard lock(mutex);
    auto found =
        std::find_if(entries->begin(), entries->end(), [&](const TrustEntry& e) { return e.sources == sources; });
    if (found != entries->end() && Unchanged(*found)) {
        // The caller gets its own reference, so a verification under way keeps its store even if
        // another thread drops the entry.
        X509_STORE_up_ref(found->store);
        return TrustStore(found->store, &X509_STORE_free);
    }
    if (found != entries->end()) {
        // TrustEntry has no destructor that releases the store, so its reference must be given up
        // before the entry is erased.
        X509_STORE_free(found->store);
        entries->erase(found);
    }
    auto stamps = StampsOf(sources);
    TrustStore trust = BuildTrust(sources);
    // The second reference is for the entry, the first goes to the caller. Without it the store is
    // returned uncached; a null store is returned as it is, and VerifyChain reports it as out of
    // memory.
    if (!trust || X509_STORE_up_ref(trust.get()) != 1) return trust;
    // Entries stand in the order they were built, and a hit does not move one. With A, B, C and D
    // kept, building E drops A even if A was used last.
    if (entries->size() == kKept) {
        X509_STORE_free(entries->front().store);
        entries->erase(entries->begin());
    }
    entries->push_back(TrustEntry{sources, std::move(stamps), trust.get()});
    return trust;
}

}  // namespace

// Returns 0 when certificates[0], the leaf, chains to a trusted root and, if asked for, matches
// serverName. The chain is judged before the name, and the outputs are written only on success.
DWORD CJUXWindowsCertStore::VerifyChain(const WCHAR* subTag, DWORD flags, const TJUXByteBuffer* certificates,
                                        DWORD count, TJUXByteBuffer** chain, DWORD* chainCount,
                                        const char* serverName) {
    const bool checkName = (flags & JUX_CERT_VERIFY_SERVER_NAME) != 0;
    if (!(flags & JUX_CERT_VERIFY_CHAIN) || (checkName && (serverName == nullptr || *serverName == 0))) {
        return JUX_E_INVALID_PARAMETER;
    }
    // No revocation source is offered, so a caller asking for revocation checks gets a plain refusal.
    if (flags & JUX_CERT_REVOCATION_MASK) return JUX_E_NOT_SUPPORTED;
    if (count == 0 || certificates == nullptr) {
        ChainLog(subTag, JUX_LOG_ERROR, "Cannot verify empty chain.");
        return JUX_E_INVALID_PARAMETER;
    }
    Parsed parsed;
    for (DWORD i = 0; i < count; ++i) {
        const unsigned char* p = certificates[i].GetData();
        const long length = certificates[i].GetLength();
        X509* cert = p != nullptr ? d2i_X509(nullptr, &p, length) : nullptr;
        // d2i_X509 moves p past what it parsed, so this also refuses trailing bytes: a 900-byte
        // buffer holding an 880-byte certificate leaves p 20 bytes short of the end.
        if (cert == nullptr || p != certificates[i].GetData() + length) {
            X509_free(cert);
            unsigned long code = ERR_get_error();
            char text[256];
            ERR_error_string_n(code, text, sizeof text);
            ERR_clear_error();
            ChainLog(subTag, JUX_LOG_ERROR, "Cannot parse certificate %u. %s", i, text);
            // Lists the certificates parsed before the bad one, last first. Testing before the
            // decrement lets the unsigned index run 2, 1, 0 and stop.
            for (DWORD j = static_cast<DWORD>(parsed.certs.size()); j-- > 0;) {
                ChainLog(subTag, JUX_LOG_ERROR, "%u: %s", j, Describe(parsed.certs[j]).c_str());
            }
            return JUX_E_INVALID_PARAMETER;
        }
        parsed.certs.push_back(cert);
    }

    TrustSources sources;
    // Only "root" folders supply trust anchors; the "ca" folders are read further down and serve
    // just as untrusted links.
    ForEachStore(TrustStart(), [&](DWORD location, const char* name) {
        if (std::strcmp(name, "root") == 0) sources.rootFolders.push_back(FolderOf(location, name));
        return true;
    });
    sources.file = m_systemFile;
    sources.directory = m_systemDirectory;
    TrustStore trust = SharedTrust(sources);
    // The deleter frees each certificate along with the stack, so whatever is pushed must bring
    // its own reference.
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
        sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
    if (!trust || !untrusted || !context) return JUX_E_OUT_OF_MEMORY;
    // Starts at 1 because the leaf is passed separately. The peer's other certificates help to
    // build a path but are never trusted for having been sent.
    for (size_t i = 1; i < parsed.certs.size(); ++i) {
        X509_up_ref(parsed.certs[i]);
        if (sk_X509_push(untrusted.get(), parsed.certs[i]) == 0) X509_free(parsed.certs[i]);
    }
    // The used locations come first and a zero ends them. Unlike the roots, these folders are read
    // anew for every verification.
    for (int l = TrustStart(); l < kSlots && m_locations[l] != 0; ++l) {
        AddFolder(FolderOf(m_locations[l], "ca"), nullptr, untrusted.get());
    }
    ERR_clear_error();

    if (X509_STORE_CTX_init(context.get(), trust.get(), parsed.certs[0], untrusted.get()) != 1) {
        ChainLog(subTag, JUX_LOG_ERROR, "Chain verification failed. %s", "cannot start verification");
        return JUX_E_OUT_OF_MEMORY;
    }
    // Must follow the init call, which resets the context. It makes verification also check that
    // the certificates may be used for a TLS server.
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
    const bool verified = X509_verify_cert(context.get()) == 1;
    const int error = X509_STORE_CTX_get_error(context.get());
    const int errorDepth = X509_STORE_CTX_get_error_depth(context.get());
    // Borrowed from the context, so it is not freed here and stays valid until the function
    // returns.
    STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(context.get());
    const int length = built != nullptr ? sk_X509_num(built) : 0;

    DWORD result = verified ? 0 : JUX_E_CERT_NOT_TRUSTED;
    const int level = verified ? JUX_LOG_DEBUG : JUX_LOG_ERROR;
    if (length > 0) {
        if (verified) {
            ChainLog(subTag, level, "Chain verified, trust status: %x/%x.", static_cast<DWORD>(error), 0u);
        } else {
            ChainLog(subTag, level, "Chain verification failed, trust status: %x/%x.", static_cast<DWORD>(error), 0u);
        }
        for (int i = length; i-- > 0;) {
            // Only the certificate at the failing depth carries the error. If the leaf of a chain
            // of three has expired (error 10), the lines show 0, 0 and then a, in hex.
            const DWORD status = !verified && i == errorDepth ? static_cast<DWORD>(error) : 0u;
            ChainLog(subTag, level, "%u: %s; trust %x/%x.", static_cast<DWORD>(i),
                     Describe(sk_X509_value(built, i)).c_str(), status, 0u);
        }
    } else {
        for (DWORD j = static_cast<DWORD>(parsed.certs.size()); j-- > 0;) {
            ChainLog(subTag, JUX_LOG_ERROR, "%u: %s", j, Describe(parsed.certs[j]).c_str());
        }
    }
    if (!verified) {
        ChainLog(subTag, JUX_LOG_ERROR, "Chain verification failed. %s", X509_verify_cert_error_string(error));
        return result;
    }
    if (checkName) {
        const int match = IsAddress(serverName) ? X509_check_ip_asc(parsed.certs[0], serverName, 0)
                                                : X509_check_host(parsed.certs[0], serverName, 0, 0, nullptr);
        if (match != 1) {
            ChainLog(subTag, JUX_LOG_ERROR, "Chain SSL server policy verification failed at certificate %d. %s", 0,
                     "The certificate's name does not match the server name.");
            // Zero is a plain mismatch; a negative value means the check itself could not be done,
            // which is reported as not trusted.
            return match == 0 ? JUX_E_CERT_NAME_MISMATCH : JUX_E_CERT_NOT_TRUSTED;
        }
    }
    if (chain != nullptr && chainCount != nullptr) {
        // Hands out the chain as built, leaf first and anchor included, not the list the peer
        // sent: a leaf and one intermediate can come back as three entries. The array comes from
        // new[] and passes to the caller.
        auto* out = new TJUXByteBuffer[static_cast<size_t>(length)];
        for (int i = 0; i < length; ++i) {
            unsigned char* der = nullptr;
            int size = i2d_X509(sk_X509_value(built, i), &der);
            if (size > 0) out[i].Append(size, der);
            OPENSSL_free(der);
        }
        *chain = out;
        *chainCount = static_cast<DWORD>(length);
    }
    return 0;
}

uint64_t JUXTrustStoreBuildsForTesting() { return g_trustBuilds.load(std::memory_order_relaxed); }
