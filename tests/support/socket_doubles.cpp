/*
 * Points entries of the socket call table at test code. SocketFaultGuard picks one entry from the
 * list below by name, while ResolverDouble swaps the two resolver entries for Lookup and FreeList.
 * Its constructor empties one shared state and saves the table, Answer and Fail fill that state,
 * Lookup reads and counts, and the destructor puts the two entries back. Result lists come from
 * Lookup's own allocations, so they must be freed while the double is still installed.
 */
#include "tests/support/socket_doubles.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

#include "platform/sockets/socket_calls.h"

namespace vesku::test {
namespace {

using platform::SocketCalls;
using platform::SocketCallTable;

// Makes the operation text from the field name itself, so the text and the table entry cannot
// drift apart.
#define VESKU_FAULT_ENTRY(name) MakeCallFaultEntry<&platform::SocketCalls, &SocketCallTable::name>(#name)

constexpr CallFaultEntry kFaultEntries[] = {
    VESKU_FAULT_ENTRY(socket),      VESKU_FAULT_ENTRY(bind),       VESKU_FAULT_ENTRY(listen),
    VESKU_FAULT_ENTRY(accept4),     VESKU_FAULT_ENTRY(connect),    VESKU_FAULT_ENTRY(recv),
    VESKU_FAULT_ENTRY(send),        VESKU_FAULT_ENTRY(shutdown),   VESKU_FAULT_ENTRY(close),
    VESKU_FAULT_ENTRY(getsockopt),  VESKU_FAULT_ENTRY(setsockopt), VESKU_FAULT_ENTRY(getsockname),
    VESKU_FAULT_ENTRY(getpeername), VESKU_FAULT_ENTRY(poll),       VESKU_FAULT_ENTRY(sendto),
    VESKU_FAULT_ENTRY(recvmsg),     VESKU_FAULT_ENTRY(sendmmsg),   VESKU_FAULT_ENTRY(recvmmsg),
};

#undef VESKU_FAULT_ENTRY

// The resolver double's table. One double at a time; guarded because lookups may come from any
// thread.
struct ResolverState {
    std::mutex lock;
    bool active = false;
    std::map<std::string, std::vector<std::string>, std::less<>> answers;
    std::map<std::string, int, std::less<>> failures;
    // The transparent comparison lets lookups(name) search with a string_view without building a
    // string.
    std::map<std::string, int, std::less<>> counts;
    int total = 0;
    // A copy of the whole table, though only its two resolver entries are written back, so other
    // entries changed meanwhile keep their value.
    SocketCallTable saved{};
};

ResolverState& Resolver() {
    static ResolverState state;
    return state;
}

// One result node and its address in one allocation, freed by FreeList.
struct Node {
    // Must stay the first member: FreeList casts the addrinfo pointer back to the Node that holds
    // it.
    addrinfo info{};
    sockaddr_storage address{};
};

addrinfo* MakeNode(const std::string& text, const addrinfo* hints, const char* service) {
    const int family = hints ? hints->ai_family : AF_UNSPEC;
    const uint16_t port = htons(static_cast<uint16_t>(service ? atoi(service) : 0));
    auto* node = new Node{};
    node->info.ai_socktype = hints ? hints->ai_socktype : 0;
    node->info.ai_protocol = hints ? hints->ai_protocol : 0;
    node->info.ai_addr = reinterpret_cast<sockaddr*>(&node->address);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&node->address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&node->address);
    if ((family == AF_UNSPEC || family == AF_INET) && inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = port;
        node->info.ai_family = AF_INET;
        node->info.ai_addrlen = sizeof *v4;
        return &node->info;
    }
    if ((family == AF_UNSPEC || family == AF_INET6) && inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = port;
        node->info.ai_family = AF_INET6;
        node->info.ai_addrlen = sizeof *v6;
        return &node->info;
    }
    delete node;
    return nullptr;
}

void FreeList(addrinfo* list) {
    while (list != nullptr) {
        // Read before the delete, since the link lies inside the node being freed.
        addrinfo* next = list->ai_next;
        delete reinterpret_cast<Node*>(list);
        list = next;
    }
}

// Tries the sources in a fixed order: numeric text, listed failure, listed answer. A null name is
// counted and looked up as an empty text.
int Lookup(const char* name, const char* service, const addrinfo* hints, addrinfo** result) {
    *result = nullptr;
    const std::string node = name ? name : "";
    std::vector<std::string> texts{node};
    {
        ResolverState& state = Resolver();
        std::lock_guard<std::mutex> hold(state.lock);
        // Counted before any outcome is known, so numeric and failing lookups count too.
        ++state.total;
        ++state.counts[node];
        if (addrinfo* numeric = MakeNode(node, hints, service)) {
            *result = numeric;
            return 0;
        }
        if (hints != nullptr && (hints->ai_flags & AI_NUMERICHOST) != 0) return EAI_NONAME;
        // Checked before the answers, so a name given to both Answer and Fail fails, whichever was
        // called last.
        if (auto failed = state.failures.find(node); failed != state.failures.end()) return failed->second;
        auto answer = state.answers.find(node);
        if (answer == state.answers.end()) return EAI_NONAME;
        // Copied out so that the nodes are built after the lock is released.
        texts = answer->second;
    }
    addrinfo** tail = result;
    for (const std::string& text : texts) {
        if (addrinfo* entry = MakeNode(text, hints, service)) {
            *tail = entry;
            tail = &entry->ai_next;
        }
    }
    // A listed name with no address left for the wanted family fails like an unknown one.
    return *result != nullptr ? 0 : EAI_NONAME;
}

}  // namespace

SocketFaultGuard::SocketFaultGuard(std::string_view operation, int nth, int error, int times)
    : CallFaultGuard("SocketFaultGuard", kFaultEntries, std::size(kFaultEntries), operation, nth, error, times, 0) {}

ResolverDouble::ResolverDouble() {
    ResolverState& state = Resolver();
    std::lock_guard<std::mutex> hold(state.lock);
    // A second double would clear the first one's table and save Lookup as the entry to restore.
    if (state.active) {
        fprintf(stderr, "ResolverDouble: a second double at once\n");
        abort();
    }
    state.active = true;
    state.answers.clear();
    state.failures.clear();
    state.counts.clear();
    state.total = 0;
    state.saved = SocketCalls();
    SocketCalls().getaddrinfo = &Lookup;
    SocketCalls().freeaddrinfo = &FreeList;
}

ResolverDouble::~ResolverDouble() {
    ResolverState& state = Resolver();
    std::lock_guard<std::mutex> hold(state.lock);
    SocketCalls().getaddrinfo = state.saved.getaddrinfo;
    SocketCalls().freeaddrinfo = state.saved.freeaddrinfo;
    state.active = false;
}

// A second call for the same name replaces its whole address list.
void ResolverDouble::Answer(std::string name, std::vector<std::string> addresses) {
    ResolverState& state = Resolver();
    std::lock_guard<std::mutex> hold(state.lock);
    state.answers[std::move(name)] = std::move(addresses);
}

void ResolverDouble::Fail(std::string name, int result) {
    ResolverState& state = Resolver();
    std::lock_guard<std::mutex> hold(state.lock);
    state.failures[std::move(name)] = result;
}

int ResolverDouble::lookups() const {
    ResolverState& state = Resolver();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.total;
}

int ResolverDouble::lookups(std::string_view name) const {
    ResolverState& state = Resolver();
    std::lock_guard<std::mutex> hold(state.lock);
    // find adds no entry for a name that was never looked up.
    auto found = state.counts.find(name);
    return found == state.counts.end() ? 0 : found->second;
}

}  // namespace vesku::test
