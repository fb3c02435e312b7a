// A fault-injecting SQLite file layer for the state database's tests.
//
// While a FaultVfs lives it is the library's default layer: it forwards every call to the layer it
// replaced and counts the reads, writes and syncs of every file. Armed, it fails the n-th read, write
// or sync from then on with a chosen result (a full disk, an I/O error), or kills the process with SIGKILL
// at that point (for crash tests in a forked child). Connections opened before it keep their layer.
//
// Threads: the counters are atomics; arm and disarm while no statement runs.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <csignal>
#include <cstring>

namespace vesku::test {

class FaultVfs {
public:
    enum class Op { kRead, kWrite, kSync };
    enum class Action { kFail, kKill };

    FaultVfs() {
        State& s = state();
        s.real = sqlite3_vfs_find(nullptr);
        std::memset(&m_vfs, 0, sizeof(m_vfs));
        m_vfs.iVersion = 2;
        m_vfs.szOsFile = static_cast<int>(sizeof(File)) + s.real->szOsFile;
        m_vfs.mxPathname = s.real->mxPathname;
        m_vfs.zName = "vesku-fault";
        m_vfs.xOpen = &Open;
        m_vfs.xDelete = [](sqlite3_vfs*, const char* name, int syncDir) {
            return state().real->xDelete(state().real, name, syncDir);
        };
        m_vfs.xAccess = [](sqlite3_vfs*, const char* name, int flags, int* out) {
            return state().real->xAccess(state().real, name, flags, out);
        };
        m_vfs.xFullPathname = [](sqlite3_vfs*, const char* name, int n, char* out) {
            return state().real->xFullPathname(state().real, name, n, out);
        };
        m_vfs.xDlOpen = [](sqlite3_vfs*, const char* name) { return state().real->xDlOpen(state().real, name); };
        m_vfs.xDlError = [](sqlite3_vfs*, int n, char* out) { state().real->xDlError(state().real, n, out); };
        m_vfs.xDlSym = [](sqlite3_vfs*, void* handle, const char* symbol) {
            return state().real->xDlSym(state().real, handle, symbol);
        };
        m_vfs.xDlClose = [](sqlite3_vfs*, void* handle) { state().real->xDlClose(state().real, handle); };
        m_vfs.xRandomness = [](sqlite3_vfs*, int n, char* out) {
            return state().real->xRandomness(state().real, n, out);
        };
        m_vfs.xSleep = [](sqlite3_vfs*, int us) { return state().real->xSleep(state().real, us); };
        m_vfs.xCurrentTime = [](sqlite3_vfs*, double* out) { return state().real->xCurrentTime(state().real, out); };
        m_vfs.xGetLastError = [](sqlite3_vfs*, int n, char* out) {
            return state().real->xGetLastError(state().real, n, out);
        };
        m_vfs.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* out) {
            return state().real->xCurrentTimeInt64(state().real, out);
        };
        disarm();
        sqlite3_vfs_register(&m_vfs, 1);
    }

    ~FaultVfs() {
        sqlite3_vfs_unregister(&m_vfs);
        sqlite3_vfs_register(state().real, 1);
    }

    FaultVfs(const FaultVfs&) = delete;
    FaultVfs& operator=(const FaultVfs&) = delete;

    // From now on, the nth operation of that kind (counted from 1) fails with `result` or kills;
    // with `andLater`, every one after it fails too.
    void arm(Op op, int nth, Action action, int result = SQLITE_FULL, bool andLater = false) {
        State& s = state();
        s.reads = 0;
        s.writes = 0;
        s.syncs = 0;
        s.op = op;
        s.nth = nth;
        s.action = action;
        s.result = result;
        s.andLater = andLater;
    }
    // From now on every read of a file whose range covers byte `offset` fails with `result` (one page
    // of the database, say), until disarmed; the other reads go on.
    void failReadsAt(sqlite3_int64 offset, int result) {
        state().result = result;
        state().readOffset = offset;
    }
    void disarm() {
        state().nth = 0;
        state().readOffset = -1;
    }
    int count(Op op) const { return Counter(op).load(); }
    int failures() const { return state().failures.load(); }

private:
    struct State {
        sqlite3_vfs* real = nullptr;
        std::atomic<int> reads{0};
        std::atomic<int> writes{0};
        std::atomic<int> syncs{0};
        std::atomic<int> failures{0};
        std::atomic<int> nth{0};
        std::atomic<sqlite3_int64> readOffset{-1};
        Op op = Op::kWrite;
        Action action = Action::kFail;
        int result = SQLITE_FULL;
        bool andLater = false;
    };

