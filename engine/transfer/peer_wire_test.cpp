/*
 * Checks the encoders against bytes written out by hand, so a mistake made alike in an encoder and
 * its decoder still shows, then checks the decoders with round trips and damaged payloads. Entry
 * and TwoEntryWindow build the sample states, and ExpectedWindow holds the matching bytes. The
 * malformed cases patch those same bytes at fixed offsets, so changing the sample window means
 * updating both the bytes and the offsets. The last test walks a table of command lengths around
 * their limits.
 */
#include "engine/transfer/peer_wire.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian helpers for writing expected bytes by hand.
void Le(Bytes& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

constexpr uint64_t kSecond = 10'000'000;
// A whole multiple of kSecond, so the encoder's truncation leaves it unchanged and the expected
// bytes can hold kTime itself.
constexpr uint64_t kTime = 133'485'408'000'000'000ull + 5 * kSecond;

// The share is fixed at 9 and the DB version follows from the id: id 1 gives 41, the value
// ExpectedWindow writes for the first entry.
FileState Entry(uint64_t id, const char16_t* path, uint64_t size, std::vector<VersionVectorEntry> vv) {
    FileState s(id, 9, TJUXStringW(path), false, false, size, 40 + id, kTime);
    s.versionVector = VersionVector(std::move(vv));
    return s;
}

peerwire::Window TwoEntryWindow() {
    peerwire::Window w;
    w.shareId = 9;
    w.remainingBytes = 1000;
    w.remainingCount = 3;
    w.entries.push_back(Entry(1, u"a/b.txt", 5, {{2, 1}}));
    // A deleted directory with no version vector, so both flags are 1 and the entry ends with its
    // one-byte path.
    FileState dir(2, 9, TJUXStringW(u"d"), true, true, 0, 42, kTime);
    w.entries.push_back(dir);
    return w;
}

// The bytes of TwoEntryWindow, by hand from the format page.
Bytes ExpectedWindow(bool withIds) {
    // With ids the header takes 28 bytes and the entries 77 and 55, 160 in all; without ids each
    // entry is 8 shorter, which gives 144.
    Bytes b;
    Le(b, 9, 8);
    Le(b, 2, 4);
    Le(b, 1000, 8);
    Le(b, 3, 8);
    if (withIds) Le(b, 1, 8);
    Le(b, 1, 4);  // vector count
    Le(b, 9, 8);  // share
    Le(b, 0, 1);  // directory
    Le(b, 0, 1);  // deleted
    Le(b, kTime, 8);
    Le(b, 5, 8);   // size
    Le(b, 0, 4);   // reserved
    Le(b, 41, 8);  // DB version
    Le(b, 7, 4);
    for (char c : std::string("a/b.txt")) b.push_back(static_cast<uint8_t>(c));
    Le(b, 2, 8);
    Le(b, 1, 8);
    if (withIds) Le(b, 2, 8);
    Le(b, 0, 4);
    Le(b, 9, 8);
    Le(b, 1, 1);
    Le(b, 1, 1);
    Le(b, kTime, 8);
    Le(b, 0, 8);
    Le(b, 0, 4);
    Le(b, 42, 8);
    Le(b, 1, 4);
    // No vector pairs follow, so the path is the last thing in the payload. The "path runs past
    // the end" case relies on this when it drops one byte.
    b.push_back('d');
    return b;
}

void ExpectSameState(const FileState& a, const FileState& b) {
    EXPECT_EQ(a.entryId, b.entryId);
    EXPECT_EQ(a.shareId, b.shareId);
    EXPECT_EQ(a.dbVersion, b.dbVersion);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.lastModified, b.lastModified);
    EXPECT_EQ(a.deleted, b.deleted);
    EXPECT_EQ(a.directory, b.directory);
    EXPECT_TRUE(a.path == b.path);
    EXPECT_TRUE(VersionVector::equals(a.versionVector, b.versionVector));
}

