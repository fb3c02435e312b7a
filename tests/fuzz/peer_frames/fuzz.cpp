// The frames a peer session reads after a good handshake: the frame reader, the control commands'
// length checks and decoders (windows, both download-request forms, socket create and close) and the
// delivery of data frames into virtual sockets.
//
// Input: byte 0 picks the other side's protocol version (bit 0 set: 3.1, clear: 3.0); the rest is what
// the other side sends after its handshake record, read by the session from an in-memory stream until
// it ends. Inputs longer than one socket buffer are skipped: nothing here drains the sockets, so a data
// frame larger than that would wait for a reader for ever. After each input no socket may be left alive.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/transfer/peer.h"
#include "engine/transfer/virtual_socket.h"
#include "runtime/io/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > VirtualSocket::kBufferCapacity) return 0;
    std::vector<uint8_t> input(8);
    peerwire::EncodeHandshake((data[0] & 1) != 0 ? 0x103 : 0x003, input.data());
    input.insert(input.end(), data + 1, data + size);

    TJUXByteBuffer written;
    auto* stream = new CJUXMemoryStream();
    stream->SetReadData(input.data(), static_cast<DWORD>(input.size()));
    stream->SetWriteBuffer(&written, 1u << 20);

    PeerContext context;
    context.ownClientId = 1;
    Peer* peer = new Peer(context, 2, stream);
    peer->addRef();
    if (!peer->handshake()) std::abort();
    // The session's thread body, on this thread: it returns when the input is used up, which a read
    // loop never takes for a stop request.
    peer->runOnCallerForTesting();
    if (peer->lastLoopResult() == 0) std::abort();
    peer->stop();
    peer->release();
    if (VirtualSocket::liveSockets() != 0) std::abort();
    return 0;
}
