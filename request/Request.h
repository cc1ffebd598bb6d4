#pragma once
// The request component as applications place it.

#include "request/SocketRequest.h"

namespace ns {

class TRequest : public TSocketRequest {
public:
    using TSocketRequest::TSocketRequest;
};

}  // namespace ns
