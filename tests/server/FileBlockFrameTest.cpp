// A FLE_NEXT reply read straight into its frame must be, byte for byte, the frame the list
// encoder writes for the same reply: for blocks of every size, at the start, the middle and
// the end of a file, past its end, for a file that holds fewer bytes than its size says (as
// one that shrinks meanwhile), and for refused requests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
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

// The file of a case open twice at the same position, once for the list encoder and once for
// the path under test, and the encoder's frame of the block: what the path must match.
class TBlockReads {
public:
    explicit TBlockReads(const TBlockCase& c) : case_(c), path_(c.Path) {
        if (path_.empty()) {
            folder_.Write("f.bin", PatternBytes(static_cast<size_t>(c.FileSize), 7));
            path_ = folder_.PathOf("f.bin");
        }
        const int probe = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        readable_ = probe >= 0;
        if (probe >= 0) ::close(probe);
    }
    bool Readable() const { return readable_; }
    const std::string& Path() const { return path_; }

    // Opens both and fills Expected with the encoder's reply and Want with its frame.
    void Prepare() {
        a_ = encoded_.Add(UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)));
        b_ = tested_.Add(UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)));
        encoded_.Find(a_).Position = case_.Position;
        tested_.Find(b_).Position = case_.Position;
        Request = MakeList({Str("TYPE", "#FILESERV"), Int("ID", 9), Str("COMMAND", "FLE_NEXT"),
                            Str("FLE_ALIAS", a_), Int("FLE_PSIZE", case_.Wanted)});
        // The reply as the dispatcher builds it around the file service's entries.
        Expected.SetInteger("ID", 9);
        service_.Handle(encoded_, *Request, Expected);
        Expected.SetBoolean("RESULT", true);
        StartFrame(Want, 0);
        Expected.SaveToStream(Want);
        Request->SetString("FLE_ALIAS", b_);
    }
    // The path under test answers Request (now naming its own open file) into reply.
    void Handle(TmList& reply, TFileBlockFrame& block) {
        service_.Handle(tested_, *Request, reply, &block);
    }
    TOpenFile& Encoded() { return encoded_.Find(a_); }
    TOpenFile& Tested() { return tested_.Find(b_); }

    std::unique_ptr<TmList> Request;
    TmList Expected;
    TMemoryStream Want;

private:
    const TBlockCase& case_;
    TTempFolder folder_;
    std::string path_;
    bool readable_ = false;
    TServedFolder served_{folder_.Path()};
    TFileService service_{served_, case_.BlockLimit};
    TFileTable encoded_{4};
    TFileTable tested_{4};
    std::string a_;
    std::string b_;
};

class FileBlockFrameTest : public ::testing::TestWithParam<TBlockCase> {};

