// Save + load of typical message lists, against memcpy of the same byte counts and against
// msgpack-c encoding + decoding an equivalent map.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "encoding/MessageList.h"
#include "encoding/NsParams.h"

#ifdef NS_HAVE_MSGPACK
#include <msgpack.h>
#endif

namespace {

using ns::TMemoryStream;
using ns::TmList;
using ns::TnsParams;
using ns::Variant;

// Builds the small request: three scalar entries plus three parameters nested under PARAMS.
// PackRequest writes the same names and values, so a change here needs one there to keep the
// comparison fair.
void FillRequest(TmList& list) {
    list.SetInteger("ID", 17);
    list.SetString("TYPE", "BOEXEC");
    list.SetString("BONAME", "Get_ClientVersion");
    TnsParams params;
    params.AddParam("USER", Variant("operator"));
    params.AddParam("VERSION", Variant("2.4.1"));
    params.AddParam("COUNT", Variant(42));
    params.SaveToList("PARAMS", list);
}

std::vector<uint8_t> Payload(size_t n) {
    // Text-like bytes: compressible, but not trivially.
    std::vector<uint8_t> out(n);
    // The fixed seed gives the same bytes on every run, so wire sizes stay comparable.
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245 + 12345;
        // Bits 16 to 19 pick one of 16 letters, a to p. The first step gives x = 3554416254, whose
        // upper half 54236 leaves 12 modulo 16, so the first byte is m.
        out[i] = static_cast<uint8_t>('a' + ((x >> 16) % 16));
    }
    return out;
}

void FillBlock(TmList& list, size_t n) {
    list.SetInteger("ID", 17);
    list.SetBoolean("RESULT", true);
    std::vector<uint8_t> bytes = Payload(n);
    TMemoryStream s;
    s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    list.SetStream("DATA", s);
}

// One message: saved into a reused stream, then loaded into a reused list.
void SaveLoad(benchmark::State& state, TmList& list) {
    TMemoryStream wire;
    TmList back;
    int64_t bytes = 0;
    for (auto _ : state) {
        // Emptying the stream keeps each pass from adding to the last; the rewind after saving
        // lets the load start at the first byte.
        wire.SetSize(0);
        list.SaveToStream(wire);
        wire.SetPosition(0);
        if (!back.LoadFromStream(wire)) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(back.Count());
        bytes = wire.GetSize();
    }
    state.counters["wire_bytes"] = static_cast<double>(bytes);
    // The list does not change between passes, so the last wire size stands for each of them.
    state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_List_Request(benchmark::State& state) {
    TmList list;
    FillRequest(list);
    SaveLoad(state, list);
}
BENCHMARK(BM_List_Request);

// The whole request path: parameters stored and read back through the list as well.
void BM_List_RequestWithParams(benchmark::State& state) {
    TMemoryStream wire;
    TmList back;
    for (auto _ : state) {
        // Built inside the loop so that filling the list and its parameters is timed too, unlike
        // in SaveLoad.
        TmList list;
        FillRequest(list);
        wire.SetSize(0);
        list.SaveToStream(wire);
        wire.SetPosition(0);
        back.LoadFromStream(wire);
        TnsParams params;
        params.LoadFromList("PARAMS", back);
        benchmark::DoNotOptimize(params.Count());
    }
}
BENCHMARK(BM_List_RequestWithParams);

void BM_List_Reply8K(benchmark::State& state) {
    TmList list;
    FillBlock(list, 8192);
    SaveLoad(state, list);
}
BENCHMARK(BM_List_Reply8K);

void BM_List_Body1MiB(benchmark::State& state) {
    TmList list;
    // Set before saving; argument 0 times the plain form and 1 the compressed one.
    list.Compress = state.range(0) != 0;
    FillBlock(list, 1 << 20);
    SaveLoad(state, list);
}
BENCHMARK(BM_List_Body1MiB)->Arg(0)->Arg(1)->ArgName("compressed");

// memcpy of the byte count that the matching list puts on the wire.
int64_t WireSize(TmList& list) {
    // Runs a real save, outside the timed loop of its callers, so the count includes what the list
    // format adds to the values.
    TMemoryStream s;
    list.SaveToStream(s);
    return s.GetSize();
}

void Memcpy(benchmark::State& state, int64_t n) {
    // Allocated and filled before timing starts; dst is zeroed, so its pages are already touched
    // when the first copy runs.
    std::vector<uint8_t> src = Payload(static_cast<size_t>(n)), dst(static_cast<size_t>(n));
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), static_cast<size_t>(n));
        // Together with the clobber below, this makes the copied bytes count as observed, so the
        // compiler cannot drop the memcpy.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.counters["wire_bytes"] = static_cast<double>(n);
    state.SetBytesProcessed(state.iterations() * n);
}

