// A FLE_NEXT reply read straight into its frame must be, byte for byte, the frame the list
// encoder writes for the same reply: for blocks of every size, at the start, the middle and
// the end of a file, past its end, for a file that holds fewer bytes than its size says (as
// one that shrinks meanwhile), and for refused requests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "server/FileBlockFrame.h"
#include "server/FileService.h"
#include "server/RequestDispatcher.h"
#include "tests/server/ServerTestSupport.h"
#include "wire/PacketTypes.h"

namespace ns::test {
namespace {

std::vector<uint8_t> Bytes(TMemoryStream& frame) {
    return std::vector<uint8_t>(frame.Memory(), frame.Memory() + frame.GetSize());
}

// A frame as the connection hands it over: room for the length prefix, then whatever.
void StartFrame(TMemoryStream& frame, size_t before) {
    frame.SetSize(0);
    const std::vector<uint8_t> head(packet_format::kFramePrefixSize + before, 0xEE);
    frame.WriteBuffer(head.data(), static_cast<int64_t>(head.size()));
}

struct TBlockCase {
    const char* Name;
    std::string Path;  // empty: a served file of FileSize bytes
    int32_t FileSize;
    int32_t Position;
    int32_t Wanted;
    int32_t BlockLimit;
};

class FileBlockFrameTest : public ::testing::TestWithParam<TBlockCase> {};

TEST_P(FileBlockFrameTest, TheFrameIsTheListEncodersFrame) {
    const TBlockCase& c = GetParam();
    TTempFolder folder;
    std::string path = c.Path;
    if (path.empty()) {
        folder.Write("f.bin", PatternBytes(static_cast<size_t>(c.FileSize), 7));
        path = folder.PathOf("f.bin");
    }
    const int probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0) GTEST_SKIP() << path << " cannot be read here";
    ::close(probe);

