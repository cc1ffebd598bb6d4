#pragma once
// Error classes of the engine. `Exception` is the general error class; `NsException`
// is what the network components raise for their own validation, connection and
// value-format failures. Callers that catch "an error of the general error class"
// catch `ns::Exception`.
#include <stdexcept>
#include <string>

namespace ns {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

class NsException : public Exception {
public:
    using Exception::Exception;
};

// zlib failures; the message is zlib's own text for the result code.
class EZCompressionError : public Exception {
public:
    using Exception::Exception;
};

// A text that does not parse as the number asked for.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// An index outside a list.
class EListError : public Exception {
public:
    using Exception::Exception;
};

// Stream failures: short reads, writes that cannot be done, files that cannot be opened.
class EStreamError : public Exception {
public:
    using Exception::Exception;
};

}  // namespace ns