    struct File {
        sqlite3_file base;
        sqlite3_file* real;
    };

    static State& state() {
        static State s;
        return s;
    }

    static std::atomic<int>& Counter(Op op) {
        State& s = state();
        return op == Op::kRead ? s.reads : op == Op::kWrite ? s.writes : s.syncs;
    }

    // True when this operation is the armed one (and it fails); kills instead when so armed.
    static bool Hit(Op op) {
        State& s = state();
        int n = ++Counter(op);
        if (s.nth == 0 || s.op != op || (s.andLater ? n < s.nth : n != s.nth)) return false;
        if (s.action == Action::kKill) raise(SIGKILL);
        ++s.failures;
        return true;
    }

    // True when a read of n bytes at offset covers the byte failReadsAt chose (and it fails).
    static bool Covers(sqlite3_int64 offset, int n) {
        sqlite3_int64 chosen = state().readOffset.load();
        if (chosen < 0 || chosen < offset || chosen >= offset + n) return false;
        ++state().failures;
        return true;
    }

    static sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }

    static const sqlite3_io_methods* Methods() {
        static const sqlite3_io_methods methods = {
            3,
            [](sqlite3_file* f) {
                int rc = Real(f)->pMethods != nullptr ? Real(f)->pMethods->xClose(Real(f)) : SQLITE_OK;
                return rc;
            },
            [](sqlite3_file* f, void* buffer, int n, sqlite3_int64 offset) {
                if (Hit(Op::kRead) || Covers(offset, n)) return state().result;
                return Real(f)->pMethods->xRead(Real(f), buffer, n, offset);
            },
            [](sqlite3_file* f, const void* buffer, int n, sqlite3_int64 offset) {
                if (Hit(Op::kWrite)) return state().result;
                return Real(f)->pMethods->xWrite(Real(f), buffer, n, offset);
            },
            [](sqlite3_file* f, sqlite3_int64 size) { return Real(f)->pMethods->xTruncate(Real(f), size); },
            [](sqlite3_file* f, int flags) {
                if (Hit(Op::kSync)) return state().result;
                return Real(f)->pMethods->xSync(Real(f), flags);
            },
            [](sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); },
            [](sqlite3_file* f, int lock) { return Real(f)->pMethods->xLock(Real(f), lock); },
            [](sqlite3_file* f, int lock) { return Real(f)->pMethods->xUnlock(Real(f), lock); },
            [](sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); },
            [](sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); },
            [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); },
            [](sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); },
            [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
                return Real(f)->pMethods->xShmMap(Real(f), page, size, extend, out);
            },
            [](sqlite3_file* f, int offset, int n, int flags) {
                return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
            },
            [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); },
            [](sqlite3_file* f, int deleteFlag) { return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag); },
            [](sqlite3_file* f, sqlite3_int64 offset, int n, void** out) {
                return Real(f)->pMethods->xFetch(Real(f), offset, n, out);
            },
            [](sqlite3_file* f, sqlite3_int64 offset, void* p) {
                return Real(f)->pMethods->xUnfetch(Real(f), offset, p);
            },
        };
        return &methods;
    }

    static int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
        auto* wrapper = reinterpret_cast<File*>(file);
        wrapper->real = reinterpret_cast<sqlite3_file*>(wrapper + 1);
        wrapper->base.pMethods = nullptr;
        int rc = state().real->xOpen(state().real, name, wrapper->real, flags, outFlags);
        if (wrapper->real->pMethods != nullptr) wrapper->base.pMethods = Methods();
        return rc;
    }

    sqlite3_vfs m_vfs;
};

}  // namespace vesku::test
