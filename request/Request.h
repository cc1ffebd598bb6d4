#pragma once
// The request component as applications place it.

#include "request/SocketRequest.h"

namespace ns {

class TRequest : public TSocketRequest {
public:
    using TSocketRequest::TSocketRequest;
    // A class derived from this one calls BeginDestruction() first in its own destructor.
    ~TRequest() override { BeginDestruction(); }
};

}  // namespace ns
