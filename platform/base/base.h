// The base of the platform layer in one include: types, last error and its codes, modules, the
// emulated version record, the clock, the environment and private heaps.
#pragma once

#include "platform/base/error_table.h"
#include "platform/base/last_error.h"
#include "platform/base/types.h"
#include "platform/memory/heap.h"
#include "platform/process/modules.h"
#include "platform/system/environment.h"
#include "platform/system/version.h"
#include "platform/time/clock.h"
