#include "app/shell/sync_ui_app.h"

#include <atomic>

namespace {

std::atomic<ISyncUIApp*> g_app{nullptr};

}  // namespace

ISyncUIApp* GetSyncUIApp() { return g_app.load(std::memory_order_acquire); }

void SetSyncUIApp(ISyncUIApp* app) { g_app.store(app, std::memory_order_release); }
