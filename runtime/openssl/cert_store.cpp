/*
 * Keeps certificates and their sealed private keys as files in one folder per location and store
 * name, and finds, adds and deletes them by subject or by SHA-1 thumbprint. The constructor turns
 * the flag bits into a list of locations and a list of names; lookups and deletes walk their
 * combinations through ForEachStore, while Import writes to a single pair. The thumbprint ties the
 * operations together: in upper-case hex it is the file name, and its 20 raw bytes are the entropy
 * the key is sealed with, so LookupPrivKey can open only what Import sealed under the same
 * thumbprint. The calls share no state beyond what the constructor and the two setters put in the
 * object.
 */
#include "runtime/openssl/cert_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/security/protect.h"
#include "platform/system/config_folder.h"
#include "platform/system/environment.h"
#include "runtime/log/logger.h"
#include "runtime/openssl/digest.h"
#include "runtime/system/error.h"

// ---- IJUXCertStore: the defaults of a store that offers nothing ----

bool IJUXCertStore::FindBySubject(TJUXByteBuffer*, const BYTE*, size_t) { return false; }
bool IJUXCertStore::LookupPrivKey(TJUXByteBuffer*, CJUXRSA*, const BYTE*, size_t) { return false; }
bool IJUXCertStore::Import(const BYTE*, size_t, const CJUXRSA*, TJUXByteBuffer*) { return false; }
bool IJUXCertStore::Delete(const BYTE*, size_t) { return false; }
// No bit is set, in keeping with VerifyChain below, which refuses whatever it is given.
DWORD IJUXCertStore::GetCapabilities() { return 0; }
DWORD IJUXCertStore::VerifyChain(const WCHAR*, DWORD, const TJUXByteBuffer*, DWORD, TJUXByteBuffer**, DWORD*,
                                 const char*) {
    return JUX_E_NOT_SUPPORTED;
}

namespace {

using Bytes = std::vector<BYTE>;

// The format parameter is a non-deduced type, so Args come from the arguments alone and a plain
// literal can convert to the format type. The level is tested before the sub-tag is converted, so
// an unwanted line costs no conversion.
template <class... Args>
void StoreLog(const WCHAR* subTag, int level, JUXFormatStringA<std::type_identity_t<Args>...> format,
              const Args&... args) {
    // Loaded once, so the level test and the write use the same logger even if the global is
    // changed in between.
    JUXLogger* logger = JUXMainLogger.load(std::memory_order_acquire);
    if (!JUXLogWanted(logger, level)) return;
    TJUXStringA sub;
    if (subTag != nullptr) sub.AssignWideTextAnsi(subTag, -1);
    vesku::logger::WriteA(logger->context, level, "WinCertStore", sub.CStr(), format.get(), JUXFormatArg(args)...);
}

// Two digits a byte, high half first: 0x0A gives "0A", and 20 bytes give 40 characters. `id` must
// have 20 readable bytes. The text becomes a file name, so its case matters: Import, LookupPrivKey
// and Delete all have to build names here.
std::string Hex(const BYTE* id) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < kJUXCertIdLength; ++i) {
        text += kDigits[id[i] >> 4];
        text += kDigits[id[i] & 15];
    }
    return text;
}

// True means the end of the file was reached; an empty file is a success with `out` empty. Exactly
// 1 MiB still passes, one byte more fails. After a failure `out` may hold the part read so far.
bool ReadWhole(const std::string& path, Bytes* out) {
    out->clear();
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; links in
    // the folders above it are still followed.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    BYTE buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal arrived before any data did; the read is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return n == 0;
        }
        // A certificate or key file is small; anything huge is not ours.
        if (out->size() + static_cast<size_t>(n) > (size_t{1} << 20)) {
            ::close(fd);
            return false;
        }
        out->insert(out->end(), buffer, buffer + n);
    }
}

