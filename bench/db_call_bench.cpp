// Reading a stored-procedure answer: a 5,000-row share-name list ("DBRESULT" text of about 700 KB) read
// by the channel's answer reader into its row buffer and then copied row by row into the engine's records,
// as the central-database client does, against a plain split of the same text into lines (the least any
// reader must do). Rows per second; the row counts ours.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "bench/bench_row.h"
#include "engine/core/central_db.h"
#include "transport/gateway/db_call.h"

namespace {

constexpr int kRows = 5000;

std::string ShareNameListAnswer() {
    std::string text = "-ID:1\n-RETVAL:0\n-OUTPARAMS:1\n--77\n-RESULTSET:0,13," + std::to_string(kRows) + "\n";
    for (int i = 0; i < kRows; ++i) {
        text += "--" + std::to_string(4000000000LL + i) + "\n--3\n--Project folder " + std::to_string(i) +
                " \\xC3\\xA9t\\xC3\\xA9\n--someone.else@example.com\n--Firstname\n--Lastname\n--1\n--1\n--0\n--0\n"
                "--1\n--12\n--0\n";
    }
    return text + "\n";
}

// The answer text as the transport hands it out: line by line, the line feed removed.
class TextReader : public DbAnswerReader {
public:
    TextReader(const std::string& text, DbCallResult& call) : m_text(text), m_call(call) {}

protected:
    bool ReadLine(TJUXStringA& line) override {
        const size_t end = m_text.find('\n', m_at);
        if (end == std::string::npos) return false;
        line = TJUXStringA(m_text.data() + m_at, static_cast<int64_t>(end - m_at));
        m_at = end + 1;
        return true;
    }
    DbCallResult* TakeCall(uint32_t) override { return &m_call; }
    void Finish(DbCallResult*) override {}

private:
    const std::string& m_text;
    size_t m_at = 0;
    DbCallResult& m_call;
};

void ParseShareNameList(benchmark::State& state) {
    const std::string text = ShareNameListAnswer();
    for (auto _ : state) {
        DbCallResult call(kDbNetworkNameListFromHost);
        TextReader(text, call).Read();
        NetworkNameRows rows;
        for (uint32_t i = 0; i < call.rowCount(); ++i) {
            int64_t shareId = 0;
            WCHAR name[79], email[69], first[89], last[89];
            uint8_t centralDb = 0, member = 0, storage = 0, owner = 0, spare = 0, invitation = 0, hs = 0;
            uint16_t shard = 0;
            GetDbCallResultRow(
                call, i, false,
                {DbDest::Of(&shareId), DbDest::Of(&centralDb), DbDest::Wide(name, 79), DbDest::Wide(email, 69),
                 DbDest::Wide(first, 89), DbDest::Wide(last, 89), DbDest::Of(&member), DbDest::Of(&storage),
                 DbDest::Of(&owner), DbDest::Of(&spare), DbDest::Of(&invitation), DbDest::Of(&shard), DbDest::Of(&hs)});
            NetworkNameRow& row = rows[static_cast<uint64_t>(shareId)];
            row.Name = TJUXStringW(name);
            row.InviterEmail = TJUXStringW(email);
        }
        if (rows.size() != kRows) state.SkipWithError("rows lost");
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(ParseShareNameList);

void SplitLines(benchmark::State& state) {
    const std::string text = ShareNameListAnswer();
    for (auto _ : state) {
        std::string_view rest(text);
        size_t lines = 0;
        for (size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
            benchmark::DoNotOptimize(rest.data());
            rest.remove_prefix(end + 1);
            ++lines;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(SplitLines);

VESKU_BENCH_ROW("db call: 5,000-row share-name list read into records, rows/s",
                {"ParseShareNameList", "items_per_second"}, {"SplitLines", "items_per_second"},
                vesku::bench::kHigherIsBetter, 0);

}  // namespace
