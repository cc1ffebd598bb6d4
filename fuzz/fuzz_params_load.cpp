// TnsParams::LoadFromStream on arbitrary bytes; a loaded list saves again to the same
// layout and reloads to the same parameters.
#include <cstdlib>

#include "FuzzInput.h"
#include "encoding/NsParams.h"
#include "system/NsErrors.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ns::fuzz::Setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ns::TMemoryStream in;
    ns::fuzz::Fill(in, data, size);
    ns::TnsParams params;
    try {
        params.LoadFromStream(in);
    } catch (const ns::Exception&) {
        return 0;
    }
    for (int i = 0; i < params.Count(); ++i) (void)params.FindParam(params.Items(i).Name);
    ns::TMemoryStream saved;
    try {
        params.SaveToStream(saved);
    } catch (const ns::Exception&) {
        return 0;  // BCD values outside the currency range cannot be saved
    }
    saved.SetPosition(0);
    ns::TnsParams back;
    back.LoadFromStream(saved);
    if (back.Count() != params.Count() || back.Extended != params.Extended) std::abort();
    for (int i = 0; i < back.Count(); ++i) {
        ns::TnsParam& a = params.Items(i);
        ns::TnsParam& b = back.Items(i);
        if (a.Name != b.Name || a.DataType != b.DataType || a.Size != b.Size ||
            a.ParamType != b.ParamType || a.ExtraFlag != b.ExtraFlag)
            std::abort();
    }
    return 0;
}
