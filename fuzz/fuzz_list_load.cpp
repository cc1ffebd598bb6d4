// TmList::LoadFromStream on arbitrary bytes, then every getter on every entry and a save
// and reload of what was loaded.
#include <cstdlib>

#include "FuzzInput.h"
#include "system/NsErrors.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ns::fuzz::Setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ns::TMemoryStream in;
    ns::fuzz::Fill(in, data, size);
    ns::TListStreamHooks hooks;
    // A receive hook that transforms the body, so that path is fuzzed as well.
    hooks.OnReceiveStream = [](std::unique_ptr<ns::TMemoryStream>& body, bool, bool&) {
        for (int64_t i = 0; i < body->GetSize(); ++i) body->Memory()[i] ^= 0x20;
    };
    ns::TmList list(size > 0 && (data[0] & 1) ? &hooks : nullptr);
    try {
        if (!list.LoadFromStream(in)) return 0;
    } catch (const ns::Exception&) {
        return 0;
    }
    for (int i = 0; i < list.Count(); ++i) {
        try {
            (void)list.GetStringAt(i);
        } catch (const ns::Exception&) {
        }
        try {
            (void)list.GetIntegerAt(i);
        } catch (const ns::Exception&) {
        }
        try {
            (void)list.GetBooleanAt(i);
        } catch (const ns::Exception&) {
        }
        try {
            (void)list.GetInt64At(i);
        } catch (const ns::Exception&) {
        }
        try {
            (void)list.GetVariantAt(i);
        } catch (const ns::Exception&) {
        }
        try {
            ns::TMemoryStream s;
            list.GetStreamAt(i, s);
        } catch (const ns::Exception&) {
        }
    }
    int count = list.Count();
    ns::TMemoryStream saved;
    list.CopyStreamHooks(nullptr);
    list.SaveToStream(saved);
    saved.SetPosition(0);
    ns::TmList back;
    if (!back.LoadFromStream(saved) || back.Count() != count) std::abort();
    return 0;
}
