/*
 * Turns the compressed package into files under a target folder in one pass, holding no more than
 * one output buffer of decoded bytes. PackageReadHeader gathers the 13-byte LZMA header, then
 * decodes input of whatever size arrives and hands each decoded stretch to Feed. Feed is a state
 * machine that can stop at any byte and resume with the next call; it updates the entry and
 * package digests while it writes. Damage stops the reader for good, whereas a write failure or
 * digest mismatch is counted and reading goes on. Prepare must come first, and the digest is
 * finished after the last input.
 */
#include "setup/installer/package_unpacker.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/files/file_beneath.h"
#include "platform/files/file_calls.h"
#include "platform/files/file_operations.h"
#include "platform/files/files.h"
#include "platform/shell/shell_execute.h"
#include "platform/text/wide_utf8.h"

namespace {

// The library's default memory limit would refuse nothing a package needs; a damaged header asking
// for a huge dictionary must not make the decoder allocate it, so the limit is the one the packer
// uses (16 MiB dictionary) with room for the decoder's own state.
constexpr uint64_t kDecoderMemoryLimit = 64ull << 20;

std::string Utf8(const std::u16string& text) { return vesku::platform::WideToUtf8(text.c_str()); }

}  // namespace

// Walks the components between slashes, so "sub/deeper/x" is checked as "sub", "deeper" and "x". A
// doubled or trailing slash yields an empty component and is refused.
bool PackageNameIsConfined(const std::u16string& name) {
    if (name.empty() || name.front() == u'/') return false;
    size_t start = 0;
    for (;;) {
        size_t slash = name.find(u'/', start);
        std::u16string_view part(name.data() + start, (slash == std::u16string::npos ? name.size() : slash) - start);
        if (part.empty() || part == u"." || part == u"..") return false;
        // Paths are later passed on as C strings, where a NUL would cut off the part of the name
        // that was checked.
        if (part.find(u'\0') != std::u16string_view::npos) return false;
        if (slash == std::u16string::npos) return true;
        start = slash + 1;
    }
}

PackageUnpacker::PackageUnpacker() { Reset(); }

PackageUnpacker::~PackageUnpacker() {
    CloseEntryFile();
    ReleaseDecoder();
}

// Trailing slashes are dropped so that joining adds exactly one, but a lone "/" stays as the root.
// The length is tested before any member changes, so a refused target leaves the earlier setup
// intact.
bool PackageUnpacker::Prepare(const WCHAR* targetFolder, bool listing, bool quiet) {
    std::u16string target = targetFolder == nullptr ? std::u16string() : std::u16string(targetFolder);
    while (target.size() > 1 && target.back() == u'/') target.pop_back();
    if (target.size() > kPackageMaxPathUnits) return false;
    m_target = target;
    m_listing = listing;
    m_quiet = quiet;
    Reset();
    return true;
}

// Leaves the target, the mode and the quiet flag alone, which is why Prepare can set them first. A
// file still open from an entry that was cut short is closed here.
void PackageUnpacker::Reset() {
    CloseEntryFile();
    m_state = kPackageHeader;
    m_position = 0;
    m_consumed = 0;
    m_dataSize = 0;
    m_dataDone = 0;
    m_nameLength = 0;
    m_name.clear();
    m_relativeName.clear();
    std::memset(m_storedDigest, 0, sizeof m_storedDigest);
    m_entries = 0;
    m_mismatches = 0;
    m_writeFailures = 0;
    m_firstWriteError = 0;
    m_entryWriteFailed = false;
    m_damaged = false;
    m_names.clear();
    m_headerBytes = 0;
    JUXDigestContextFree(&m_entrySha);
    JUXDigestInit(&m_packageSha, kJUXDigestSha1);
}

void PackageUnpacker::ReleaseDecoder() {
    if (m_decoderReady) lzma_end(&m_stream);
    m_stream = LZMA_STREAM_INIT;
    m_decoderReady = false;
    // Swapping with an empty vector gives the 256 KiB buffer back; clear() would keep its
    // capacity.
    std::vector<BYTE>().swap(m_output);
}

bool PackageUnpacker::FinishPackageDigest(BYTE digest[20]) {
    DWORD length = 20;
    return JUXDigestFinal(digest, &length, &m_packageSha) && length == 20;
}