// Written to a temp file in the same folder and renamed, so a reader never sees half a file.
bool WriteReplacing(const std::string& path, const BYTE* data, size_t length) {
    // With this suffix CertificateNames passes over a half-written file: "X.der.tmp" does not end
    // in ".der". A leftover of an interrupted run is unlinked first, or O_EXCL below would fail on
    // it.
    const std::string temp = path + ".tmp";
    ::unlink(temp.c_str());
    // O_EXCL guarantees a newly created file, so mode 0600 holds from its first byte and no older,
    // wider mode is taken over.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < length) {
        // A write may take fewer bytes than offered, so the loop goes on from `done`.
        ssize_t n = ::write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // The data must be on disk before the rename; otherwise a crash could leave the final name
    // pointing at an incomplete file.
    const bool ok = done == length && ::fsync(fd) == 0;
    ::close(fd);
    // On failure the temp file goes and whatever stood at `path` before is untouched.
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// Makes one level only, so the parent must exist; Import therefore calls it for the location
// folder and then for the store folder. A folder that is already there is accepted and its mode
// set back to 0700.
bool MakePrivateFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // lstat does not follow links, so a link to a folder is refused here before chmod could act on
    // its target.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::chmod(path.c_str(), 0700) == 0;
}

// The *.der names of a folder, sorted so that the store's order is stable.
std::vector<std::string> CertificateNames(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    // A missing folder counts as an empty store, not as an error.
    if (dir == nullptr) return names;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        // The match is case-sensitive and needs something before the suffix: "a.der" is taken,
        // "a.DER" and ".der" are not.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".der") == 0) names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// The caller owns the result and releases it with X509_free.
X509* ParseCertificate(const Bytes& der) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // d2i_X509 moves p past the bytes it used. If any are left over, the input is more than one
    // certificate and is refused: a 900-byte certificate in a 901-byte file gives null.
    if (cert != nullptr && p != der.data() + der.size()) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

// Given a null pointer, i2d_X509 allocates the output itself, hence the OPENSSL_free. A failed
// encoding gives an empty vector.
Bytes DerOf(X509* cert) {
    unsigned char* der = nullptr;
    int length = i2d_X509(cert, &der);
    Bytes bytes;
    if (length > 0) bytes.assign(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

// SHA-1 over the whole DER encoding. The chain stops at the first step that fails, and `id` means
// nothing unless the result is true.
bool Thumbprint(const BYTE* der, size_t length, BYTE id[kJUXCertIdLength]) {
    JUXDigestHolder holder;
    DWORD size = kJUXCertIdLength;
    return JUXDigestInit(&holder, kJUXDigestSha1) && JUXDigestUpdate(&holder, length, der) &&
           JUXDigestFinal(id, &size, &holder) && size == kJUXCertIdLength;
}

// Reports the oldest queued OpenSSL error of this thread and empties the queue, so a later failure
// is not blamed on this one. The buffer is per thread: the text is valid until the same thread
// calls again.
const char* LibraryErrorText() {
    static thread_local char text[256];
    unsigned long code = ERR_get_error();
    ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

}  // namespace

// ---- CJUXWindowsCertStore: locations and visits ----

CJUXWindowsCertStore::CJUXWindowsCertStore(DWORD flags) : m_flags(flags), m_defaultMode(flags == 0) {
    // A null would be undefined behaviour in the std::string assignment, so it becomes an empty
    // text, which FindBySubject takes as "no bundle".
    const char* file = X509_get_default_cert_file();
    const char* dir = X509_get_default_cert_dir();
    m_systemFile = file != nullptr ? file : "";
    m_systemDirectory = dir != nullptr ? dir : "";
    if (m_defaultMode) {
        // No service context exists here: the default mode is the current user's pair of stores.
        m_locations[1] = m_locations[3] = JUX_CERT_LOCATION_CURRENT_USER;
        // Slots 0 and 2 stay empty on purpose: ForEachStore stops at the first empty slot, so a
        // walk from 1 visits just slot 1 and a walk from 3 just slot 3.
        m_names[1] = "root";
        m_names[3] = "MY";
        return;
    }
    // Both lists are packed from slot 0 without gaps, because an empty slot ends the walk. Their
    // order is the search order. CURRENT_USER | ROOT | CA gives one location and the names "root",
    // "ca", so two folders are visited. Three locations and four names at most fit in the six
    // slots.
    int l = 0;
    if (flags & JUX_CERT_STORE_LOCAL_MACHINE) m_locations[l++] = JUX_CERT_LOCATION_LOCAL_MACHINE;
    if (flags & JUX_CERT_STORE_CURRENT_SERVICE) m_locations[l++] = JUX_CERT_LOCATION_CURRENT_SERVICE;
    if (flags & JUX_CERT_STORE_CURRENT_USER) m_locations[l++] = JUX_CERT_LOCATION_CURRENT_USER;
    int n = 0;
    if (flags & JUX_CERT_STORE_MY) m_names[n++] = "MY";
    if (flags & JUX_CERT_STORE_ROOT) m_names[n++] = "root";
    if (flags & JUX_CERT_STORE_TRUST) m_names[n++] = "trust";
    if (flags & JUX_CERT_STORE_CA) m_names[n++] = "ca";
}

void CJUXWindowsCertStore::SetLogName(const WCHAR* name) { m_logName.AssignText(name != nullptr ? name : u"", -1); }

// Both paths are replaced together: passing an empty text drops that source instead of keeping
// OpenSSL's default.
void CJUXWindowsCertStore::SetSystemTrust(const std::string& file, const std::string& directory) {
    m_systemFile = file;
    m_systemDirectory = directory;
}

// Any location other than the current user lands in machine-certs. The path is built anew on each
// call and nothing is created here.
std::string CJUXWindowsCertStore::FolderOf(DWORD location, const char* name) {
    const char* base = location == JUX_CERT_LOCATION_CURRENT_USER ? "certs" : "machine-certs";
    return vesku::platform::GetUserFolder(vesku::platform::UserFolder::kConfig) + "/" + base + "/" + name;
}

DWORD CJUXWindowsCertStore::GetCapabilities() {
    if (m_defaultMode) return JUX_CERT_VERIFY_CHAIN | JUX_CERT_VERIFY_SERVER_NAME;
    // 0x7 covers the three location flags, 0x1, 0x2 and 0x4.
    const bool location = (m_flags & 0x7u) != 0;
    // The && binds before the ?:, so both conditions guard the bits: 0x20004 (current user, root)
    // gives 0x3, 0x20000 alone gives 0.
    return location && (m_flags & JUX_CERT_STORE_ROOT) ? JUX_CERT_VERIFY_CHAIN | JUX_CERT_VERIFY_SERVER_NAME : 0;
}

// ---- Finding, keeping and deleting ----

bool CJUXWindowsCertStore::FindBySubject(TJUXByteBuffer* out, const BYTE* subject, size_t subjectLength) {
    if (out == nullptr || subject == nullptr || subjectLength == 0) return false;
    const Bytes wanted(subject, subject + subjectLength);
    // Compares the encoded names byte for byte, so a subject that reads the same but uses another
    // string type does not match.
    auto matches = [&](X509* cert) {
        unsigned char* der = nullptr;
        int length = i2d_X509_NAME(X509_get_subject_name(cert), &der);
        bool same = length > 0 && Bytes(der, der + length) == wanted;
        OPENSSL_free(der);
        return same;
    };
    // The DER texts are joined without separators; each states its own length, which lets a reader
    // split them. A certificate found in two places is appended twice.
    auto take = [&](X509* cert, DWORD location, const char* name) {
        Bytes der = DerOf(cert);
        out->Append(static_cast<int64_t>(der.size()), der.data());
        StoreLog(m_logName.CStr(), JUX_LOG_DEBUG, "Certificate found in 0x%08X/%s by %s.", location, name, "subject");
    };
    ForEachStore(TrustStart(), [&](DWORD location, const char* name) {
        const std::string folder = FolderOf(location, name);
        for (const std::string& file : CertificateNames(folder)) {
            Bytes der;
            // A file that cannot be read is skipped, so one bad entry does not end the search.
            if (!ReadWhole(folder + "/" + file, &der)) continue;
            X509* cert = ParseCertificate(der);
            if (cert != nullptr && matches(cert)) take(cert, location, name);
            // X509_free accepts null, so a failed parse needs no branch of its own.
            X509_free(cert);
        }
        // The bundle counts as part of "root" and is logged under that name, once for each
        // location visited.
        if (std::strcmp(name, "root") == 0 && !m_systemFile.empty()) {
            BIO* bio = BIO_new_file(m_systemFile.c_str(), "r");
            while (bio != nullptr) {
                // Each call returns the next certificate of the bundle; null comes at the end or
                // at a block that cannot be parsed, and ends the loop either way.
                X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
                if (cert == nullptr) break;
                if (matches(cert)) take(cert, location, name);
                X509_free(cert);
            }
            BIO_free(bio);
            // Reaching the end of a PEM file leaves an error in OpenSSL's queue; without this,
            // LibraryErrorText could report it for an unrelated failure.
            ERR_clear_error();
        }
        return true;
    });
    // The length of the buffer decides, so the caller passes in an empty one.
    return out->GetLength() > 0;
}

// Each folder must pass every step: certificate readable, thumbprint right, key file present, key
// unsealed and parsed. A failure at any of them returns true from the callback, which moves on to
// the next folder.
bool CJUXWindowsCertStore::LookupPrivKey(TJUXByteBuffer* certificate, CJUXRSA* key, const BYTE* id, size_t idLength) {
    // Checked first because Hex and memcmp read 20 bytes whatever idLength says.
    if (idLength != kJUXCertIdLength || id == nullptr) {
        StoreLog(m_logName.CStr(), JUX_LOG_ERROR, "Unknown ID size in LookupPrivKey.");
        return false;
    }
    if (certificate == nullptr || key == nullptr) return false;
    const std::string hex = Hex(id);
    bool found = false;
    ForEachStore(KeyStart(), [&](DWORD location, const char* name) {
        const std::string folder = FolderOf(location, name);
        Bytes der, sealed;
        BYTE actual[kJUXCertIdLength];
        // The hash is taken again from the contents, so a file that no longer matches its name is
        // passed over.
        if (!ReadWhole(folder + "/" + hex + ".der", &der) || !Thumbprint(der.data(), der.size(), actual) ||
            std::memcmp(actual, id, kJUXCertIdLength) != 0) {
            return true;
        }
        StoreLog(m_logName.CStr(), JUX_LOG_DEBUG, "Certificate found in 0x%08X/%s by %s.", location, name,
                 "fingerprint");
        if (!ReadWhole(folder + "/" + hex + ".key", &sealed)) {
            StoreLog(m_logName.CStr(), JUX_LOG_DEBUG, "Certificate key is not exportable.");
            return true;
        }
        DATA_BLOB in{static_cast<DWORD>(sealed.size()), sealed.data()};
        // Must be the same 20 bytes that Import sealed with, or unsealing fails. The cast is
        // needed because DATA_BLOB has no const pointer.
        DATA_BLOB entropy{kJUXCertIdLength, const_cast<BYTE*>(id)};
        DATA_BLOB plain{0, nullptr};
        if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &plain)) {
            StoreLog(m_logName.CStr(), JUX_LOG_ERROR, "CryptExportKey failed. %S", JUXGetErrorText(GetLastError()));
            return true;
        }
        // The clear key lives only in the protection service's block, which LocalFree wipes.
        const bool parsed = key->ParsePrivateKey(plain.pbData, plain.cbData) == plain.cbData;
        // Released before the result is looked at, so both outcomes free the clear key.
        LocalFree(plain.pbData);
        if (!parsed) {
            // Leaves nothing of the failed attempt in `key` while the next folder is tried.
            key->Reset(nullptr);
            StoreLog(m_logName.CStr(), JUX_LOG_ERROR, "Cannot parse private key.");
            return true;
        }
        // Appended only once the key has been parsed, so a failed lookup leaves `certificate` as
        // it was.
        certificate->Append(static_cast<int64_t>(der.size()), der.data());
        found = true;
        return false;
    });
    return found;
}

bool CJUXWindowsCertStore::Import(const BYTE* der, size_t length, const CJUXRSA* key, TJUXByteBuffer* id) {
    // Makes room for the thumbprint, which is written straight into this buffer below. After a
    // later failure the buffer still has its size, so callers go by the return value.
    if (id == nullptr || !id->Assign(kJUXCertIdLength, nullptr)) return false;
    DWORD location = m_locations[KeyStart()];
    const char* name = m_names[KeyStart()];
    // A key needs exactly one target. CURRENT_USER | MY fills slot 0 of each list and passes;
    // adding LOCAL_MACHINE fills location slot 1 and is refused. The default mode is exempt
    // because its slot 1 holds the trust pair.
    if (!m_defaultMode && (m_locations[1] != 0 || m_names[1] != nullptr || location == 0 || name == nullptr)) {
        StoreLog(m_logName.CStr(), JUX_LOG_ERROR, "Store/location for private key is ambiguous.");
        return false;
    }
    TJUXByteBuffer pkcs1;
    if (key == nullptr || !key->HasPrivateKey() || key->EncodePrivateKey(&pkcs1) <= 0) {
        StoreLog(m_logName.CStr(), JUX_LOG_ERROR, "Cannot convert private key to CryptoAPI BLOB.");
        return false;
    }
    if (der == nullptr || !Thumbprint(der, length, id->GetData())) {
        StoreLog(m_logName.CStr(), JUX_LOG_ERROR, "Cannot calculate hash of certificate with private key.");
        return false;
    }
    // Parsed only to make sure the bytes are exactly one certificate. The caller's own bytes are
    // what is stored, so the file hashes to its name.
    X509* cert = ParseCertificate(Bytes(der, der + length));
    if (cert == nullptr) {
        StoreLog(m_logName.CStr(), JUX_LOG_ERROR, "CertCreateCertificateContext failed. %s", LibraryErrorText());
        return false;
    }
    X509_free(cert);
    DATA_BLOB in{static_cast<DWORD>(pkcs1.GetLength()), pkcs1.GetData()};
    DATA_BLOB entropy{kJUXCertIdLength, id->GetData()};
    DATA_BLOB sealed{0, nullptr};
    const BOOL protectedOk =
        CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &sealed);
    // Wiped before the result is tested, so neither outcome leaves the clear key in this buffer.
    // Unlike a plain memset, OPENSSL_cleanse is not optimised away.
    OPENSSL_cleanse(pkcs1.GetData(), static_cast<size_t>(pkcs1.GetLength()));
    if (!protectedOk) {
        StoreLog(m_logName.CStr(), JUX_LOG_ERROR, "CryptImportKey failed. %S", JUXGetErrorText(GetLastError()));
        return false;
    }
    std::string config;
    const std::string folder = FolderOf(location, name);
    // Cuts off the store name: ".../certs/MY" gives ".../certs".
    const std::string base = folder.substr(0, folder.rfind('/'));
    const std::string hex = Hex(id->GetData());
    // The order matters: folders from the outside in, then the key before the certificate.
    // LookupPrivKey starts from the .der file, so a newly imported certificate becomes visible
    // when its key is already in place.
    const bool stored = vesku::platform::PrepareConfigFolder(&config) == 0 && MakePrivateFolder(base) &&
                        MakePrivateFolder(folder) &&
                        WriteReplacing(folder + "/" + hex + ".key", sealed.pbData, sealed.cbData) &&
                        WriteReplacing(folder + "/" + hex + ".der", der, length);
    LocalFree(sealed.pbData);
    if (!stored) {
        StoreLog(m_logName.CStr(), JUX_LOG_ERROR, "CertAddCertificateContextToStore failed in 0x%08X/%s. %s", location,
                 name, std::strerror(errno));
        return false;
    }
    StoreLog(m_logName.CStr(), JUX_LOG_DEBUG, "Certificate/key stored in 0x%08X/%s.", location, name);
    return true;
}

