// The request's factory lives beside the class it makes: the file client builds on the
// request, so the request library cannot depend on it.
#include "fileclient/FileClient.h"
#include "request/SocketRequest.h"

namespace ns {

std::unique_ptr<TFileClient> TSocketRequest::CreateFileClient() {
    return std::make_unique<TFileClient>(*this);
}

}  // namespace ns
