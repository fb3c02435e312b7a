/*
 * Carries an engine from the settings reload to its Stop on the calling thread, and builds the
 * engine that goes through it. The sequence function sees just an IFSService and callbacks and
 * deletes nothing itself; Run supplies the application and adds its deletion to the destroy step.
 * After a failed start that step is not reached, so the destructor deletes the application.
 */
#include "engine/assembly/engine_host_sequence.h"

#include "engine/assembly/engine_assembly.h"
#include "engine/framework/result_codes.h"
#include "runtime/log/logger.h"
#include "runtime/openssl/cert_store.h"
#include "runtime/settings/settings.h"

namespace {

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

}  // namespace

ResultCode FSRunEngineHostSequence(IFSService& engine, IFSGUIChangesNotifier* notifier, CJUXSettings* settings,
                                   const FSEngineHostSteps& steps) {
    if (settings == nullptr) settings = JUXGetAppSettings();
    // The fallback can be null as well, so the pointer is tested here and again before a failure
    // is recorded.
    if (settings != nullptr && !settings->Reload()) settings->GetRoot()->Store();
    JUXLog(Logger(), JUX_LOG_INFO, steps.tag, steps.subTag, u"Successfully initialized %hs engine.", "Vesku");
    const ResultCode result = engine.Start(notifier);
    if (result != ER_Success) {
        if (settings != nullptr) {
            settings->GetRoot()->GetChild(u"LastServiceStartError", true)->SetInt(result);
            settings->GetRoot()->Store();
        }
        const TJUXStringW name = ResultCodeName(result);
        if (!name.IsEmpty()) {
            JUXLog(Logger(), JUX_LOG_ERROR, steps.tag, steps.subTag, u"Couldn't start %hs engine. %ls", "Vesku",
                   name.CStr());
        } else {
            JUXLog(Logger(), JUX_LOG_ERROR, steps.tag, steps.subTag, u"Couldn't start Engine. Error code: %d", result);
        }
        if (steps.started) steps.started(result);
        return result;
    }
    JUXLog(Logger(), JUX_LOG_INFO, steps.tag, steps.subTag, u"Successfully started %hs engine", "Vesku");
    if (steps.started) steps.started(result);
    if (steps.serve) steps.serve();
    JUXLog(Logger(), JUX_LOG_INFO, steps.tag, steps.subTag, u"Stopping engine...");
    engine.Stop();
    if (steps.destroy) steps.destroy();
    return result;
}

// The identity is given a raw pointer to the certificate store and the assembly one to the
// identity. The members are declared in that order, so each is built after what it uses and
// destroyed before it.
FSHostedEngine::FSHostedEngine(CJUXSettings& settings, HostIdentity::KeyGenerator keyGenerator)
    : m_settings(settings),
      m_certStore(std::make_unique<CJUXWindowsCertStore>(0)),
      m_identity(std::make_unique<HostIdentity>(settings.GetRoot(), m_certStore.get(), std::move(keyGenerator))) {
    FSAssemblyEnvironment assemblyEnvironment;
    assemblyEnvironment.identity = m_identity.get();
    m_assembly = std::make_unique<FSEngineAssembly>(assemblyEnvironment);
    const FSApplicationEnvironment environment = m_assembly->environment();
    // The environment is used only when no application exists yet, and it is copied, so the
    // address of a local is enough.
    m_application = CFSApplication::getInstance(&environment);
    m_assembly->attach(*m_application);
}

FSHostedEngine::~FSHostedEngine() {
    // Also after a failed start: nothing of it runs on (the starter thread exists only after a good start, and
    // the application's destructor stops the web-service interfaces it began), so every part goes.
    delete static_cast<IFSGUI*>(m_application);
    m_application = nullptr;
}

ResultCode FSHostedEngine::Run(IFSGUIChangesNotifier* notifier, FSEngineHostSteps steps) {
    // Moved to a local that the new step captures by reference. This holds because the sequence
    // calls the step before Run returns; the wrapped step must not be kept longer.
    std::function<void()> destroy = std::move(steps.destroy);
    steps.destroy = [this, &destroy] {
        if (destroy) destroy();
        delete static_cast<IFSGUI*>(m_application);
        m_application = nullptr;
    };
    return FSRunEngineHostSequence(*m_application, notifier, &m_settings, steps);
}