// Walks every folder instead of stopping at the first hit. Files are chosen by name alone; their
// contents are not read.
bool CJUXWindowsCertStore::Delete(const BYTE* id, size_t idLength) {
    if (idLength != kJUXCertIdLength || id == nullptr) {
        StoreLog(m_logName.CStr(), JUX_LOG_ERROR, "Unknown ID size in Delete.");
        return false;
    }
    const std::string hex = Hex(id);
    bool deleted = false;
    ForEachStore(KeyStart(), [&](DWORD location, const char* name) {
        const std::string folder = FolderOf(location, name);
        // The .der file alone decides the result. ENOENT just means that this folder does not hold
        // the certificate, so it is not logged.
        if (::unlink((folder + "/" + hex + ".der").c_str()) == 0) {
            deleted = true;
            StoreLog(m_logName.CStr(), JUX_LOG_DEBUG, "Deleted certificate from 0x%08X/%s.", location, name);
        } else if (errno != ENOENT) {
            StoreLog(m_logName.CStr(), JUX_LOG_ERROR, "Error deleting certificate from 0x%08X/%s. %s", location, name,
                     std::strerror(errno));
        }
        // Tried even when no certificate was removed, so a key file left by itself goes too.
        if (::unlink((folder + "/" + hex + ".key").c_str()) == 0) {
            StoreLog(m_logName.CStr(), JUX_LOG_DEBUG, "Deleted certificate key.");
        } else if (errno != ENOENT) {
            StoreLog(m_logName.CStr(), JUX_LOG_ERROR, "Cannot delete certificate key. %s", std::strerror(errno));
        }
        return true;
    });
    return deleted;
}
