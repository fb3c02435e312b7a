#include "platform/security/protect.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/error_table.h"
#include "platform/base/last_error.h"
#include "platform/files/file_stamp.h"
#include "platform/security/random.h"
#include "platform/system/config_folder.h"
#include "platform/system/environment.h"

namespace {

constexpr BYTE kVersion = 0x01;
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kOverhead = 1 + kNonceSize + kTagSize;

// The key in memory, wiped however the call ends.
struct Key {
    BYTE bytes[kKeySize];
    ~Key() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
};

struct CipherDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

bool ReadAll(int fd, BYTE* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t got = read(fd, buffer + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

bool WriteAll(int fd, const BYTE* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t put = write(fd, buffer + done, size - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

// Makes a new key file unless one exists: a complete file appears under the final name or none does, and
// a racing process's key wins over ours.
DWORD CreateKeyFile(const std::string& folder, const std::string& path) {
    std::string temp = folder + "/protect.key.XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return vesku::platform::ErrnoToError(errno);
    Key key;
    DWORD result = 0;
    if (!vesku::platform::SystemRandomBytes(key.bytes, sizeof(key.bytes))) {
        result = GetLastError() != 0 ? GetLastError() : ERROR_GEN_FAILURE;
    } else if (fchmod(fd, 0600) != 0 || !WriteAll(fd, key.bytes, sizeof(key.bytes)) || fsync(fd) != 0) {
        result = vesku::platform::ErrnoToError(errno);
    }
    close(fd);
    if (result == 0 && link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        result = vesku::platform::ErrnoToError(errno);
    }
    unlink(temp.c_str());
    if (result == 0) {
        const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsync(dir);
            close(dir);
        }
    }
    return result;
}

std::atomic<uint64_t> g_keyReads{0};

// Reads the key; *info receives the file's status as it was read.
DWORD ReadKeyFile(const std::string& path, Key* key, struct stat* info) {
    g_keyReads.fetch_add(1, std::memory_order_relaxed);
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : vesku::platform::ErrnoToError(errno);
    DWORD result = 0;
    if (fstat(fd, info) != 0) {
        result = vesku::platform::ErrnoToError(errno);
    } else if (!S_ISREG(info->st_mode) || info->st_size != static_cast<off_t>(kKeySize)) {
        result = ERROR_INVALID_DATA;
    } else if ((info->st_mode & 077) != 0 || info->st_uid != geteuid()) {
        // A key others could read may be known to them: refuse it rather than seal under it.
        result = ERROR_ACCESS_DENIED;
    } else if (!ReadAll(fd, key->bytes, kKeySize)) {
        result = ERROR_INVALID_DATA;
    }
    close(fd);
    return result;
}

// The key of the last successful read, in one locked page (never swapped out, left out of core dumps, wiped
// when replaced), with the configuration folder and the stamp of the key file it came from. A later call
// uses it while the file is unchanged (platform/files/file_stamp.h), else reads and checks the file again.
struct KeptKey {
    std::mutex mutex;
    BYTE* page = nullptr;  // kKeySize bytes used; null until the first key is kept (or without memory)
    bool valid = false;
    std::string folder;
    std::string path;
    vesku::platform::FileStamp stamp;
};

KeptKey& Kept() {
    static auto* kept = new KeptKey;  // never destroyed: a secret may be sealed during static destruction
    return *kept;
}

BYTE* LockedPage() {
    const size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* page = mmap(nullptr, pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return nullptr;
    // Best effort: without the right to lock memory the key still lives only here and is wiped.
    mlock(page, pageSize);
    madvise(page, pageSize, MADV_DONTDUMP);
    return static_cast<BYTE*>(page);
}

// Reads the key file as ReadKeyFile does and keeps the key it read, with the file's stamp.
DWORD ReadAndKeep(KeptKey& kept, const std::string& folder, const std::string& path, Key* key) {
    struct stat info {};
    const DWORD result = ReadKeyFile(path, key, &info);
    if (result != 0) return result;
    if (kept.page == nullptr) kept.page = LockedPage();
    if (kept.page == nullptr) return 0;  // nothing kept: the next call reads the file again
    std::memcpy(kept.page, key->bytes, kKeySize);
    kept.valid = true;
    kept.folder = folder;
    kept.path = path;
    kept.stamp = vesku::platform::FileStamp::Of(info);
    return 0;
}

DWORD LoadKey(Key* key) {
    KeptKey& kept = Kept();
    std::lock_guard lock(kept.mutex);
    std::string folder = vesku::platform::GetUserFolder(vesku::platform::UserFolder::kConfig);
    if (kept.valid && folder == kept.folder && kept.stamp.Unchanged(kept.path)) {
        std::memcpy(key->bytes, kept.page, kKeySize);
        return 0;
    }
    if (kept.page != nullptr) OPENSSL_cleanse(kept.page, kKeySize);
    kept.valid = false;
    DWORD result = vesku::platform::PrepareConfigFolder(&folder);
    if (result != 0) return result;
    const std::string path = folder + "/protect.key";
    result = ReadAndKeep(kept, folder, path, key);
    if (result != ERROR_FILE_NOT_FOUND) return result;
    result = CreateKeyFile(folder, path);
    return result != 0 ? result : ReadAndKeep(kept, folder, path, key);
}

// The authenticated data: the version byte, then the entropy, so neither can be swapped unnoticed.
bool AddAuthenticatedData(EVP_CIPHER_CTX* context, const DATA_BLOB* entropy, bool encrypt) {
    int length = 0;
    auto update = [&](const BYTE* data, int size) {
        return encrypt ? EVP_EncryptUpdate(context, nullptr, &length, data, size) == 1
                       : EVP_DecryptUpdate(context, nullptr, &length, data, size) == 1;
    };
    if (!update(&kVersion, 1)) return false;
    if (entropy != nullptr && entropy->cbData != 0) return update(entropy->pbData, static_cast<int>(entropy->cbData));
    return true;
}

bool ValidBlob(const DATA_BLOB* blob) { return blob != nullptr && (blob->cbData == 0 || blob->pbData != nullptr); }

BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

DWORD Seal(const Key& key, const DATA_BLOB* in, const DATA_BLOB* entropy, DATA_BLOB* out) {
    const size_t size = kOverhead + in->cbData;
    auto* blob = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, size));
    if (blob == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    blob[0] = kVersion;
    BYTE* nonce = blob + 1;
    BYTE* body = nonce + kNonceSize;
    if (!vesku::platform::SystemRandomBytes(nonce, kNonceSize)) {
        const DWORD code = GetLastError() != 0 ? GetLastError() : ERROR_GEN_FAILURE;
        LocalFree(blob);
        return code;
    }
    Cipher context(EVP_CIPHER_CTX_new());
    int length = 0;
    bool ok = context != nullptr &&
              EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) == 1 &&
              AddAuthenticatedData(context.get(), entropy, true) &&
              (in->cbData == 0 ||
               EVP_EncryptUpdate(context.get(), body, &length, in->pbData, static_cast<int>(in->cbData)) == 1) &&
              EVP_EncryptFinal_ex(context.get(), body + length, &length) == 1 &&
              EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + in->cbData) == 1;
    if (!ok) {
        LocalFree(blob);
        return ERROR_GEN_FAILURE;
    }
    out->cbData = static_cast<DWORD>(size);
    out->pbData = blob;
    return 0;
}

DWORD Open(const Key& key, const DATA_BLOB* in, const DATA_BLOB* entropy, DATA_BLOB* out) {
    if (in->cbData < kOverhead || in->pbData[0] != kVersion) return ERROR_INVALID_DATA;
    const BYTE* nonce = in->pbData + 1;
    const BYTE* body = nonce + kNonceSize;
    const size_t bodySize = in->cbData - kOverhead;
    BYTE tag[kTagSize];
    std::memcpy(tag, body + bodySize, kTagSize);
    auto* plain = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, bodySize));
    if (plain == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    Cipher context(EVP_CIPHER_CTX_new());
    int length = 0;
    const bool ok =
        context != nullptr && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) == 1 &&
        AddAuthenticatedData(context.get(), entropy, false) &&
        (bodySize == 0 || EVP_DecryptUpdate(context.get(), plain, &length, body, static_cast<int>(bodySize)) == 1) &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
        EVP_DecryptFinal_ex(context.get(), plain + length, &length) == 1;
    if (!ok) {
        // Nothing of a blob that failed its check is handed out.
        LocalFree(plain);
        return ERROR_INVALID_DATA;
    }
    out->cbData = static_cast<DWORD>(bodySize);
    out->pbData = plain;
    return 0;
}

