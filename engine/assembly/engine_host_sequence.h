// The sequence every engine host runs around the engine's Start and Stop, and the engine as a host
// builds it. Two hosts use both: the shell's engine host thread (app/shell/engine_call.h) and the
// headless tools/vesku-engine; what differs between them (how the start is announced, what keeps the
// host busy while the engine runs, how it ends) comes in as steps.
//
// Sequence: reload the settings (a failed reload stores the root) -> log "Successfully initialized
// Vesku engine." -> Start(notifier). On 0: log "Successfully started Vesku engine", `started`(0),
// `serve`, log "Stopping engine...", Stop, `destroy`. Otherwise: the DWORD "LastServiceStartError" =
// the result in the application key, the failure logged with the result code's name, `started`
// (result); the engine is neither stopped nor deleted (its later calls answer with their own results),
// so `destroy` is not called: its owner deletes it when done with it.
//
// Threads: the host's thread (the one that runs the engine's Start and Stop); the shell builds its engine on the
// main thread at start-up (its registration interface answers before the engine starts) and deletes an engine
// that never started, or failed to, there too.
#pragma once

#include <functional>
#include <memory>

#include "engine/core/application.h"
#include "engine/core/host_identity.h"

class CJUXSettings;
class FSEngineAssembly;
class CJUXWindowsCertStore;

struct FSEngineHostSteps {
    // The log's tag and sub-tag.
    const char16_t* tag = u"EngineHost";
    const char16_t* subTag = u"";
    // After Start returned, with its result (after the failure was recorded when it failed).
    std::function<void(ResultCode)> started;
    // While the engine runs; returns when the host wants it stopped.
    std::function<void()> serve;
    // After Stop: deletes the engine.
    std::function<void()> destroy;
};

// Runs the sequence over `engine`; the start's result. `settings` is the tree whose reload comes first
// and whose root holds "LastServiceStartError" (null: the process's, JUXGetAppSettings; none: skipped).
ResultCode FSRunEngineHostSequence(IFSService& engine, IFSGUIChangesNotifier* notifier, CJUXSettings* settings,
                                   const FSEngineHostSteps& steps);

// The engine as a host builds it over the user's settings: the certificate store, the host identity, the
// assembled services and the process's CFSApplication wired to them. Built after MainThread exists, on
// any thread; destroyed on the thread that stopped it (or, never started, on any thread once nothing calls it).
class FSHostedEngine {
public:
    explicit FSHostedEngine(CJUXSettings& settings, HostIdentity::KeyGenerator keyGenerator = {});
    // Deletes what is left, the application first: also after a failed start, which the sequence leaves alone
    // so that its owner may still use it (its calls answer with their own results) until it drops it.
    ~FSHostedEngine();
    FSHostedEngine(const FSHostedEngine&) = delete;
    FSHostedEngine& operator=(const FSHostedEngine&) = delete;

    // Null once the sequence deleted it.
    CFSApplication* application() const { return m_application; }
    const FSEngineAssembly& assembly() const { return *m_assembly; }
    HostIdentity& identity() { return *m_identity; }

    // The sequence over this engine; `steps.destroy` runs before the application is deleted.
    ResultCode Run(IFSGUIChangesNotifier* notifier, FSEngineHostSteps steps);

private:
    CJUXSettings& m_settings;
    std::unique_ptr<CJUXWindowsCertStore> m_certStore;
    std::unique_ptr<HostIdentity> m_identity;
    std::unique_ptr<FSEngineAssembly> m_assembly;
    CFSApplication* m_application = nullptr;
};
