// FSEngineAssembly: the engine put together. It builds the real services every engine library
// declares a seam for (change manager, directory checker with its watching, storage peer with its
// upload queue, storage upload jobs and content transfer, progress tracker, executor schedulers with
// their download, delete and directory jobs, database-version tracker, the peer layer's Network,
// change collector, watchdog, crash writer, the user-space TCP library) and wires them to one another,
// then hands them to CFSApplication as its service registry (engine/core/engine_services.h). The one
// library that links every engine library; the engine hosts (tools/vesku-engine, later the shell's
// engine host thread) use it.
//
// Lifecycle: construct (services built, nothing runs) -> environment() to build the application ->
// attach(application) (the services that call back into the application: watchdog target, share
// keys, share leaving) -> the application's Start/Stop -> the application is deleted -> the assembly
// is destroyed. It must outlive the application; it owns every service it built.
//
// What stays out: the peer upload job (a download request of another computer is answered by closing
// its socket).
//
// Threads: construction, attach and destruction on the engine host thread; the services run on the
// threads their own headers name.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/application.h"
#include "engine/core/engine_services.h"
#include "engine/sync/sync_seams.h"
#include "transport/gateway/gateway.h"

class CFSShareCollection;
class CFSStorageOperations;
class DatabaseSerialization;
class EventManager;
class HostIdentity;
class IJUXCertStore;
class MainThread;

// The user-space TCP library as the application initialises and releases it (JUXZELVInit and
// JUXZELVCleanup of transport/zelv): one init per application object, its cleanup at the object's end.
class FSTunnelLibrary : public IFSTunnelLibrary {
public:
    bool Init(uint32_t bufferSize, uint32_t chunkSize) override;
    void Cleanup() override;
    // How often each was called (tests).
    int initCalls() const { return m_inits.load(); }
    int cleanupCalls() const { return m_cleanups.load(); }

private:
    std::atomic<int> m_inits{0};
    std::atomic<int> m_cleanups{0};
};

// What the assembly is built over. Every empty pointer means the process's own instance, as for the
// application (FSApplicationEnvironment).
struct FSAssemblyEnvironment {
    DatabaseSerialization* database = nullptr;
    CFSShareCollection* shares = nullptr;
    EventManager* events = nullptr;
    MainThread* mainThread = nullptr;
    CFSStorageOperations* storage = nullptr;  // the content transfers' caller
    HostIdentity* identity = nullptr;         // the gateway login's identity; null: the one Start loads
    IJUXCertStore* gatewayStore = nullptr;    // verifies the gateways; null: the user's and system stores
};

class FSEngineAssembly {
public:
    explicit FSEngineAssembly(const FSAssemblyEnvironment& environment = {});
    ~FSEngineAssembly();
    FSEngineAssembly(const FSEngineAssembly&) = delete;
    FSEngineAssembly& operator=(const FSEngineAssembly&) = delete;

    // The application's environment: the same singletons, every service slot filled (the membership
    // slot stays the application's own).
    FSApplicationEnvironment environment() const;
    // The services that call back into the application. Before Start.
    void attach(CFSApplication& application);

    const FSTunnelLibrary& tunnelLibrary() const;
    // The other computers a peer session runs with now, and how each is reached; any thread between
    // attach and destruction.
    std::vector<ConnectedClient> connectedClients() const;
    // The cloud uploads and every share's download, delete and folder jobs held now; any thread
    // between attach and destruction.
    std::vector<FSJobView> jobs() const;

private:
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};
