/*
 * Joins the parameter lines into one text and copies connection settings between property groups;
 * the owner given at construction stays with each object.
 */
#include "request/NsClientProps.h"

namespace ns {

std::string TnsClientConnectProp::ParamsText() const {
    std::string text;
    for (const auto& line : Params) {
        text += line;
        // The last line is terminated too: "a", "b" gives "a\r\nb\r\n".
        text += "\r\n";
    }
    return text;
}

void TnsClientConnectProp::Assign(const TnsClientConnectProp& source) {
    if (&source == this) return;
    Port = source.Port;
    UserName = source.UserName;
    DatabaseName = source.DatabaseName;
    Password = source.Password;
    Host = source.Host;
    AppName = source.AppName;
    Group = source.Group;
    Params = source.Params;
}

}  // namespace ns
