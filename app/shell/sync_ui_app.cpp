/*
 * Keeps the process-wide application pointer and the default handling of an engine result.
 */
#include "app/shell/sync_ui_app.h"

#include <atomic>

#include "app/shell/engine_call.h"

namespace {

// The release store pairs with the acquire load, so a thread that sees the pointer also sees the
// object behind it set up.
std::atomic<ISyncUIApp*> theApp{nullptr};

}  // namespace

ISyncUIApp* GetSyncUIApp() { return theApp.load(std::memory_order_acquire); }

void SetSyncUIApp(ISyncUIApp* app) { theApp.store(app, std::memory_order_release); }

// The callee owns the packet, so even this default must free it.
void ISyncUIApp::OnEngineCallResult(COMResultPacket* packet) { delete packet; }
