// CFSWebSite: the engine's caller of the sync service's transaction methods, a plain CFSHTTPCaller of
// its own on the storage address (webservice/http_caller.h), so transaction passes never wait behind
// the registration calls' queries.
#pragma once

#include "webservice/http_caller.h"

class CFSWebSite : public CFSHTTPCaller {
public:
    using CFSHTTPCaller::CFSHTTPCaller;
};
