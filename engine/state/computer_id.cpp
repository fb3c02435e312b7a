/*
 * Turns the machine's name into a repeatable 32-digit hex id. The name is read as 16-bit units,
 * unpacked into bytes with the low half first, hashed, and the 16 digest bytes are written out as
 * hex.
 */
#include "engine/state/computer_id.h"

#include <openssl/evp.h>

#include "engine/state/error_counters.h"
#include "platform/base/last_error.h"
#include "platform/system/computer_name.h"
#include "runtime/log/logger.h"
#include "runtime/system/error.h"

namespace Utils {

bool GetComputerID(TJUXStringA& id) {
    JUXLogger* logger = JUXMainLogger.load(std::memory_order_acquire);
    WCHAR name[256];
    DWORD length = 256;
    if (!GetComputerNameW(name, &length)) {
        JUXLogA(logger, JUX_LOG_ERROR, "Utils", "", "Can't calculate ComputerID, ::GetComputerNameW() failed: %hs",
                JUXGetErrorTextA(GetLastError()));
        FSAddError(kErrorComputerName);
        return false;
    }
    // The digest is over the name's UTF-16LE bytes, whatever the byte order of this machine.
    BYTE bytes[512];
    // On success length holds the character count without the terminating null, so the null is not
    // hashed. The letter A, 0x0041, becomes the bytes 0x41 and 0x00.
    for (DWORD i = 0; i < length; ++i) {
        bytes[2 * i] = static_cast<BYTE>(name[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<BYTE>(name[i] >> 8);
    }
    BYTE digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(bytes, size_t{length} * 2, digest, &digestLength, EVP_md5(), nullptr) != 1 || digestLength != 16) {
        JUXLogA(logger, JUX_LOG_ERROR, "Utils", "", "Can't calculate ComputerID, MD5 digest calculation failed.");
        FSAddError(kErrorComputerIdDigest);
        return false;
    }
    // Two digits for each of the 16 bytes make 32; another count from AssignHex is a failure.
    return id.AssignHex(digest, 16) == 32;
}

}  // namespace Utils
