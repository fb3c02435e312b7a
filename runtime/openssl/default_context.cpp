#include "runtime/openssl/default_context.h"

#include <mutex>

#include "runtime/openssl/cert_store.h"
#include "runtime/openssl/tls_context.h"

static_assert(kJUXDefaultCertStoreFlags ==
              (JUX_CERT_STORE_LOCAL_MACHINE | JUX_CERT_STORE_CURRENT_USER | JUX_CERT_STORE_MY | JUX_CERT_STORE_ROOT |
               JUX_CERT_STORE_TRUST | JUX_CERT_STORE_CA));

namespace {

struct DefaultContext {
    CJUXWindowsCertStore store{kJUXDefaultCertStoreFlags};
    CJUXSSLContext context;
    bool made = false;

    DefaultContext() {
        made = CJUXSSLContext::GlobalInit() && context.Create() && context.AttachCertStore(&store);
        if (made) {
            CJUXSSLContext::s_default.store(&context, std::memory_order_release);
        } else {
            context.Free();
        }
    }
    ~DefaultContext() {
        // Nothing may find the context once it is gone; the store goes after the context that refers to it.
        CJUXSSLContext* expected = &context;
        CJUXSSLContext::s_default.compare_exchange_strong(expected, nullptr);
    }
};

}  // namespace

bool JUXSSLCreateDefaultContext() {
    // A function-local static: made once, even when several threads ask at once, and released at exit.
    static DefaultContext instance;
    return instance.made;
}
