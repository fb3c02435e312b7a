#include "tools/package_packer.h"

#include <lzma.h>
#include <openssl/sha.h>

#include <cstring>

namespace vesku::tools {
namespace {

void PutLe32(std::string* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}
void PutLe64(std::string* out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

std::string BuildPackageArchive(const std::vector<PackageFile>& files) {
    std::string body;  // everything after the package digest, as it is hashed except the entry digests
    std::string hashed;
    uint64_t total = 0;
    for (const PackageFile& f : files) total += f.data.size();
    PutLe32(&body, static_cast<uint32_t>(files.size()));
    PutLe64(&body, total);
    hashed = body;
    for (const PackageFile& f : files) {
        std::string entry;
        PutLe32(&entry, static_cast<uint32_t>(f.data.size()));
        size_t nameBytes = f.name.size() * 2;
        entry.push_back(static_cast<char>((nameBytes >> 8) & 0xFF));
        entry.push_back(static_cast<char>(nameBytes & 0xFF));
        for (char16_t c : f.name) {
            entry.push_back(static_cast<char>(c & 0xFF));
            entry.push_back(static_cast<char>(c >> 8));
        }
        entry += f.data;
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(f.data.data()), f.data.size(), digest);
        entry.append(reinterpret_cast<const char*>(digest), sizeof digest);
        body += entry;
        hashed += entry;
    }
    unsigned char packageDigest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(hashed.data()), hashed.size(), packageDigest);
    return std::string(reinterpret_cast<const char*>(packageDigest), sizeof packageDigest) + body;
}

bool CompressPackage(const std::string& archive, std::string* out, std::string* error) {
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, 6) != 0) {
        *error = "no LZMA preset";
        return false;
    }
    options.dict_size = 16u << 20;
    options.lc = 3;
    options.lp = 0;
    options.pb = 2;
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&stream, &options) != LZMA_OK) {
        *error = "the LZMA-alone encoder cannot start";
        return false;
    }
    out->clear();
    std::string buffer(1 << 16, '\0');
    stream.next_in = reinterpret_cast<const uint8_t*>(archive.data());
    stream.avail_in = archive.size();
    lzma_ret ret = LZMA_OK;
    do {
        stream.next_out = reinterpret_cast<uint8_t*>(buffer.data());
        stream.avail_out = buffer.size();
        ret = lzma_code(&stream, LZMA_FINISH);
        out->append(buffer.data(), buffer.size() - stream.avail_out);
    } while (ret == LZMA_OK);
    lzma_end(&stream);
    if (ret != LZMA_STREAM_END || out->size() < 13) {
        *error = "the LZMA-alone encoder failed (" + std::to_string(static_cast<int>(ret)) + ")";
        return false;
    }
    // The encoder leaves the decoded size unknown (all bits set) and ends the data with its end mark.
    // It stays so: liblzma's reader refuses a stream that names its size and also carries the mark when
    // the stream reaches it a byte at a time, and the reader here takes the resource in any pieces.
    return true;
}

}  // namespace vesku::tools
