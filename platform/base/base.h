// The base of the platform layer in one include: types, last error and its codes, modules, the
// emulated version record, the clock, the environment and private heaps.
#pragma once

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/error_table.h"
#include "platform/heap.h"
#include "platform/last_error.h"
#include "platform/modules.h"
#include "platform/types.h"
#include "platform/version.h"