    TServedFolder served(folder.Path());
    const TFileService service(served, c.BlockLimit);
    // The same file, open twice at the same position: once for each way of writing.
    TFileTable encoded(4);
    TFileTable inPlace(4);
    const std::string a = encoded.Add(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
    const std::string b = inPlace.Add(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
    encoded.Find(a).Position = c.Position;
    inPlace.Find(b).Position = c.Position;

    auto request = MakeList({Str("TYPE", "#FILESERV"), Int("ID", 9), Str("COMMAND", "FLE_NEXT"),
                             Str("FLE_ALIAS", a), Int("FLE_PSIZE", c.Wanted)});
    // The reply as the dispatcher builds it around the file service's entries.
    TmList expected;
    expected.SetInteger("ID", 9);
    service.Handle(encoded, *request, expected);
    expected.SetBoolean("RESULT", true);
    TMemoryStream want;
    StartFrame(want, 0);
    expected.SaveToStream(want);

    request->SetString("FLE_ALIAS", b);
    // A reused list and a reused frame that held a larger reply, as on a busy link.
    TmList reply;
    for (int i = 0; i < 3; ++i) reply.SetString("OLD" + std::to_string(i), std::string(100, 'x'));
    reply.Clear();
    TMemoryStream got;
    StartFrame(got, 3 << 20);
    StartFrame(got, 0);
    TFileBlockFrame block(got);
    reply.SetInteger("ID", 9);
    service.Handle(inPlace, *request, reply, &block);
    reply.SetBoolean("RESULT", true);
    ASSERT_TRUE(block.Holds(reply));
    block.Finish(reply);

    EXPECT_EQ(Bytes(got), Bytes(want));
    EXPECT_EQ(got.Position(), got.GetSize());
    EXPECT_EQ(inPlace.Find(b).Position, encoded.Find(a).Position);
    EXPECT_EQ(inPlace.Find(b).BytesRead, encoded.Find(a).BytesRead);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, FileBlockFrameTest,
    ::testing::Values(TBlockCase{"EmptyFile", "", 0, 0, 8192, 1 << 20},
                      TBlockCase{"OneByte", "", 1, 0, 8192, 1 << 20},
                      TBlockCase{"WholeSmallBlock", "", 8192, 0, 8192, 1 << 20},
                      TBlockCase{"FromTheMiddle", "", 200000, 12345, 65536, 1 << 20},
                      TBlockCase{"LastShortBlock", "", 200000, 190000, 65536, 1 << 20},
                      TBlockCase{"AtTheEnd", "", 200000, 200000, 65536, 1 << 20},
                      TBlockCase{"CutByTheLimit", "", 300000, 100, 262144, 8192},
                      TBlockCase{"LargeBlock", "", 3 << 20, 1, 2 << 20, 4 << 20},
                      TBlockCase{"NothingAsked", "", 5000, 10, 0, 1 << 20},
                      // sysfs: its size says 4096, it holds a few bytes, as a file that
                      // shrank between the size and the read.
                      TBlockCase{"FewerBytesThanItsSize", "/sys/devices/system/cpu/online", 0, 0,
                                 8192, 1 << 20},
                      TBlockCase{"FewerBytesThanItsSizeFromTheMiddle",
                                 "/sys/devices/system/cpu/online", 0, 2, 100, 1 << 20}),
    [](const ::testing::TestParamInfo<TBlockCase>& info) { return std::string(info.param.Name); });

// Through the dispatcher, whose plain FLE_NEXT replies take the new path and every other
// reply the list encoder's: successes and refusals alike come out as the encoder writes
// them, and a refusal leaves nothing of the block behind.
TEST(FileBlockDispatcherTest, RepliesAreTheEncodersWhateverTheOutcome) {
    TTempFolder folder;
    folder.Write("f.bin", PatternBytes(100000, 3));
    TCapturedLog log;
    TServerConfig config = TestConfig(folder.Path());
    config.BlockLimit = 65536;
    TRequestDispatcher dispatcher(config, nullptr, log.Log());
    // Two sessions with the same file at the same place: one answered by Answer, one by
    // HandleList and the encoder.
    TServerSession viaAnswer("10.0.0.1", "10.0.0.1:1", config.MaxAliases);
    TServerSession viaEncoder("10.0.0.1", "10.0.0.1:2", config.MaxAliases);
    std::string aliases[2];
    TServerSession* sessions[2] = {&viaAnswer, &viaEncoder};
    for (int i = 0; i < 2; ++i) {
        TmList reply;
        dispatcher.HandleList(*sessions[i], *LoginList(1, "u", "p"), reply);
        ASSERT_TRUE(reply.GetBoolean("RESULT"));
        auto open = MakeList({Str("TYPE", "#FILESERV"), Int("ID", 2), Str("COMMAND", "FLE_OPEN"),
                              Str("FLE_NAME", "f.bin"), Int("FLE_MODE", 64)});
        dispatcher.HandleList(*sessions[i], *open, reply);
        aliases[i] = reply.GetString("FLE_ALIAS");
    }
    struct TStep {
        int32_t Wanted;
        bool KnownAlias;
    };
    const TStep steps[] = {{65536, true}, {100, true},   {-1, false}, {-1, true},
                           {70000, true}, {65536, true}, {1, false},  {65536, true}};
    TmList scratch;  // reused, as the connection reuses its list
    TMemoryStream frame;
    int32_t id = 10;
    for (const TStep& step : steps) {
        SCOPED_TRACE(std::to_string(id) + " wants " + std::to_string(step.Wanted));
        std::vector<uint8_t> frames[2];
        for (int i = 0; i < 2; ++i) {
            auto request =
                MakeList({Str("TYPE", "#FILESERV"), Int("ID", id), Str("COMMAND", "FLE_NEXT"),
                          Str("FLE_ALIAS", step.KnownAlias ? aliases[i] : "nosuch"),
                          Int("FLE_PSIZE", step.Wanted)});
            StartFrame(frame, 0);
            if (i == 0) {
                dispatcher.Answer(viaAnswer, *request, false, frame, nullptr, nullptr, &scratch);
            } else {
                TmList reply;
                dispatcher.HandleList(viaEncoder, *request, reply);
                reply.SaveToStream(frame);
            }
            frames[i] = Bytes(frame);
        }
        EXPECT_EQ(frames[0], frames[1]);
        ++id;
    }
}

}  // namespace
}  // namespace ns::test
