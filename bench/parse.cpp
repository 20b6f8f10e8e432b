// Property messages against two JSON libraries on the same content: an
// operator and 10 properties (short strings with spaces, numbers, one nested
// message of 2 properties), each iteration built from values, written as
// text, parsed back and read out typed. RapidJSON three ways: a fresh
// document and buffer each time; as a tuned user has it (writer, buffer and
// pool allocators reused, strings read where they lie); and the same parsed
// in situ. Plus the cost of decoding a 1 MiB line of short properties,
// which must stay linear.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

#include "wirekit/parse/Parse.h"

namespace {

using wirekit::CParse;
using wirekit::CString;

struct Sums {
  long numbers = 0;
  std::size_t bytes = 0;
};

void BM_CParse(benchmark::State& state) {
  std::size_t lineBytes = 0;
  for (auto _ : state) {
    CParse pos;
    pos.SetOperator("pos");
    pos.SetProperty("x", 12L);
    pos.SetProperty("label", "left edge");
    CParse msg;
    msg.SetOperator("update");
    msg.SetProperty("user", "kim lee");
    msg.SetProperty("city", "new york");
    msg.SetProperty("status", "on line");
    msg.SetProperty("note", "a b c");
    msg.SetProperty("age", 30L);
    msg.SetProperty("id", 123456L);
    msg.SetProperty("score", -15L);
    msg.SetProperty("count", 7L);
    msg.SetProperty("time", 1700000000L);
    msg.SetProperty("pos", &pos);
    const CString line = msg.Encode();
    lineBytes = static_cast<std::size_t>(line.GetLength());

    CParse got;
    got.Decode(line);
    Sums sums;
    CString text;
    long number = 0;
    for (const char* name : {"user", "city", "status", "note"}) {
      got.GetProperty(name, text);
      sums.bytes += static_cast<std::size_t>(text.GetLength());
    }
    for (const char* name : {"age", "id", "score", "count", "time"}) {
      got.GetProperty(name, number);
      sums.numbers += number;
    }
    CParse nested;
    got.GetProperty("pos", nested);
    nested.GetProperty("x", number);
    nested.GetProperty("label", text);
    sums.numbers += number;
    sums.bytes += static_cast<std::size_t>(text.GetLength()) + static_cast<std::size_t>(got.GetOperator().GetLength());
    benchmark::DoNotOptimize(sums);
  }
  state.counters["line_bytes"] = static_cast<double>(lineBytes);
}
BENCHMARK(BM_CParse);

void BM_NlohmannJson(benchmark::State& state) {
  std::size_t textBytes = 0;
  for (auto _ : state) {
    nlohmann::json msg = {
        {"operator", "update"}, {"user", "kim lee"}, {"city", "new york"}, {"status", "on line"},
        {"note", "a b c"},      {"age", 30},         {"id", 123456},       {"score", -15},
        {"count", 7},           {"time", 1700000000}, {"pos", {{"x", 12}, {"label", "left edge"}}},
    };
    const std::string text = msg.dump();
    textBytes = text.size();

    const nlohmann::json got = nlohmann::json::parse(text);
    Sums sums;
    for (const char* name : {"user", "city", "status", "note"}) {
      sums.bytes += got[name].get<std::string>().size();
    }
    for (const char* name : {"age", "id", "score", "count", "time"}) {
      sums.numbers += got[name].get<long>();
    }
    const nlohmann::json& nested = got["pos"];
    sums.numbers += nested["x"].get<long>();
    sums.bytes += nested["label"].get<std::string>().size() + got["operator"].get<std::string>().size();
    benchmark::DoNotOptimize(sums);
  }
  state.counters["line_bytes"] = static_cast<double>(textBytes);
}
BENCHMARK(BM_NlohmannJson);

// The JSON text of the message, written with a writer and buffer that the
// caller keeps.
void WriteMessage(rapidjson::Writer<rapidjson::StringBuffer>& writer) {
  writer.StartObject();
  writer.Key("operator");
  writer.String("update");
  for (const auto& [name, value] : {std::pair{"user", "kim lee"}, std::pair{"city", "new york"},
                                    std::pair{"status", "on line"}, std::pair{"note", "a b c"}}) {
    writer.Key(name);
    writer.String(value);
  }
  for (const auto& [name, value] : {std::pair{"age", 30L}, std::pair{"id", 123456L}, std::pair{"score", -15L},
                                    std::pair{"count", 7L}, std::pair{"time", 1700000000L}}) {
    writer.Key(name);
    writer.Int64(value);
  }
  writer.Key("pos");
  writer.StartObject();
  writer.Key("x");
  writer.Int64(12);
  writer.Key("label");
  writer.String("left edge");
  writer.EndObject();
  writer.EndObject();
}

void BM_RapidJson(benchmark::State& state) {
  std::size_t textBytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    WriteMessage(writer);
    textBytes = buffer.GetSize();

    rapidjson::Document got;
    got.Parse(buffer.GetString(), buffer.GetSize());
    Sums sums;
    for (const char* name : {"user", "city", "status", "note"}) {
      const rapidjson::Value& v = got[name];
      sums.bytes += std::string(v.GetString(), v.GetStringLength()).size();
    }
    for (const char* name : {"age", "id", "score", "count", "time"}) {
      sums.numbers += got[name].GetInt64();
    }
    const rapidjson::Value& nested = got["pos"];
    sums.numbers += nested["x"].GetInt64();
    const rapidjson::Value& label = nested["label"];
    const rapidjson::Value& op = got["operator"];
    sums.bytes += std::string(label.GetString(), label.GetStringLength()).size() +
                  std::string(op.GetString(), op.GetStringLength()).size();
    benchmark::DoNotOptimize(sums);
  }
  state.counters["line_bytes"] = static_cast<double>(textBytes);
}
BENCHMARK(BM_RapidJson);

