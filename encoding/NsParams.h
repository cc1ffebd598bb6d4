/*
 * Holds named variant values in insertion order and reads or writes them as one block of bytes,
 * either on a stream or as an entry of a message list. The list owns its parameters, and each one
 * it creates or loads points back to it. Loading replaces the former content and sets the layout
 * flag from the bytes read.
 */
#pragma once
// Parameter list: ordered name-to-value pairs passed into and out of business-object
// calls; travels inside a message as one stream entry.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/MessageList.h"
#include "encoding/Stream.h"
#include "encoding/Variant.h"

namespace ns {

class TnsParams;

class TnsParam {
public:
    std::string Name;
    Variant Value = Variant::Null();
    uint8_t DataType = 0;
    uint32_t Size = 0;
    uint8_t ParamType = 0;
    uint8_t ExtraFlag = 0;
    // Not owned; set by the list that holds the parameter, which also frees it.
    TnsParams* Owner = nullptr;
};

class TnsParams {
public:
    TnsParams() = default;
    TnsParams(const TnsParams&) = delete;
    TnsParams& operator=(const TnsParams&) = delete;

    TnsParam& CreateParam(std::string_view name, const Variant& value, uint8_t paramType);
    TnsParam& AddParam(std::string_view name, const Variant& value);
    int Count() const { return static_cast<int>(items_.size()); }
    TnsParam& Items(int index);  // EListError outside the list
    TnsParam* FindParam(std::string_view name);
    Variant ParamValue(std::string_view name, const Variant& def);
    void Clear();

    void SaveToStream(TStream& stream);
    void LoadFromStream(TStream& stream);
    void SaveToList(std::string_view name, TmList& list);
    void LoadFromList(std::string_view name, TmList& list);

    bool Extended = false;

private:
    std::vector<std::unique_ptr<TnsParam>> items_;
};

}  // namespace ns