// Gathers a fixed-size field that may be split across calls: with need 32, pieces of 10 and 22
// bytes return false, then true. m_position must be 0 when a field begins, and need must not
// exceed the 32 bytes of m_buffer. When it returns false the input is used up, so the loop in Feed
// ends.
bool PackageUnpacker::Collect(const BYTE** data, size_t* count, size_t need) {
    size_t take = need - m_position;
    if (take > *count) take = *count;
    std::memcpy(m_buffer + m_position, *data, take);
    m_position += take;
    *data += take;
    *count -= take;
    m_consumed += take;
    return m_position == need;
}

uint32_t PackageUnpacker::Feed(const BYTE* data, size_t count) {
    while (count > 0 && !m_damaged) {
        switch (m_state) {
            case kPackageHeader:
                if (!Collect(&data, &count, 32)) break;
                // The stored package digest cannot cover itself, so hashing starts with the 12
                // info bytes after it.
                std::memcpy(m_storedDigest, m_buffer, 20);
                JUXDigestUpdate(&m_packageSha, 12, m_buffer + 20);
                m_position = 0;
                m_state = kEntryHeader;
                break;
            case kEntryHeader:
                if (!Collect(&data, &count, 6)) break;
                BeginEntry();
                break;
            case kName: {
                size_t take = m_nameLength - m_name.size();
                if (take > count) take = count;
                m_name.insert(m_name.end(), data, data + take);
                data += take;
                count -= take;
                m_consumed += take;
                if (m_name.size() < m_nameLength) break;
                JUXDigestUpdate(&m_packageSha, m_name.size(), m_name.data());
                // The name is judged before the entry's data is looked at, so a refused entry
                // never gets a file.
                if (!AcceptName()) {
                    m_damaged = true;
                    break;
                }
                JUXDigestInit(&m_entrySha, kJUXDigestSha1);
                m_dataDone = 0;
                m_position = 0;
                m_state = kData;
                // An empty entry has no data bytes to wait for; its file was already created when
                // the name was accepted.
                if (m_dataSize == 0) m_state = kEntryDigest;
                break;
            }
            case kData: {
                size_t take = m_dataSize - m_dataDone;
                if (take > count) take = count;
                // A piece may end inside the data or run past it, so at most the bytes still owed
                // to this entry are taken and the rest is left for its digest.
                WriteEntryData(data, take);
                JUXDigestUpdate(&m_entrySha, take, data);
                JUXDigestUpdate(&m_packageSha, take, data);
                m_dataDone += static_cast<uint32_t>(take);
                data += take;
                count -= take;
                m_consumed += take;
                if (m_dataDone == m_dataSize) m_state = kEntryDigest;
                break;
            }
            case kEntryDigest:
                if (!Collect(&data, &count, 20)) break;
                FinishEntry();
                m_position = 0;
                m_state = kEntryHeader;
                break;
        }
    }
    return 0;
}

void PackageUnpacker::BeginEntry() {
    ++m_entries;
    JUXDigestUpdate(&m_packageSha, 6, m_buffer);
    // The size is little-endian and the name length big-endian: 2C 01 00 00 00 18 means 300 data
    // bytes and a 24-byte name. The casts keep the shift by 24 out of signed arithmetic.
    m_dataSize = static_cast<uint32_t>(m_buffer[0]) | static_cast<uint32_t>(m_buffer[1]) << 8 |
                 static_cast<uint32_t>(m_buffer[2]) << 16 | static_cast<uint32_t>(m_buffer[3]) << 24;
    m_nameLength = static_cast<uint16_t>(m_buffer[4] * 256 + m_buffer[5]);
    m_name.clear();
    m_position = 0;
    m_state = kName;
    // A name the format does not allow is refused before its bytes are even kept.
    if (m_nameLength > kPackageMaxNameBytes || m_nameLength % 2 != 0 || m_nameLength == 0) m_damaged = true;
}

