// ReadVariant on arbitrary bytes: only the engine's own errors may come out; whatever
// decodes must encode, and its encoding must survive a decode and encode unchanged (BCD
// numbers excepted, which travel as currency).
#include <cstdlib>
#include <cstring>

#include "FuzzInput.h"
#include "encoding/VariantStream.h"
#include "system/NsErrors.h"

namespace {

bool HoldsBcd(const ns::Variant& v) {
    if (v.VType() == ns::varFMTBcd) return true;
    if (v.IsArray() && v.VType() != (ns::varArray | ns::varByte))
        for (const ns::Variant& item : v.Elements())
            if (HoldsBcd(item)) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ns::fuzz::Setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ns::TMemoryStream in;
    ns::fuzz::Fill(in, data, size);
    ns::Variant value;
    try {
        value = ns::ReadVariant(in);
    } catch (const ns::Exception&) {
        return 0;
    }
    if (in.Position() > in.GetSize()) std::abort();
    try {
        (void)value.AsString();
    } catch (const ns::EConvertError&) {
    }
    if (HoldsBcd(value)) return 0;
    ns::TMemoryStream first;
    ns::WriteVariant(value, first);
    first.SetPosition(0);
    ns::Variant again = ns::ReadVariant(first);
    if (first.Position() != first.GetSize()) std::abort();
    ns::TMemoryStream second;
    ns::WriteVariant(again, second);
    if (second.GetSize() != first.GetSize() ||
        std::memcmp(second.Memory(), first.Memory(), static_cast<size_t>(first.GetSize())) != 0)
        std::abort();
    return 0;
}
