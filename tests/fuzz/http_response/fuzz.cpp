// A server's answer as the HTTP client reads it: status line, header lines, then a fixed, chunked or
// close-delimited body, redirects and keep-alive included. The query runs against an in-memory
// connection that delivers the input in pieces.
//
// Input: byte 0 holds the settings (bits 0-1: keep-alive, deliver every body; bit 2: a POST with a
// small body instead of a GET; bits 3-7: the largest piece a read returns, 1 to 32, 0 for no limit);
// the rest is what the server sends, again on each new connection.
#include "runtime/net/http_query.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

class PieceStream : public CJUXMemoryStream {
public:
    explicit PieceStream(DWORD piece) : m_piece(piece) {}
    bool Read(void* buffer, DWORD size, DWORD* count) override {
        return CJUXMemoryStream::Read(buffer, Cap(size), count);
    }
    bool Peek(void* buffer, DWORD size, DWORD* count) override {
        return CJUXMemoryStream::Peek(buffer, Cap(size), count);
    }

private:
    DWORD Cap(DWORD size) const { return m_piece != 0 && size > m_piece ? m_piece : size; }
    DWORD m_piece;
};

class MemoryQuery : public CJUXPlainHTTPQuery {
public:
    MemoryQuery(const uint8_t* answer, size_t size, DWORD piece) : m_answer(answer), m_size(size), m_piece(piece) {}

    bool Connect() override {
        if (++m_connections > 8) return false;
        auto* connection = new PieceStream(m_piece);
        connection->SetReadData(m_answer, static_cast<DWORD>(m_size));
        connection->SetWriteBuffer(&m_sent, 1 << 20);
        ReplaceConnection(connection, true, nullptr);
        return true;
    }

private:
    const uint8_t* m_answer;
    size_t m_size;
    DWORD m_piece;
    int m_connections = 0;
    TJUXByteBuffer m_sent;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    MemoryQuery query(data + 1, size - 1, flags >> 3);
    query.GetSettings().keepAlive = (flags & 1) != 0;
    query.GetSettings().deliverAllBodies = (flags & 2) != 0;
    query.GetSettings().textBodyLimit = 4096;
    if ((flags & 4) != 0) {
        CJUXMemoryStream body;
        static const char kForm[] = "a=1&b=2";
        body.SetReadData(kForm, sizeof kForm - 1);
        TJUXByteBuffer received;
        CJUXMemoryStream sink;
        sink.SetWriteBuffer(&received, 4096);
        (void)query.Execute("http://127.0.0.1:9/form", &body, &sink, sizeof kForm - 1,
                            "application/x-www-form-urlencoded");
    } else {
        (void)query.Get("http://127.0.0.1:9/a/b?c=d");
    }
    (void)query.ResponseHeaders();
    return 0;
}