void BM_Memcpy_Request(benchmark::State& state) {
    TmList list;
    FillRequest(list);
    Memcpy(state, WireSize(list));
}
BENCHMARK(BM_Memcpy_Request);

void BM_Memcpy_Reply8K(benchmark::State& state) {
    TmList list;
    FillBlock(list, 8192);
    Memcpy(state, WireSize(list));
}
BENCHMARK(BM_Memcpy_Reply8K);

void BM_Memcpy_Body1MiB(benchmark::State& state) {
    TmList list;
    FillBlock(list, 1 << 20);
    Memcpy(state, WireSize(list));
}
BENCHMARK(BM_Memcpy_Body1MiB);

#ifdef NS_HAVE_MSGPACK
// Writes the length header, then the characters without their terminating zero: ID becomes one
// header byte and two characters.
void PackString(msgpack_packer& pk, const char* s) {
    size_t n = std::strlen(s);
    msgpack_pack_str(&pk, n);
    msgpack_pack_str_body(&pk, s, n);
}

void PackRequest(msgpack_packer& pk) {
    // The count is a promise: exactly four key and value pairs must follow, the nested map of
    // three being the value of the fourth.
    msgpack_pack_map(&pk, 4);
    PackString(pk, "ID");
    msgpack_pack_int32(&pk, 17);
    PackString(pk, "TYPE");
    PackString(pk, "BOEXEC");
    PackString(pk, "BONAME");
    PackString(pk, "Get_ClientVersion");
    PackString(pk, "PARAMS");
    msgpack_pack_map(&pk, 3);
    PackString(pk, "USER");
    PackString(pk, "operator");
    PackString(pk, "VERSION");
    PackString(pk, "2.4.1");
    PackString(pk, "COUNT");
    msgpack_pack_int32(&pk, 42);
}

// The usual decoding idiom: a fresh unpacked object (and zone) per message.
void BM_Msgpack_Request(benchmark::State& state) {
    msgpack_sbuffer sbuf;
    msgpack_sbuffer_init(&sbuf);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
    for (auto _ : state) {
        // Resets the length but keeps the allocation, so later passes write into memory already
        // obtained.
        sbuf.size = 0;
        PackRequest(pk);
        msgpack_unpacked result;
        msgpack_unpacked_init(&result);
        size_t off = 0;
        if (msgpack_unpack_next(&result, sbuf.data, sbuf.size, &off) != MSGPACK_UNPACK_SUCCESS)
            state.SkipWithError("unpack failed");
        benchmark::DoNotOptimize(result.data.via.map.size);
        // Frees the zone that holds the decoded objects, so the map size has to be read before
        // this.
        msgpack_unpacked_destroy(&result);
    }
    state.counters["wire_bytes"] = static_cast<double>(sbuf.size);
    msgpack_sbuffer_destroy(&sbuf);
}
BENCHMARK(BM_Msgpack_Request);

// msgpack at its fastest: one zone kept and cleared between messages.
void BM_Msgpack_RequestReusedZone(benchmark::State& state) {
    msgpack_sbuffer sbuf;
    msgpack_sbuffer_init(&sbuf);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
    msgpack_zone zone;
    msgpack_zone_init(&zone, 2048);
    for (auto _ : state) {
        sbuf.size = 0;
        PackRequest(pk);
        msgpack_object obj;
        size_t off = 0;
        if (msgpack_unpack(sbuf.data, sbuf.size, &off, &zone, &obj) != MSGPACK_UNPACK_SUCCESS)
            state.SkipWithError("unpack failed");
        benchmark::DoNotOptimize(obj.via.map.size);
        // Drops the decoded objects while keeping the zone usable; without it memory would grow
        // with each pass, and obj must not be used afterwards.
        msgpack_zone_clear(&zone);
    }
    msgpack_zone_destroy(&zone);
    msgpack_sbuffer_destroy(&sbuf);
}
BENCHMARK(BM_Msgpack_RequestReusedZone);
#endif

}  // namespace

BENCHMARK_MAIN();
