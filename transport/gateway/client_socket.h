// IClientSocket: the gateway connection as the stored-procedure channel uses it: send one message's
// text, and take the lines of the received answer text one by one.
#pragma once

#include <cstdint>

#include "runtime/ref_string.h"

class IClientSocket {
public:
    virtual ~IClientSocket() = default;
    // Sends `length` bytes as one gateway message: `length` on success, 0 on failure or without a session.
    virtual uint32_t SendToGateway(const char* text, uint32_t length) = 0;
    // The next line of the answer text (without its line feed): true when a whole line was taken; false
    // with the rest (possibly empty) when no line feed is left.
    virtual bool ReadResultLine(TJUXStringA& line) = 0;
};
