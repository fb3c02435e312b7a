// The ZELV library interface: the user-space TCP of zelv/ behind plain functions with integer handles,
// over datagram carriers ("tunnels") that the caller supplies. Datagram format: docs/formats/zelv-datagram.md.
//
// Model. One library instance per process (JUXZELVInit .. JUXZELVCleanup; an init after a cleanup starts
// afresh). A tunnel is a send function and an MTU function with their context; every TCP segment leaves
// as one datagram through its connection's tunnel, and the tunnel owner feeds what it receives into
// zelvInput. Connections are opened with zelvConnect / zelvListen (synchronously, or asynchronously with
// a completion function), used with zelvSend / zelvRecv and ended with zelvShutdown / zelvClose. A listen
// handle carries exactly one connection (no accept queue).
//
// Results: 0 or more is success (a handle, tunnel id or byte count), else one of ZELV_E_*. Endpoints
// travel in network byte order, address and port.
//
// Threads. Any number of threads may call at once; one zelvRecv and one zelvSend may run at the same
// time on one handle (a second of a kind gets ZELV_E_BUSY). Completion functions run on the library's
// timer thread (or on the thread of zelvInput for a tunnel without ZELV_TUNNEL_HOST_CHECKSUMS) while the
// library lock is held: they must return quickly and must not wait or call the library. Send and MTU
// functions run under the engine's locks on application threads, the input thread and the timer thread;
// they must not call the library either.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/base/types.h"

#define ZELV_E_FAILED (-1)     // the operation failed; zelvGetLastError tells why
#define ZELV_E_TIMEOUT (-2)    // the wait ran out, or the connection could not be opened
#define ZELV_E_NOT_FOUND (-3)  // no connection has this handle
#define ZELV_E_BUSY (-4)       // another receive (zelvRecv) or send (zelvSend) runs on this handle
#define ZELV_E_NO_TUNNEL (-5)  // no tunnel has this id; from zelvCreateTunnel: no memory
#define ZELV_E_INVALID (-7)    // an endpoint record is missing, or the MTU is not 0 and below 40

// zelvCreateTunnel flag: the host fills both checksums (mode A); without it the whole datagram carries
// one checksum (mode B).
#define ZELV_TUNNEL_HOST_CHECKSUMS 2

struct ZelvEndpoint {
    uint32_t address;  // IPv4, network order
    uint16_t port;     // network order
};

// Sends one datagram to the physical endpoint: 0 sent, 1 busy (called again after a yield), 2 failed
// (the datagram is lost; TCP repairs it).
using ZelvSendFunction = int (*)(void* context, const BYTE* datagram, int length, const ZelvEndpoint* endpoint);
// One datagram of a batch.
struct ZelvDatagram {
    const BYTE* data;
    int length;
};
// Sends several datagrams to the physical endpoint, in this order: how many were taken from the front
// (sent, or lost as with answer 2); fewer than count when the next one is busy (the rest is offered
// again after a yield).
using ZelvSendBatchFunction = int (*)(void* context, const ZelvDatagram* datagrams, int count,
                                      const ZelvEndpoint* endpoint);
// The largest IP packet, headers included, that may be sent to the endpoint.
using ZelvMtuFunction = int (*)(void* context, const ZelvEndpoint* endpoint);
// An asynchronous open's outcome: 0 established, 1 the deadline passed first (or the handle went).
using ZelvCompletionFunction = void (*)(void* context, int value);

// Send buffers hold B bytes, receive buffers 2B, no buffer grows beyond 4B (B below 65536 is raised to
// it); packet-buffer chunks of max(P, 4B). 1 initialised (also when it already was), 0 failed.
int JUXZELVInit(uint32_t bufferSize, uint32_t chunkSize);
// Stops the timer thread and frees everything; owners destroy their tunnels first.
void JUXZELVCleanup();

// The time to live written into every connection's packets (copied when a connection is created).
extern std::atomic<uint8_t> zelvDefaultTTL;

int zelvCreateTunnel(ZelvSendFunction send, ZelvMtuFunction mtu, void* context, int headroom, int tailroom, int flags);
// Aborts the tunnel's connections (their handles become unknown; a pending asynchronous open is
// completed with 1 first). 0, also for an unknown id.
int zelvDestroyTunnel(int tunnelId);
// One received datagram; dropped when it is not a TCP segment for this library.
void zelvInput(int tunnelId, const BYTE* datagram, int length);
// Several datagrams received on one tunnel, each taken as zelvInput takes it, in order, under one hold
// of the engine's lock; the segments the engine sends meanwhile leave together at the end (through the
// tunnels' batch send functions where given), in the order the engine made them.
void zelvInputBatch(int tunnelId, const ZelvDatagram* datagrams, int count);
// Gives the tunnel a batch send function (null: none). Segments made by one zelvInputBatch, by one
// piece of a zelvSend or by the window update of one zelvRecv then leave through it together; every
// other segment still leaves through the send function. 0, or ZELV_E_NO_TUNNEL.
int zelvSetTunnelBatchSend(int tunnelId, ZelvSendBatchFunction sendBatch);

// Time-outs below 17000 ms count as 17000. MTU 0: asked of the tunnel when first needed. A local port 0
// is taken from 50000-59999 and written back into *local. Without a completion function the call waits
// for the connection (ZELV_E_TIMEOUT when it does not come, nothing left behind); with one it returns
// the handle at once and the completion reports later.
int zelvConnect(int tunnelId, const ZelvEndpoint* physical, const ZelvEndpoint* remote, ZelvEndpoint* local,
                int timeoutMs, int mtu, ZelvCompletionFunction completion, void* context);
// As zelvConnect, from any peer to the local endpoint; *remote (may be null) learns the peer of a
// synchronous open.
int zelvListen(int tunnelId, const ZelvEndpoint* physical, ZelvEndpoint* local, ZelvEndpoint* remote, int timeoutMs,
               int mtu, ZelvCompletionFunction completion, void* context);
// Queues all length bytes, waiting for room up to timeoutMs whenever less than min(left, 2048) is free
// (*waited, when given, becomes 1). 0, or -1 (the send side is shut, the handle closes, or no packet
// buffer: ENOBUFS), -2, -3, -4; bytes queued before a failure stay queued.
int zelvSend(int handle, const BYTE* data, int length, int timeoutMs, int* waited);
// Bytes read (above 0); 0 when the peer closed in order; -1 when the connection failed (reset, time-out:
// zelvGetLastError tells); -2 when nothing came within timeoutMs; -3, -4.
int zelvRecv(int handle, BYTE* buffer, int length, int timeoutMs, int peek);
// No more sending: a FIN follows the queued data. 0, -1, -3.
int zelvShutdown(int handle);
// The handle is unknown at once. linger above 0: a FIN after the queued data, waiting up to linger ms
// for it to be delivered; then the connection is aborted (a reset when it still exists). 0, -3.
int zelvClose(int handle, int linger);
int zelvGetVirtualAddresses(int handle, ZelvEndpoint* local, ZelvEndpoint* remote);
// The connection's error as a Winsock-style number (BSD error + 10000 for 21..89, else 0); -3.
int zelvGetLastError(int handle);

// The largest datagram payload, IP and TCP headers included, the local path lets leave unfragmented
// towards the endpoint (network order), found by probing with a temporary UDP socket.
int getZelvMTU(uint32_t address, uint16_t port);