bool PackageUnpacker::AcceptName() {
    std::u16string name;
    name.reserve(m_name.size() / 2);
    // Each unit is built low byte first, and backslashes become slashes before the check, so both
    // separators are judged alike.
    for (size_t i = 0; i + 1 < m_name.size(); i += 2) {
        char16_t c = static_cast<char16_t>(m_name[i] | m_name[i + 1] << 8);
        name.push_back(c == u'\\' ? u'/' : c);
    }
    if (!PackageNameIsConfined(name)) return false;
    // The 1 is the slash between folder and name: a 250-unit target with a 9-unit name makes 260
    // and is refused, with a 5-unit name 256 and is accepted. Listing mode passes the same checks.
    if (m_target.size() + 1 + name.size() > kPackageMaxPathUnits) return false;
    m_relativeName = name;
    if (m_listing) {
        m_names.push_back(name);
    } else {
        OpenEntryFile();
    }
    return true;
}

// Counts an entry once however many of its steps fail; OpenEntryFile clears the flag for the next
// one. An error code of 0, as a short write may leave, is replaced because 0 in m_firstWriteError
// means that nothing has failed.
void PackageUnpacker::NoteWriteFailure(DWORD error) {
    if (m_entryWriteFailed) return;
    m_entryWriteFailed = true;
    ++m_writeFailures;
    if (m_firstWriteError == 0) m_firstWriteError = error == 0 ? ERROR_GEN_FAILURE : error;
}