TEST(PeerWire, HandshakeAndHeaderGoldenBytes) {
    uint8_t hs[peerwire::kHandshakeSize];
    peerwire::EncodeHandshake(peerwire::kProtocolVersion, hs);
    EXPECT_EQ(Bytes(hs, hs + 8), (Bytes{0x04, 0, 0, 0, 0x03, 0x01, 0, 0}));

    uint8_t header[peerwire::kHeaderSize];
    peerwire::EncodeHeader(0x0102030405060708ull, 5, 0x0A0B0C0D, header);
    EXPECT_EQ(Bytes(header, header + 14),
              (Bytes{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x05, 0x00, 0x0D, 0x0C, 0x0B, 0x0A}));
    peerwire::FrameHeader h = peerwire::DecodeHeader(header);
    EXPECT_EQ(h.socketId, 0x0102030405060708ull);
    EXPECT_EQ(h.command, 5);
    EXPECT_EQ(h.length, 0x0A0B0C0Du);
    // The command is signed on the wire's reading side.
    peerwire::EncodeHeader(0, 0xFFFF, 0, header);
    EXPECT_EQ(peerwire::DecodeHeader(header).command, -1);
}

TEST(PeerWire, WindowGoldenBytesForBothVersions) {
    for (bool withIds : {true, false}) {
        SCOPED_TRACE(withIds ? "3.1 receiver" : "3.0 receiver");
        Bytes out;
        peerwire::EncodeWindow(TwoEntryWindow(), withIds, out);
        EXPECT_EQ(out, ExpectedWindow(withIds));
        peerwire::Window back;
        ASSERT_TRUE(peerwire::DecodeWindow(out.data(), out.size(), withIds, back));
        ASSERT_EQ(back.entries.size(), 2u);
        EXPECT_EQ(back.entries[0].entryId, withIds ? 1u : 0u);
        EXPECT_EQ(back.entries[1].entryId, withIds ? 2u : 0u);
        EXPECT_TRUE(back.entries[1].directory);
        EXPECT_TRUE(back.entries[1].deleted);
    }
}

TEST(PeerWire, RequestGoldenBytesForBothForms) {
    FileState s = Entry(77, u"x/\u00e9.bin", 300, {{2, 4}, {3, 1}});
    s.dbVersion = 1234;
    Bytes out;
    peerwire::EncodeDownloadRequest(0x8000000000000005ull, s, true, out);
    Bytes expected;
    // The short form is three 8-byte fields, so the path, size and vector of `s` must leave no
    // trace. The socket id has its top bit set to show that all 64 bits travel.
    Le(expected, 0x8000000000000005ull, 8);
    Le(expected, 77, 8);
    Le(expected, 1234, 8);
    EXPECT_EQ(out, expected);

    // Encodes into the buffer that still holds the short form, which also checks that the encoder
    // clears it.
    peerwire::EncodeDownloadRequest(5, s, false, out);
    expected.clear();
    Le(expected, 5, 8);
    Le(expected, 2, 4);
    Le(expected, 9, 8);
    Le(expected, 300, 8);
    Le(expected, 8, 4);  // "x/\u00e9.bin" is 8 bytes of UTF-8
    for (uint8_t c : Bytes{'x', '/', 0xC3, 0xA9, '.', 'b', 'i', 'n'}) expected.push_back(c);
    Le(expected, 2, 8);
    Le(expected, 4, 8);
    Le(expected, 3, 8);
    Le(expected, 1, 8);
    EXPECT_EQ(out, expected);
}

