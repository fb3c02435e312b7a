// The installer package: the reader that decodes and unpacks the package resource in one pass.
//
// Format (docs/formats/installer-package.md): an LZMA-alone stream (13-byte header) whose decoded
// bytes are an archive: a 20-byte SHA-1 package digest, 12 info bytes, then entries of a 6-byte header
// (data size, 32-bit little-endian; name length, 16-bit big-endian), a UTF-16LE name with '\' between
// folders, the data and the SHA-1 of the data.
//
// States of the archive reader, in order: 0 package header, 1 entry header, 2 name, 3 data, 4 entry
// digest; after state 4 the next entry begins at state 1. The end of the input is not an event: a
// package cut inside an entry is found by the package digest.
//
// Confinement: a name that could leave the target folder (absolute, an empty, "." or ".." component, a
// NUL), a name over 520 bytes or of an odd length, and a full path over 259 units make the package
// damaged before anything of that entry is written; PackageReadHeader then answers 13 and the reader
// takes nothing more. Files are reached below the target folder without following a symbolic link on
// the way, the file itself included; a written program gets 0755, anything else 0644.
//
// Threads: one reader is used by one thread.
#pragma once

#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/types.h"
#include "runtime/openssl/digest.h"

inline constexpr uint32_t kPackageDecodingError = 13;
inline constexpr size_t kPackageOutputBufferSize = 0x40000;
inline constexpr size_t kPackageMaxNameBytes = 520;
inline constexpr size_t kPackageMaxPathUnits = 259;

class PackageUnpacker {
public:
    enum State { kPackageHeader = 0, kEntryHeader = 1, kName = 2, kData = 3, kEntryDigest = 4 };

    PackageUnpacker();
    ~PackageUnpacker();
    PackageUnpacker(const PackageUnpacker&) = delete;
    PackageUnpacker& operator=(const PackageUnpacker&) = delete;

    // Sets the target folder ('/'-separated, absolute, at most 259 units), the mode and the quiet flag,
    // then resets. False (nothing set) for a target that is too long.
    bool Prepare(const WCHAR* targetFolder, bool listing, bool quiet);

    // Clears every counter and flag, sets state 0, starts the package SHA-1.
    void Reset();

    // The archive state machine over decoded bytes. Returns 0; a damaged package only sets IsDamaged.
    uint32_t Feed(const BYTE* data, size_t count);

    // Frees the LZMA decoder (also done by the destructor).
    void ReleaseDecoder();
    // Finishes the package SHA-1 into `digest`; false when it cannot be finished (it then never equals).
    bool FinishPackageDigest(BYTE digest[20]);

    const BYTE* StoredPackageDigest() const { return m_storedDigest; }
    uint32_t EntriesBegun() const { return m_entries; }
    uint32_t Mismatches() const { return m_mismatches; }
    // Writing mode: how many entries could not be created or written whole, and the system code of the
    // first such failure.
    uint32_t WriteFailures() const { return m_writeFailures; }
    DWORD FirstWriteError() const { return m_firstWriteError; }
    bool IsDamaged() const { return m_damaged; }
    State GetState() const { return m_state; }
    // Listing mode: the names of the entries in order, '/' between folders.
    const std::vector<std::u16string>& Names() const { return m_names; }

private:
    friend uint32_t PackageReadHeader(PackageUnpacker* unpacker, const BYTE* data, size_t count);

    // Takes up to `need` bytes into the collection buffer; true once it holds them all.
    bool Collect(const BYTE** data, size_t* count, size_t need);
    void BeginEntry();
    // Checks the collected name and opens its file; false when the name breaks a limit.
    bool AcceptName();
    void OpenEntryFile();
    void WriteEntryData(const BYTE* data, size_t count);
    void FinishEntry();
    void CloseEntryFile();
    void NoteWriteFailure(DWORD error);

    // Compressed layer.
    BYTE m_header[13] = {};
    size_t m_headerBytes = 0;
    lzma_stream m_stream = LZMA_STREAM_INIT;
    bool m_decoderReady = false;
    std::vector<BYTE> m_output;

    // Archive layer.
    std::u16string m_target;
    bool m_listing = false;
    bool m_quiet = true;
    State m_state = kPackageHeader;
    size_t m_position = 0;
    uint64_t m_consumed = 0;
    BYTE m_buffer[32] = {};
    uint32_t m_dataSize = 0;
    uint32_t m_dataDone = 0;
    uint16_t m_nameLength = 0;
    std::vector<BYTE> m_name;
    std::u16string m_relativeName;
    BYTE m_storedDigest[20] = {};
    JUXDigestHolder m_entrySha;
    JUXDigestHolder m_packageSha;
    HANDLE m_file = INVALID_HANDLE_VALUE;
    std::u16string m_filePath;  // names the open file through its checked folder, for its mode
    HANDLE m_folder = INVALID_HANDLE_VALUE;

    uint32_t m_entries = 0;
    uint32_t m_mismatches = 0;
    uint32_t m_writeFailures = 0;
    DWORD m_firstWriteError = 0;
    bool m_entryWriteFailed = false;
    bool m_damaged = false;
    std::vector<std::u16string> m_names;
};

// The compressed-input entry: takes the resource whole or in parts. 0, or 13 on a decoding error (the
// decoder could not be made, reported an error, stalled with input left, or the archive is damaged).
uint32_t PackageReadHeader(PackageUnpacker* unpacker, const BYTE* data, size_t count);

// Whether a package name ('\' or '/' between folders) stays inside the folder it is unpacked into: not
// absolute, no empty, "." or ".." component, no NUL. `name` is the converted name with '/'.
bool PackageNameIsConfined(const std::u16string& name);
