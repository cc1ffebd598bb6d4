#pragma once

namespace ns {

// Root of objects that are handed around without their concrete type (work items carry
// one and may own it).
class TObject {
public:
    virtual ~TObject() = default;
};

}  // namespace ns