DWORD CheckCall(const DATA_BLOB* in, const DATA_BLOB* entropy, void* reserved, DWORD flags, DATA_BLOB* out) {
    if (out == nullptr || !ValidBlob(in) || (entropy != nullptr && !ValidBlob(entropy)) || reserved != nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if ((flags & ~CRYPTPROTECT_UI_FORBIDDEN) != 0) return ERROR_INVALID_PARAMETER;
    // EVP counts in int: keep every length well inside it.
    if (in->cbData > INT_MAX - kOverhead || (entropy != nullptr && entropy->cbData > INT_MAX)) {
        return ERROR_INVALID_PARAMETER;
    }
    return 0;
}

}  // namespace

BOOL CryptProtectData(const DATA_BLOB* in, LPCWSTR, const DATA_BLOB* entropy, void* reserved,
                      CRYPTPROTECT_PROMPTSTRUCT*, DWORD flags, DATA_BLOB* out) {
    DWORD result = CheckCall(in, entropy, reserved, flags, out);
    if (result != 0) return Fail(result);
    Key key;
    result = LoadKey(&key);
    if (result == 0) result = Seal(key, in, entropy, out);
    return result == 0 ? TRUE : Fail(result);
}

BOOL CryptUnprotectData(const DATA_BLOB* in, LPWSTR* description, const DATA_BLOB* entropy, void* reserved,
                        CRYPTPROTECT_PROMPTSTRUCT*, DWORD flags, DATA_BLOB* out) {
    if (description != nullptr) *description = nullptr;
    DWORD result = CheckCall(in, entropy, reserved, flags, out);
    if (result != 0) return Fail(result);
    Key key;
    result = LoadKey(&key);
    if (result == 0) result = Open(key, in, entropy, out);
    return result == 0 ? TRUE : Fail(result);
}

uint64_t vesku::platform::ProtectKeyReadsForTesting() { return g_keyReads.load(std::memory_order_relaxed); }
