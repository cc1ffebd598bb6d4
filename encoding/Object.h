#pragma once

namespace ns {

// Root of objects that are handed around without their concrete type (a work item owns one
// and lends it to its handler).
class TObject {
public:
    virtual ~TObject() = default;
};

}  // namespace ns
