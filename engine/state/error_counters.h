// The program-wide error counters, as the engine's lower layers raise them: a code per kind of
// failure (the high byte names the component), counted in the state database and reported hourly.
//
// Codes go to the state database (DatabaseSerialization::addError, which counts nothing while the
// database is closed), unless a counter is installed in its place (tests record codes that way).
// The counter pointer is atomic: any thread may raise a code. Install or remove a counter only while
// no thread raises.
#pragma once

#include <cstdint>

class IFSErrorCounter {
public:
    virtual ~IFSErrorCounter() = default;
    virtual void addError(int32_t code) = 0;
};

// Installs counter in place of the state database (null: the database again) and returns the
// previous one. Not owned.
IFSErrorCounter* FSSetErrorCounter(IFSErrorCounter* counter);

// Counts code with the installed counter, else in the state database.
void FSAddError(int32_t code);
