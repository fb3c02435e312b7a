// Facts about the system that the version and edition codes are derived from, beyond the version
// record itself. The emulated system is a native 64-bit Windows 10 workstation: no WOW64, none of
// the special editions that system metrics announce, no pre-installation environment, product
// type value "WinNT". These are facts, not registry reads: the emulated registry holds neither.
#pragma once

#include "platform/base/types.h"

#define PRODUCT_PROFESSIONAL 0x30u

#define SM_TABLETPC 86
#define SM_MEDIACENTER 87
#define SM_STARTER 88
#define SM_SERVERR2 89

// The product type of the emulated edition (PRODUCT_PROFESSIONAL) for any version asked about.
BOOL GetProductInfo(DWORD osMajor, DWORD osMinor, DWORD spMajor, DWORD spMinor, DWORD* productType);

// Always reports FALSE: the process is native 64-bit. FALSE with ERROR_INVALID_PARAMETER when
// `wow64` is null.
BOOL IsWow64Process(HANDLE process, BOOL* wow64);

// The system metrics the edition rules read (tablet PC, media center, starter, server R2): all 0,
// answered here whatever else is installed. Every other metric comes from the display-metrics
// provider (the windowing layer installs one when a GUI program starts); 0 while none is installed.
int GetSystemMetrics(int index);

namespace vesku::platform {

// Answers the display metrics (screen size, frame widths, ...) for GetSystemMetrics.
using SystemMetricsProvider = int (*)(int index);

// Installs provider (null: none) and returns the previous one. Safe from any thread.
SystemMetricsProvider SetSystemMetricsProvider(SystemMetricsProvider provider);

// Whether the machine is a pre-installation environment (the MiniNT control key): never.
bool HasMiniNTKey();

// The "ProductType" value of the product options, as the registry would hold it: "WinNT".
const char* ProductTypeValue();

}  // namespace vesku::platform