void PackageUnpacker::OpenEntryFile() {
    CloseEntryFile();
    m_entryWriteFailed = false;
    // The target folder is the installer's own; it is anchored at its real path once, and everything
    // below it is reached without following a link.
    char* real = vesku::platform::FileCalls().realpath(Utf8(m_target).c_str(), nullptr);
    // A target that cannot be resolved is a write failure of this entry, not damage, so decoding
    // and hashing continue.
    if (real == nullptr) {
        NoteWriteFailure(ERROR_PATH_NOT_FOUND);
        return;
    }
    std::u16string root = vesku::platform::Utf8ToWide(real);
    std::free(real);

    size_t leafAt = m_relativeName.rfind(u'/');
    std::u16string parent = leafAt == std::u16string::npos ? std::u16string() : m_relativeName.substr(0, leafAt);
    std::u16string leaf = leafAt == std::u16string::npos ? m_relativeName : m_relativeName.substr(leafAt + 1);

    // Make the folders on the way one by one, each inside the one checked before it.
    size_t start = 0;
    // For parent "a/b" the first round opens the root and makes "a", the second opens "a" and
    // makes "b".
    while (start < parent.size()) {
        size_t slash = parent.find(u'/', start);
        if (slash == std::u16string::npos) slash = parent.size();
        HANDLE above = OpenFolderBeneath(root.c_str(), parent.substr(0, start == 0 ? 0 : start - 1).c_str());
        if (above == INVALID_HANDLE_VALUE) {
            NoteWriteFailure(GetLastError());
            return;
        }
        std::u16string part = parent.substr(start, slash - start);
        // The result is ignored because the folder may already exist; if it could not be made, the
        // next OpenFolderBeneath reports it.
        CreateDirectoryW(FolderEntryPath(above, part.c_str()).c_str(), nullptr);
        CloseHandle(above);
        start = slash + 1;
    }
    m_folder = OpenFolderBeneath(root.c_str(), parent.c_str());
    if (m_folder == INVALID_HANDLE_VALUE) {
        NoteWriteFailure(GetLastError());
        return;
    }
    m_filePath = FolderEntryPath(m_folder, leaf.c_str());
    m_file = CreateFileW(m_filePath.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (m_file == INVALID_HANDLE_VALUE) NoteWriteFailure(GetLastError());
}

void PackageUnpacker::WriteEntryData(const BYTE* data, size_t count) {
    if (m_listing || m_file == INVALID_HANDLE_VALUE) return;
    // The digests are taken over the decoded bytes, so they cannot tell a file that did not reach the
    // disk whole; the failure is counted for the step that drives the reader.
    DWORD written = 0;
    // After a failure the handle is closed and marked invalid, so later pieces of this entry are
    // skipped here while Feed still hashes them and keeps its place in the archive.
    if (!WriteFile(m_file, data, static_cast<DWORD>(count), &written, nullptr) || written != count) {
        NoteWriteFailure(GetLastError());
        CloseHandle(m_file);
        m_file = INVALID_HANDLE_VALUE;
    }
}

void PackageUnpacker::FinishEntry() {
    BYTE digest[20] = {};
    DWORD length = sizeof digest;
    if (!JUXDigestFinal(digest, &length, &m_entrySha)) std::memset(digest, 0, sizeof digest);
    // The computed digest goes into the package digest, not the stored one. This happens before
    // the listing return so that both modes arrive at the same package digest.
    JUXDigestUpdate(&m_packageSha, sizeof digest, digest);
    if (m_listing) return;
    bool match = std::memcmp(digest, m_buffer, 20) == 0;
    if (!match) ++m_mismatches;
    if (!m_quiet)
        std::printf(match ? "Written %d bytes; SHA1 hash OK\n" : "Written %d bytes; SHA1 hash FAILED!\n",
                    static_cast<int>(m_dataSize));
    // The mode depends on the content, so the file is closed first. The folder handle must stay
    // open until CloseEntryFile, because m_filePath names the file through it.
    if (m_file != INVALID_HANDLE_VALUE) {
        CloseHandle(m_file);
        m_file = INVALID_HANDLE_VALUE;
        vesku::platform::SetModeFromContent(Utf8(m_filePath));
    }
    CloseEntryFile();
}

void PackageUnpacker::CloseEntryFile() {
    if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
    m_file = INVALID_HANDLE_VALUE;
    if (m_folder != INVALID_HANDLE_VALUE) CloseHandle(m_folder);
    m_folder = INVALID_HANDLE_VALUE;
    m_filePath.clear();
}

uint32_t PackageReadHeader(PackageUnpacker* unpacker, const BYTE* data, size_t count) {
    PackageUnpacker& u = *unpacker;
    if (u.m_damaged) return kPackageDecodingError;
    // Input may come a byte at a time, so the header is kept across calls. The decoder is set up
    // once, when byte 13 arrives.
    while (u.m_headerBytes < 13 && count > 0) {
        u.m_header[u.m_headerBytes++] = *data++;
        --count;
        if (u.m_headerBytes == 13) {
            u.m_stream = LZMA_STREAM_INIT;
            if (lzma_alone_decoder(&u.m_stream, kDecoderMemoryLimit) != LZMA_OK) return kPackageDecodingError;
            u.m_decoderReady = true;
            u.m_output.resize(kPackageOutputBufferSize);
            // The decoder reads the header itself; it is given the 13 bytes kept.
            u.m_stream.next_in = u.m_header;
            u.m_stream.avail_in = 13;
            u.m_stream.next_out = u.m_output.data();
            u.m_stream.avail_out = u.m_output.size();
            lzma_ret ret = lzma_code(&u.m_stream, LZMA_RUN);
            if (ret != LZMA_OK || u.m_stream.avail_in != 0) return kPackageDecodingError;
            size_t produced = u.m_output.size() - u.m_stream.avail_out;
            if (produced > 0) u.Feed(u.m_output.data(), produced);
        }
    }
    while (count > 0) {
        // Reached when an earlier call failed to make the decoder, or when it was released, and
        // the caller still sends input.
        if (!u.m_decoderReady) return kPackageDecodingError;
        u.m_stream.next_in = data;
        u.m_stream.avail_in = count;
        u.m_stream.next_out = u.m_output.data();
        u.m_stream.avail_out = u.m_output.size();
        lzma_ret ret = lzma_code(&u.m_stream, LZMA_RUN);
        if (ret != LZMA_OK && ret != LZMA_STREAM_END) return kPackageDecodingError;
        // A full output buffer can leave input unread, so the loop goes on from what the decoder
        // really consumed.
        size_t consumed = count - u.m_stream.avail_in;
        size_t produced = u.m_output.size() - u.m_stream.avail_out;
        if (produced > 0) u.Feed(u.m_output.data(), produced);
        if (u.m_damaged) return kPackageDecodingError;
        // Without progress the loop would never end; this also catches bytes that follow the end
        // of the LZMA stream.
        if (consumed == 0 && produced == 0) return kPackageDecodingError;
        data += consumed;
        count -= consumed;
    }
    return u.m_damaged ? kPackageDecodingError : 0;
}