TEST_P(FileBlockFrameTest, TheFrameIsTheListEncodersFrame) {
    TBlockReads reads(GetParam());
    if (!reads.Readable()) GTEST_SKIP() << reads.Path() << " cannot be read here";
    reads.Prepare();

    // A reused list and a reused frame that held a larger reply, as on a busy link.
    TmList reply;
    for (int i = 0; i < 3; ++i) reply.SetString("OLD" + std::to_string(i), std::string(100, 'x'));
    reply.Clear();
    TMemoryStream got;
    StartFrame(got, 3 << 20);
    StartFrame(got, 0);
    TFileBlockFrame block(got);
    reply.SetInteger("ID", 9);
    reads.Handle(reply, block);
    reply.SetBoolean("RESULT", true);
    ASSERT_TRUE(block.Holds(reply));
    block.Finish(reply);

    EXPECT_EQ(Bytes(got), Bytes(reads.Want));
    EXPECT_EQ(got.Position(), got.GetSize());
    EXPECT_EQ(reads.Tested().Position, reads.Encoded().Position);
    EXPECT_EQ(reads.Tested().BytesRead, reads.Encoded().BytesRead);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, FileBlockFrameTest,
    ::testing::Values(TBlockCase{"EmptyFile", "", 0, 0, 8192, 1 << 20},
                      TBlockCase{"OneByte", "", 1, 0, 8192, 1 << 20},
                      TBlockCase{"WholeSmallBlock", "", 8192, 0, 8192, 1 << 20},
                      TBlockCase{"FromTheMiddle", "", 200000, 12345, 65536, 1 << 20},
                      TBlockCase{"LastShortBlock", "", 200000, 190000, 65536, 1 << 20},
                      TBlockCase{"LastLongBlock", "", 200000, 150000, 65536, 1 << 20},
                      TBlockCase{"SmallestLeftInTheFile", "", 40000, 7, 16384, 1 << 20},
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

// Everything a socket pair's far end receives until the near end is closed.
class TDrain {
public:
    explicit TDrain(int fd) : fd_(fd) {}
    void Start() {
        thread_ = std::thread([this] {
            char buffer[65536];
            for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;)
                Got.insert(Got.end(), buffer, buffer + n);
        });
    }
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    ~TDrain() { Join(); }
    std::vector<uint8_t> Got;

private:
    int fd_;
    std::thread thread_;
};

// The connection's way with a block left in its file: sent straight from the file while
// the socket takes it, the rest read into the frame and written from there.
void SendAsTheLinkDoes(int socket, TMemoryStream& frame, const TFilePart& part) {
    int64_t sent = 0;
    if (part.Present()) {
        const TPartSendResult result =
            SendWithFilePart(socket, frame.Memory(), frame.GetSize(), part);
        ASSERT_NE(result.State, TPartSendState::kFailed) << result.Error;
        ASSERT_NE(result.State, TPartSendState::kShrank);
        sent = result.Sent;
        if (result.State == TPartSendState::kDone) return;
        ASSERT_TRUE(FillFilePart(frame.Memory(), part, sent));
    }
    while (sent < frame.GetSize()) {
        const ssize_t n = ::send(socket, frame.Memory() + sent,
                                 static_cast<size_t>(frame.GetSize() - sent), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd wait{socket, POLLOUT, 0};
            ::poll(&wait, 1, 1000);
            continue;
        }
        ASSERT_GT(n, 0);
        sent += n;
    }
}

class FileBlockSendTest : public ::testing::TestWithParam<TBlockCase> {};

// A block left in its file reaches the peer as the list encoder's frame, whether the
// socket took all of it at once (small blocks) or only part (the rest read in).
TEST_P(FileBlockSendTest, TheBytesSentAreTheListEncodersFrame) {
    TBlockReads reads(GetParam());
    if (!reads.Readable()) GTEST_SKIP() << reads.Path() << " cannot be read here";
    reads.Prepare();

    TmList reply;
    TMemoryStream frame;
    StartFrame(frame, 0);
    TFilePart part;
    TFileBlockFrame block(frame, &part);
    reply.SetInteger("ID", 9);
    reads.Handle(reply, block);
    reply.SetBoolean("RESULT", true);
    ASSERT_TRUE(block.Holds(reply));
    block.Finish(reply);
    EXPECT_EQ(part.Present(), reads.Expected.GetInteger("FLE_PSIZE") >= 16384);

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(::fcntl(pair[0], F_SETFL, O_NONBLOCK), 0);
    TDrain drain(pair[1]);
    // Blocks larger than the socket's buffer stop part-way: nobody reads yet.
    const TPartSendResult first =
        part.Present() ? SendWithFilePart(pair[0], frame.Memory(), frame.GetSize(), part)
                       : TPartSendResult{TPartSendState::kWouldBlock, 0, 0};
    drain.Start();
    if (first.State != TPartSendState::kDone) {
        TFilePart rest = part;
        if (part.Present()) {
            ASSERT_TRUE(FillFilePart(frame.Memory(), part, first.Sent));
        }
        rest.Fd = -1;
        TMemoryStream tail;
        tail.WriteBuffer(frame.Memory() + first.Sent, frame.GetSize() - first.Sent);
        SendAsTheLinkDoes(pair[0], tail, rest);
    }
    ::close(pair[0]);
    drain.Join();
    ::close(pair[1]);
    EXPECT_EQ(drain.Got, Bytes(reads.Want));
    EXPECT_EQ(reads.Tested().Position, reads.Encoded().Position);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, FileBlockSendTest,
    ::testing::Values(TBlockCase{"BelowTheFilePartSize", "", 200000, 100, 16383, 1 << 20},
                      TBlockCase{"SmallestLeftInTheFile", "", 40000, 7, 16384, 1 << 20},
                      TBlockCase{"FromTheMiddle", "", 200000, 12345, 65536, 1 << 20},
                      TBlockCase{"LastLongBlock", "", 200000, 150000, 65536, 1 << 20},
                      TBlockCase{"AtTheEnd", "", 200000, 200000, 65536, 1 << 20},
                      TBlockCase{"MoreThanTheSocketTakes", "", 3 << 20, 1, 2 << 20, 4 << 20},
                      TBlockCase{"FewerBytesThanItsSize", "/sys/devices/system/cpu/online", 0, 0,
                                 8192, 1 << 20}),
    [](const ::testing::TestParamInfo<TBlockCase>& info) { return std::string(info.param.Name); });

// A file that shrinks after its block was answered: the frame announces the whole block,
// so it is never completed with other bytes: sending stops, and so does reading it in.
TEST(FileBlockSendTest, AFileThatShrankIsNeverSentShort) {
    TTempFolder folder;
    folder.Write("f.bin", PatternBytes(300000, 5));
    TServedFolder served(folder.Path());
    const TFileService service(served, 1 << 20);
    TFileTable files(4);
    const std::string alias =
        files.Add(UniqueFd(::open(folder.PathOf("f.bin").c_str(), O_RDONLY | O_CLOEXEC)));
    files.Find(alias).Position = 1000;
    auto request = MakeList({Str("TYPE", "#FILESERV"), Int("ID", 9), Str("COMMAND", "FLE_NEXT"),
                             Str("FLE_ALIAS", alias), Int("FLE_PSIZE", 200000)});
    TmList reply;
    TMemoryStream frame;
    StartFrame(frame, 0);
    TFilePart part;
    TFileBlockFrame block(frame, &part);
    reply.SetInteger("ID", 9);
    service.Handle(files, *request, reply, &block);
    reply.SetBoolean("RESULT", true);
    block.Finish(reply);
    ASSERT_TRUE(part.Present());
    ASSERT_EQ(part.Count, 200000);
    ASSERT_EQ(::truncate(folder.PathOf("f.bin").c_str(), 50000), 0);

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(::fcntl(pair[0], F_SETFL, O_NONBLOCK), 0);
    TDrain drain(pair[1]);
    drain.Start();
    // Sent on from the first byte not yet out whenever the socket is full; the drain keeps
    // up.
    int64_t total = 0;
    TPartSendResult result;
    for (;;) {
        const int64_t intoHole = std::max<int64_t>(0, total - part.At);
        const TFilePart rest{part.Fd, part.Offset + intoHole, std::max<int64_t>(0, part.At - total),
                             part.Count - intoHole};
        result = SendWithFilePart(pair[0], frame.Memory() + total, frame.GetSize() - total, rest);
        total += result.Sent;
        if (result.State != TPartSendState::kWouldBlock) break;
        pollfd wait{pair[0], POLLOUT, 0};
        ::poll(&wait, 1, 1000);
    }
    EXPECT_EQ(result.State, TPartSendState::kShrank);
    // Everything up to the file's new end went out, and not a byte more.
    EXPECT_EQ(total, part.At + (50000 - part.Offset));
    EXPECT_FALSE(FillFilePart(frame.Memory(), part, 0));
    ::close(pair[0]);
    drain.Join();
    ::close(pair[1]);
}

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
