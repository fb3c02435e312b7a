/*
 * Formats the emulated operating-system version and finds the web-service host among the installed
 * engine-core services.
 */
#include "webservice/service_host.h"

#include "platform/version.h"

TJUXStringW FSOSVersionText() {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    TJUXStringW text;
    if (!GetVersionExW(&info)) return text;
    text.Format(u"%u.%u.%u (%u) ", info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber, info.dwPlatformId);
    return text;
}

// A dynamic_cast of null gives null, so having no services installed needs no test of its own.
IFSWebServiceHost* FSGetWebServiceHost() { return dynamic_cast<IFSWebServiceHost*>(FSGetEngineCoreServices()); }
