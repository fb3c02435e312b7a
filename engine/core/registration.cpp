// The application's registration and account side: what the engine reports to the web service on
// its own.
#include "engine/core/application.h"
#include "engine/core/host_identity.h"
#include "engine/state/database_serialization.h"
#include "platform/time/clock.h"
#include "runtime/log/logger.h"
#include "webservice/host_service.h"
#include "webservice/share_calls.h"

namespace {

// 24 hours in the 100 ns units of the stored time.
constexpr uint64_t kErrorReportPeriod = 864'000'000'000ull;

}  // namespace

ResultCode CFSApplication::InitRegistration() {
    JUXSetLogLevel(kJUXLogDefaultThreshold);
    if (m_env.identity != nullptr) {
        m_identity = m_env.identity;
        m_identity->load();
    } else if (HostIdentity::getInstance()) {
        m_identity = HostIdentity::instance();
    }
    if (m_identity != nullptr) m_coreServices.SetIdentity(m_identity);
    LoadPauseState();
    return CreateWebServiceCaller() ? ER_Success : ER_EngineFailedToStart;
}

ResultCode CFSApplication::ReportErrorCounters() {
    JUXLogger* logger = JUXMainLogger.load(std::memory_order_acquire);
    DatabaseSerialization& database = *m_env.database;
    uint64_t last = 0;
    database.getLastReportedErrorsTime(last);
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const uint64_t nowTime = vesku::platform::FileTimeToUint64(now);
    // A stored time ahead of the clock (a clock set back) counts as due rather than silencing the
    // report until the clock catches up.
    if (last <= nowTime && nowTime - last < kErrorReportPeriod) return ER_Success;

    std::map<int32_t, int32_t> counters;
    database.getErrors(counters);
    ResultCode result = ER_Success;
    bool reported = false;
    if (!counters.empty()) {
        ReportErrorsInput input;
        for (const auto& [code, count] : counters)
            input.Errors[static_cast<uint32_t>(code)] = static_cast<uint32_t>(count);
        std::shared_ptr<CFSHttpRegistration> caller = registration();
        DWORD status = 0;
        reported = caller != nullptr && caller->ReportErrors(input, &status);
        if (reported) {
            JUXLogA(logger, JUX_LOG_DEBUG, "Application", "", "%hs",
                    "Errors have been reported to the central DB successfully.");
        } else {
            JUXLogA(logger, JUX_LOG_DEBUG, "Application", "", "%hs", "Failed to report errors to the central DB.");
            result = ER_WSSPCallFailed;
        }
    }
    // A failed report is tried again only a day later: the time is stored either way.
    database.clearErrors(nowTime, reported);
    return result;
}
