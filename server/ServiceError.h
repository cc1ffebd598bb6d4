#pragma once
// A request the server refuses: the reply carries Code as "ERRCODE" and the text as "MSG".
#include <cstdint>
#include <string>

#include "encoding/NsErrors.h"

namespace ns {

enum TServiceErrorCode : int32_t {
    seNotLoggedIn = 1,
    seLoginFailed = 2,
    seBadRequest = 3,
    seUnsupportedType = 4,
    seNotAllowed = 5,  // an anonymous login asked for more than versions and files
    seUnknownBusinessObject = 10,
    seBusinessObjectFailed = 11,
    seNoServedFolder = 20,
    seInvalidFileName = 21,
    seFileNotFound = 22,
    seFileAccessDenied = 23,
    seTooManyOpenFiles = 24,
    seUnknownAlias = 25,
    seFileReadError = 26,
    seFileTooLarge = 27,
    seUnknownFileCommand = 28,
    seInvalidArgument = 29,
    seUserNotOnline = 30,
    seTargetDisconnected = 31,
    seRelayTimeout = 32,
    seNotAdministrator = 33,
    seBadClientMessage = 34,
    seInternalError = 99,
};

class TServiceError : public Exception {
public:
    TServiceError(int32_t code, const std::string& message) : Exception(message), Code(code) {}
    int32_t Code;
};

}  // namespace ns
