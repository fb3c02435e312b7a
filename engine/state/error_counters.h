// The program-wide error counters, as the engine's lower layers raise them: a code per kind of
// failure (the high byte names the component), counted in the state database and reported hourly.
//
// The state database installs itself as the counter while it is open; without one (database
// closed, or in tests that install nothing) a raised code counts nothing. The counter pointer is
// atomic: any thread may raise a code. Install or remove the counter only while no thread raises.
#pragma once

#include <cstdint>

class IFSErrorCounter {
public:
    virtual ~IFSErrorCounter() = default;
    virtual void addError(int32_t code) = 0;
};

// Installs counter (null: none) and returns the previous one. Not owned.
IFSErrorCounter* FSSetErrorCounter(IFSErrorCounter* counter);

// Counts code with the installed counter; nothing when none is installed.
void FSAddError(int32_t code);
