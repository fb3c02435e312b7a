// One "DBRESULT" answer as the stored-procedure channel reads it: the input is the text after the
// message's first line, read line by line by the channel's answer reader into a call whose result
// columns and out-parameters cover every answer type, fixed and any-length. Any "-ID:" line names that
// call. Every row is then copied out, once keeping and once taking the owned values, so a slot written
// past its size or an owned value lost or freed twice is caught.
#include <cstdint>
#include <string>
#include <vector>

#include "transport/gateway/db_call.h"

namespace {

constexpr DbColumnType kColumns[] = {{kDbUInt8, 0},    {kDbUInt16, 0},    {kDbInt32, 0},    {kDbInt64, 0},
                                     {kDbText, 5},     {kDbText, -1},     {kDbWideText, 3}, {kDbWideText, -1},
                                     {kDbDateTime, 0}, {kDbShortText, 0}, {kDbBytes, 3},    {kDbBytes, -1}};
constexpr DbColumnType kOuts[] = {{kDbInt64, 0}, {kDbText, -1}, {kDbBytes, -1}};
constexpr DbCallDescriptor kCall{"sy_Fuzz", {}, kOuts, kColumns, {}};

class Reader : public DbAnswerReader {
public:
    Reader(const uint8_t* data, size_t size, DbCallResult& call)
        : m_text(reinterpret_cast<const char*>(data), size), m_call(call) {}
    int finished = 0;

protected:
    bool ReadLine(TJUXStringA& line) override {
        if (m_at >= m_text.size()) {
            line = TJUXStringA();
            return false;
        }
        const size_t end = m_text.find('\n', m_at);
        const size_t stop = end == std::string::npos ? m_text.size() : end;
        line = TJUXStringA(m_text.data() + m_at, static_cast<int64_t>(stop - m_at));
        m_at = stop + 1;
        return end != std::string::npos;
    }
    DbCallResult* TakeCall(uint32_t) override { return m_taken ? nullptr : (m_taken = true, &m_call); }
    void Finish(DbCallResult*) override { ++finished; }

private:
    std::string m_text;
    size_t m_at = 0;
    DbCallResult& m_call;
    bool m_taken = false;
};

void CopyRows(DbCallResult& call, bool take) {
    for (uint32_t row = 0; row < call.rowCount(); ++row) {
        uint8_t u8;
        uint16_t u16;
        int32_t i32;
        int64_t i64;
        int64_t time;
        char text[5];
        TJUXStringA anyText;
        WCHAR wide[3];
        TJUXStringW anyWide;
        char shortText[37];
        uint8_t bytes[3];
        uint32_t byteCount = sizeof bytes;
        std::vector<uint8_t> anyBytes;
        GetDbCallResultRow(
            call, row, take,
            {DbDest::Of(&u8), DbDest::Of(&u16), DbDest::Of(&i32), DbDest::Of(&i64), DbDest::Text(text, sizeof text),
             DbDest::Of(&anyText), DbDest::Wide(wide, 3), DbDest::Of(&anyWide), DbDest::Of(&time),
             DbDest::Text(shortText, sizeof shortText), DbDest::Bytes(bytes, &byteCount), DbDest::Of(&anyBytes)});
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DbCallResult call(kCall);
    Reader reader(data, size, call);
    reader.Read();
    if (reader.finished > 1) __builtin_trap();  // one call, finished once
    CopyRows(call, false);
    CopyRows(call, true);
    return 0;
}
