// COM-style result codes: a 32-bit signed word, negative on failure. One declaration for every
// layer that reports HRESULTs (the shell folders, the skin engine).
#pragma once

#include <cstdint>

using HRESULT = int32_t;

#ifndef S_OK
#define S_OK 0
#endif
#define E_NOTIMPL static_cast<HRESULT>(0x80004001u)
#define E_POINTER static_cast<HRESULT>(0x80004003u)
#define E_FAIL static_cast<HRESULT>(0x80004005u)
#define E_OUTOFMEMORY static_cast<HRESULT>(0x8007000Eu)
#define E_INVALIDARG static_cast<HRESULT>(0x80070057u)

#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
