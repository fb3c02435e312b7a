// vesku-engine-crash: the engine host (tools/vesku_engine_host.cpp) with what only tests may do:
//   --crash-at KIND:N  SIGKILL at the N-th call of KIND from the engine's start on: write, fsync,
//                      renameat2, futimens (the platform's file calls) or dbwrite, dbsync (the state
//                      database's writes and syncs; a commit is both);
//   --host-key FILE    the host key pair at sign-in from a PEM file instead of a new 4096-bit key.
// Built with the tests only (docs/formats/engine-host.md).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/state/database_fault_vfs.h"
#include "tests/support/call_fault_guard.h"
#include "tests/support/fake_engine_core_services.h"
#include "tests/support/file_fault_guard.h"
#include "tools/vesku_engine_host.h"

namespace {

std::string g_kind;
int g_nth = 0;
std::string g_hostKey;
std::unique_ptr<vesku::test::FileFaultGuard> g_fileFault;
std::unique_ptr<vesku::test::FaultVfs> g_databaseFault;

bool ParseCrashAt(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    g_kind = text.substr(0, colon);
    char* end = nullptr;
    const long nth = std::strtol(text.c_str() + colon + 1, &end, 10);
    if (end == text.c_str() + colon + 1 || *end != '\0' || nth < 1 || nth > 1000000000) return false;
    g_nth = static_cast<int>(nth);
    return g_kind == "write" || g_kind == "fsync" || g_kind == "renameat2" || g_kind == "futimens" ||
           g_kind == "dbwrite" || g_kind == "dbsync";
}

void Arm() {
    if (g_nth == 0) return;
    using vesku::test::FaultVfs;
    if (g_kind == "dbwrite" || g_kind == "dbsync") {
        g_databaseFault = std::make_unique<FaultVfs>();
        g_databaseFault->arm(g_kind == "dbwrite" ? FaultVfs::Op::kWrite : FaultVfs::Op::kSync, g_nth,
                             FaultVfs::Action::kKill);
    } else {
        g_fileFault = std::make_unique<vesku::test::FileFaultGuard>(g_kind, g_nth, vesku::test::kKillProcess);
    }
}

}  // namespace

int main(int argc, char** argv) {
    EngineHostHooks hooks;
    hooks.extraUsage = "[--crash-at KIND:N] [--host-key FILE]";
    hooks.parseOption = [](int count, char** arguments, int& index) {
        const std::string option = arguments[index];
        if (index + 1 >= count) return false;
        if (option == "--crash-at") return ParseCrashAt(arguments[++index]);
        if (option == "--host-key") {
            g_hostKey = arguments[++index];
            return true;
        }
        return false;
    };
    hooks.beforeStart = &Arm;
    hooks.keyGenerator = [](CJUXRSA& key) {
        return g_hostKey.empty() ? key.Generate(4096) : vesku::test::LoadPemKey(g_hostKey, key);
    };
    const int result = RunEngineHost(argc, argv, hooks);
    g_fileFault.reset();
    g_databaseFault.reset();
    return result;
}
