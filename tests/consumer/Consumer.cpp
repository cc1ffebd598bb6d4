// Builds a message list, saves it to its byte form, loads it back and makes a request
// component: exits 0 when all of it links and round-trips.
#include <cstdio>
#include <string>

#include "encoding/MessageList.h"
#include "encoding/Stream.h"
#include "request/Request.h"

int main() {
    ns::TmList list;
    list.SetString("USER", "consumer");
    list.SetInteger("COUNT", 42);
    list.SetBoolean("READY", true);

    ns::TMemoryStream bytes;
    list.SaveToStream(bytes);
    bytes.SetPosition(0);

    ns::TmList loaded;
    if (!loaded.LoadFromStream(bytes) || loaded.Count() != 3 ||
        loaded.GetString("USER") != "consumer" || loaded.GetInteger("COUNT") != 42 ||
        !loaded.GetBoolean("READY")) {
        std::fprintf(stderr, "consumer: the list did not survive its byte form\n");
        return 1;
    }

    ns::TRequest request;
    if (request.GetConnected()) {
        std::fprintf(stderr, "consumer: a new request is connected\n");
        return 1;
    }
    std::printf("consumer: %lld bytes saved and loaded, request made\n",
                static_cast<long long>(bytes.GetSize()));
    return 0;
}
