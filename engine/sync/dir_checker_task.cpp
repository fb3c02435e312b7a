/*
 * Orders CheckTask values by share, type, path and second path through one three-way comparison,
 * so that < and == agree and a sorted set keeps a single one of several equal tasks.
 */
#include <compare>

#include "engine/sync/dir_checker.h"

namespace {

// Code unit by code unit; a null second path sorts before any text.
int CompareUnits(const TJUXStringW& a, const TJUXStringW& b) {
    const int32_t n = std::min(a.GetLength(), b.GetLength());
    for (int32_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    // Reached only when the common part is equal: the texts match, or the shorter one comes first,
    // as "a" does before "a/b".
    return a.GetLength() == b.GetLength() ? 0 : (a.GetLength() < b.GetLength() ? -1 : 1);
}

int CompareTasks(const CheckTask& a, const CheckTask& b) {
    if (a.shareId != b.shareId) return a.shareId < b.shareId ? -1 : 1;
    if (a.type != b.type) return a.type < b.type ? -1 : 1;
    if (int c = CompareUnits(a.path, b.path); c != 0) return c;
    if (a.secondPath.has_value() != b.secondPath.has_value()) return a.secondPath.has_value() ? 1 : -1;
    return a.secondPath ? CompareUnits(*a.secondPath, *b.secondPath) : 0;
}

}  // namespace

bool CheckTask::operator<(const CheckTask& other) const { return CompareTasks(*this, other) < 0; }
bool CheckTask::operator==(const CheckTask& other) const { return CompareTasks(*this, other) == 0; }
