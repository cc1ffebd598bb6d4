// The server's side of a link: the input is the byte stream a client sends, cut into
// frames and handed packet by packet to the dispatcher of one session, as a connection
// does, the login included (open logins, a served folder with two files).
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "FuzzInput.h"
#include "server/RequestDispatcher.h"
#include "wire/FrameCutter.h"

namespace {

struct TServerFixture {
    TServerFixture() {
        char folder[] = "/tmp/ns-fuzz-server-XXXXXX";
        if (!::mkdtemp(folder)) abort();
        config.Root = folder;
        std::ofstream(config.Root + "/LUMOX.EXE") << std::string(5000, 'x');
        std::ofstream(config.Root + "/a.txt") << "text";
        config.SetVersion("LUMOX", "2.0");
        config.MaxPacketSize = 1 << 20;
        config.BlockLimit = 64 << 10;
        log.SetQuiet(true);
        dispatcher = std::make_unique<ns::TRequestDispatcher>(config, nullptr, log, 64);
    }

    ns::TServerConfig config;
    ns::TServerLog log;
    std::unique_ptr<ns::TRequestDispatcher> dispatcher;
};

TServerFixture& Fixture() {
    static TServerFixture fixture;
    return fixture;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ns::fuzz::Setup();
    Fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TServerFixture& fixture = Fixture();
    const ns::TServerConfig& config = fixture.config;
    ns::TServerSession session("127.0.0.1", "fuzz", 4, &fixture.dispatcher->FileBudget());
    ns::TFrameCutter cutter;
    auto payload = std::make_unique<ns::TMemoryStream>();
    while (size > 0) {
        // As the connection does: small packets only until a login succeeded.
        cutter.SetMaxPayloadSize(session.LoggedIn
                                     ? config.MaxPacketSize
                                     : std::min(config.MaxPacketSize, config.PreLoginLimit));
        const ns::TFrameCutter::TCut cut = cutter.Cut(data, size, *payload);
        data += cut.Consumed;
        size -= cut.Consumed;
        if (cut.Result == ns::TFrameCutter::kBadPrefix) break;
        if (cut.Result == ns::TFrameCutter::kNeedMore) break;
        ns::TMemoryStream reply;
        const ns::TDispatchOutcome outcome =
            fixture.dispatcher->HandlePayload(session, *payload, reply);
        if (outcome.CloseLink) break;
        payload = std::make_unique<ns::TMemoryStream>();
    }
    return 0;
}