TEST(PeerWire, SeededRandomWindowsAndRequestsRoundTrip) {
    // The fixed seed lets a failing round be repeated. Calls to rng() within one argument list run
    // in an unspecified order, so another compiler may build different windows.
    std::mt19937_64 rng(57);
    const char16_t* names[] = {u"", u"a", u"dir/file.txt", u"\u00fc/\u4e2d\u6587", u"deep/er/path name.bin"};
    for (int round = 0; round < 50; ++round) {
        peerwire::Window w;
        w.shareId = rng();
        w.remainingBytes = rng();
        w.remainingCount = rng();
        const size_t count = rng() % 6;
        for (size_t i = 0; i < count; ++i) {
            std::vector<VersionVectorEntry> vv;
            // Up to three pairs with counters from 1 to 100. Zero is avoided because DecodeWindow
            // passes vectors through withoutZeroEntries, which could break the comparison.
            for (uint64_t n = rng() % 4; n > 0; --n) vv.push_back({rng(), 1 + rng() % 100});
            bool dir = rng() % 2;
            // Directories get size 0 and times are cut to whole seconds because the encoder does
            // both; other values might not come back equal.
            FileState s(rng(), rng(), TJUXStringW(names[rng() % 5]), rng() % 2, dir, dir ? 0 : rng(), rng(),
                        TruncateToSeconds(rng() >> 4));
            s.versionVector = VersionVector(vv);
            w.entries.push_back(s);
        }
        const bool withIds = round % 2 == 0;
        Bytes out;
        peerwire::EncodeWindow(w, withIds, out);
        peerwire::Window back;
        ASSERT_TRUE(peerwire::DecodeWindow(out.data(), out.size(), withIds, back));
        EXPECT_EQ(back.shareId, w.shareId);
        EXPECT_EQ(back.remainingBytes, w.remainingBytes);
        EXPECT_EQ(back.remainingCount, w.remainingCount);
        ASSERT_EQ(back.entries.size(), w.entries.size());
        for (size_t i = 0; i < count; ++i) {
            // Ids did not travel in this round, so the source is cleared to match the 0 the
            // decoder leaves.
            if (!withIds) w.entries[i].entryId = 0;
            ExpectSameState(back.entries[i], w.entries[i]);
        }
        for (bool shortForm : {true, false}) {
            // The conditional yields a temporary copy, whose life the reference extends to the end
            // of the loop body. In rounds without ids the copy already has entryId 0.
            const FileState& s = count > 0 ? w.entries[0] : FileState();
            peerwire::EncodeDownloadRequest(round + 1, s, shortForm, out);
            peerwire::DownloadRequest r;
            ASSERT_TRUE(peerwire::DecodeDownloadRequest(out.data(), out.size(), shortForm, r));
            EXPECT_EQ(r.socketId, static_cast<uint64_t>(round + 1));
            if (shortForm) {
                EXPECT_EQ(r.state.entryId, s.entryId);
                EXPECT_EQ(r.state.dbVersion, s.dbVersion);
            } else {
                EXPECT_EQ(r.state.shareId, s.shareId);
                EXPECT_EQ(r.state.size, s.size);
                EXPECT_TRUE(r.state.path == s.path);
                EXPECT_TRUE(VersionVector::equals(r.state.versionVector, s.versionVector));
            }
        }
    }
}