// Pool allocators over buffers of their own, cleared for each message: no
// heap call once the buffers are warm.
using PoolDocument =
    rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>, rapidjson::MemoryPoolAllocator<>>;

template <unsigned kParseFlags>
void RapidJsonTuned(benchmark::State& state) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  alignas(8) static char valueMemory[8192];
  alignas(8) static char parseMemory[2048];
  rapidjson::MemoryPoolAllocator<> valueAllocator(valueMemory, sizeof valueMemory);
  rapidjson::MemoryPoolAllocator<> parseAllocator(parseMemory, sizeof parseMemory);
  PoolDocument got(&valueAllocator, sizeof parseMemory, &parseAllocator);
  std::size_t textBytes = 0;
  for (auto _ : state) {
    buffer.Clear();
    writer.Reset(buffer);
    WriteMessage(writer);
    textBytes = buffer.GetSize();

    // The parser's stack is given back to its pool after each parse.
    valueAllocator.Clear();
    parseAllocator.Clear();
    if constexpr ((kParseFlags & rapidjson::kParseInsituFlag) != 0) {
      // The text is this function's own buffer: parsed where it lies.
      got.ParseInsitu<kParseFlags>(const_cast<char*>(buffer.GetString()));
    } else {
      got.Parse<kParseFlags>(buffer.GetString(), buffer.GetSize());
    }
    Sums sums;
    for (const char* name : {"user", "city", "status", "note"}) {
      sums.bytes += got[name].GetStringLength();
    }
    for (const char* name : {"age", "id", "score", "count", "time"}) {
      sums.numbers += got[name].GetInt64();
    }
    const auto& nested = got["pos"];
    sums.numbers += nested["x"].GetInt64();
    sums.bytes += nested["label"].GetStringLength() + got["operator"].GetStringLength();
    benchmark::DoNotOptimize(sums);
  }
  state.counters["line_bytes"] = static_cast<double>(textBytes);
}

void BM_RapidJsonTuned(benchmark::State& state) { RapidJsonTuned<rapidjson::kParseDefaultFlags>(state); }
BENCHMARK(BM_RapidJsonTuned);

void BM_RapidJsonInsitu(benchmark::State& state) { RapidJsonTuned<rapidjson::kParseInsituFlag>(state); }
BENCHMARK(BM_RapidJsonInsitu);

// A 1 MiB line of short properties (names unique, so every one is kept).
void BM_CParseDecode1MiB(benchmark::State& state) {
  std::string line = "<bulk";
  for (int i = 0; line.size() < (1u << 20); ++i) {
    line += " k" + std::to_string(i) + (i % 2 == 0 ? " 42" : " \"v`s1\"");
  }
  line += ">\n";
  for (auto _ : state) {
    CParse parse;
    parse.Decode(line.c_str());
    benchmark::DoNotOptimize(parse);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_CParseDecode1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
