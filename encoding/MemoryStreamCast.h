#pragma once
// The memory stream behind a stream pointer, if any. Exact memory streams (the usual case
// on the message path) are recognised without a full dynamic_cast.
#include <typeinfo>

#include "encoding/Stream.h"

namespace ns {

inline TMemoryStream* AsMemoryStream(TStream* stream) {
    if (!stream) return nullptr;
    if (typeid(*stream) == typeid(TMemoryStream)) return static_cast<TMemoryStream*>(stream);
    return dynamic_cast<TMemoryStream*>(stream);
}

}  // namespace ns