// Every way a window or request can lie about its own size is refused.
TEST(PeerWire, MalformedPayloadsAreRefused) {
    Bytes good = ExpectedWindow(true);
    peerwire::Window w;
    // The untouched bytes must decode first, or the refusals below would prove nothing.
    ASSERT_TRUE(peerwire::DecodeWindow(good.data(), good.size(), true, w));

    struct Case {
        const char* name;
        Bytes bytes;
    };
    std::vector<Case> cases;
    Bytes leftover = good;
    leftover.push_back(0);
    cases.push_back({"one byte left over", leftover});
    Bytes cut = good;
    cut.pop_back();
    cases.push_back({"path runs past the end", cut});
    Bytes vectorPast = good;
    // Offset 36 lies past the 28-byte header and the 8-byte id. 200 pairs would need 3200 bytes,
    // but only 71 remain after the path.
    vectorPast[28 + 8] = 200;  // first entry claims 200 vector pairs
    cases.push_back({"vector runs past the end", vectorPast});
    Bytes tooMany = good;
    tooMany[8] = 201;
    cases.push_back({"201 entries", tooMany});
    Bytes hugeCount = good;
    hugeCount[11] = 0xFF;  // count 0xFF000002: no reservation may follow it
    cases.push_back({"count in the billions", hugeCount});
    Bytes badFlag = good;
    // Offset 48 holds the directory flag: header 28, id 8, vector count 4, share 8.
    badFlag[28 + 8 + 4 + 8] = 2;
    cases.push_back({"directory flag 2", badFlag});
    Bytes nulPath = good;
    // Offset 82 is the `a` of a/b.txt. The path length still fits, so it is the NUL itself that
    // has to be refused.
    nulPath[28 + 8 + 4 + 8 + 1 + 1 + 8 + 8 + 4 + 8 + 4] = 0;
    cases.push_back({"NUL in the path", nulPath});
    cases.push_back({"header only, cut", Bytes(good.begin(), good.begin() + 20)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(peerwire::DecodeWindow(c.bytes.data(), c.bytes.size(), true, w));
    }
    // Read as a 3.0 window (no ids), the same bytes do not line up either.
    EXPECT_FALSE(peerwire::DecodeWindow(good.data(), good.size(), false, w));

    peerwire::DownloadRequest r;
    // Each field decodes to 0x0101010101010101. The short form checks only its size, so 24 bytes
    // pass while 23 and 25 fail.
    Bytes shortReq(24, 1);
    EXPECT_TRUE(peerwire::DecodeDownloadRequest(shortReq.data(), 24, true, r));
    EXPECT_FALSE(peerwire::DecodeDownloadRequest(shortReq.data(), 23, true, r));
    shortReq.push_back(0);
    EXPECT_FALSE(peerwire::DecodeDownloadRequest(shortReq.data(), 25, true, r));

    FileState s = Entry(1, u"p", 3, {{1, 1}});
    Bytes longReq;
    peerwire::EncodeDownloadRequest(4, s, false, longReq);
    Bytes l2 = longReq;
    l2.push_back(0);
    EXPECT_FALSE(peerwire::DecodeDownloadRequest(l2.data(), l2.size(), false, r));
    Bytes l3 = longReq;
    // Offset 28 is the low byte of the path length, and 50 is more than the 17 bytes that follow
    // the field.
    l3[8 + 4 + 8 + 8] = 50;  // path length past the end
    EXPECT_FALSE(peerwire::DecodeDownloadRequest(l3.data(), l3.size(), false, r));
    Bytes l4 = longReq;
    // Together the two bytes make the count 0xFF0000FF, which ReadVector must refuse before it
    // sizes a vector by it.
    l4[8] = 0xFF;
    l4[11] = 0xFF;  // vector count past the end
    EXPECT_FALSE(peerwire::DecodeDownloadRequest(l4.data(), l4.size(), false, r));
}

TEST(PeerWire, ControlLengthTable) {
    struct Case {
        int16_t command;
        uint32_t length;
        bool allowed;
    };
    // Fixed sizes are tried at the exact value and one off it, and ranges around their edges.
    // Commands 9 and -3 match no case, so their lengths are allowed.
    const Case cases[] = {
        {0, 8, true},
        {0, 7, false},
        {1, 8, true},
        {1, 9, false},
        {2, 16, true},
        {2, 15, false},
        {4, 0, true},
        {4, 1, false},
        {6, 24, true},
        {6, 23, false},
        {3, 27, false},
        {3, 28, true},
        {3, peerwire::kMaxWindowPayload, true},
        {3, peerwire::kMaxWindowPayload + 1, false},
        {5, 23, false},
        {5, 24, true},
        {5, peerwire::kMaxRequestPayload + 1, false},
        {9, 100, true},
        {-3, 5, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(peerwire::IsControlLengthAllowed(c.command, c.length), c.allowed) << c.command << " " << c.length;
    }
}

}  // namespace
