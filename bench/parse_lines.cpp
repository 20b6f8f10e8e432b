// Property message lines of short properties, from 1 KiB to 64 MiB: the
// cost per byte of decoding must stay flat as lines grow, and the whole
// round trip (set every property, encode, decode, read every value back
// typed) is set beside RapidJSON used as a tuned user would use it on the
// same content: its writer and its allocators reused from one message to the
// next, the text parsed in place (copied into a reused buffer first, as the
// text is reused), every member read by iterating the object.
//
// The line: " k<i> 42" for even i, " k<i> \"v`s1\"" (the string "v 1") for
// odd i; the JSON object holds the same names and values.
#include <benchmark/benchmark.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wirekit/parse/Parse.h"

namespace {

using wirekit::CParse;
using wirekit::CString;

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * kKiB;

// One line of about nBytes and what it holds, made once per size.
struct Content {
  std::string line;
  std::vector<CString> names;
  std::size_t nNumbers = 0;
};

const Content& ContentOf(std::int64_t nBytes) {
  static std::map<std::int64_t, std::unique_ptr<Content>> cache;
  std::unique_ptr<Content>& content = cache[nBytes];
  if (content == nullptr) {
    content = std::make_unique<Content>();
    content->line = "<bulk";
    for (int i = 0; content->line.size() + 2 < static_cast<std::size_t>(nBytes); ++i) {
      std::string name(1, 'k');
      name += std::to_string(i);
      content->line += ' ';
      content->line += name;
      content->line += i % 2 == 0 ? " 42" : " \"v`s1\"";
      content->names.emplace_back(name.c_str());
      content->nNumbers += i % 2 == 0 ? 1 : 0;
    }
    content->line += ">\n";
  }
  return *content;
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t n = kKiB; n <= 64 * kMiB; n *= 4) {
    b->Arg(n);
  }
  b->Unit(benchmark::kMicrosecond);
}

void Count(benchmark::State& state, const Content& content, std::size_t nBytes) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * content.names.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * nBytes));
  state.counters["properties"] = static_cast<double>(content.names.size());
}

// Decoding a received line into a new message.
void BM_CParseDecodeLine(benchmark::State& state) {
  const Content& content = ContentOf(state.range(0));
  for (auto _ : state) {
    CParse parse;
    parse.Decode(content.line.c_str());
    benchmark::DoNotOptimize(parse);
  }
  Count(state, content, content.line.size());
}
BENCHMARK(BM_CParseDecodeLine)->Apply(Sizes);

// Decoding each received line into the same message, which keeps the room
// of its nodes and index from one line to the next (as the tuned RapidJSON
// reader below keeps its allocators'): no fresh memory after the first,
// which is decoded before the timing starts.
void BM_CParseDecodeLineReused(benchmark::State& state) {
  const Content& content = ContentOf(state.range(0));
  CParse parse;
  parse.Decode(content.line.c_str());
  for (auto _ : state) {
    parse.Decode(content.line.c_str());
    benchmark::DoNotOptimize(parse);
  }
  Count(state, content, content.line.size());
}
BENCHMARK(BM_CParseDecodeLineReused)->Apply(Sizes);

// The JSON text of the same content, made once per size.
const std::string& JsonOf(std::int64_t nBytes) {
  static std::map<std::int64_t, std::string> cache;
  std::string& text = cache[nBytes];
  if (text.empty()) {
    const Content& content = ContentOf(nBytes);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("operator");
    writer.String("bulk");
    for (std::size_t i = 0; i < content.names.size(); ++i) {
      writer.Key(content.names[i].GetString());
      if (i % 2 == 0) {
        writer.Int64(42);
      } else {
        writer.String("v 1");
      }
    }
    writer.EndObject();
    text.assign(buffer.GetString(), buffer.GetSize());
  }
  return text;
}

// A tuned RapidJSON reader: the document's allocators keep their memory
// from one message to the next (pool blocks sized for the largest message,
// cleared before each), and the text is parsed in place in a buffer of the
// reader's own, as a received text would be.
using JsonDocument =
    rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>, rapidjson::MemoryPoolAllocator<>>;

class JsonReader {
 public:
  explicit JsonReader(std::size_t nTextBytes)
      : m_pool(nTextBytes * 8 + 64 * 1024),
        m_stack(nTextBytes * 4 + 64 * 1024),
        m_valueAllocator(m_pool.data(), m_pool.size()),
        m_stackAllocator(m_stack.data(), m_stack.size()),
        m_text(nTextBytes + 1) {}

  JsonDocument& Parse(const char* pText, std::size_t nSize) {
    m_valueAllocator.Clear();
    m_stackAllocator.Clear();
    m_document.emplace(&m_valueAllocator, std::size_t{1024}, &m_stackAllocator);
    std::memcpy(m_text.data(), pText, nSize);
    m_text[nSize] = '\0';
    m_document->ParseInsitu(m_text.data());
    return *m_document;
  }

 private:
  std::vector<char> m_pool;
  std::vector<char> m_stack;
  rapidjson::MemoryPoolAllocator<> m_valueAllocator;
  rapidjson::MemoryPoolAllocator<> m_stackAllocator;
  std::vector<char> m_text;
  std::optional<JsonDocument> m_document;
};

void BM_RapidJsonParseLine(benchmark::State& state) {
  const Content& content = ContentOf(state.range(0));
  const std::string& text = JsonOf(state.range(0));
  JsonReader reader(text.size());
  reader.Parse(text.data(), text.size());
  for (auto _ : state) {
    JsonDocument& document = reader.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(document);
  }
  Count(state, content, text.size());
}
BENCHMARK(BM_RapidJsonParseLine)->Apply(Sizes);

struct Sums {
  long numbers = 0;
  std::size_t bytes = 0;
};

// Every property set, the line encoded and decoded, every value read back
// typed by name (the one way a CParse is read).
void BM_CParseRoundTripLine(benchmark::State& state) {
  const Content& content = ContentOf(state.range(0));
  const CString text("v 1");
  std::size_t nLine = 0;
  for (auto _ : state) {
    CParse msg;
    msg.SetOperator("bulk");
    for (std::size_t i = 0; i < content.names.size(); ++i) {
      if (i % 2 == 0) {
        msg.SetProperty(content.names[i], 42L);
      } else {
        msg.SetProperty(content.names[i], text);
      }
    }
    const CString line = msg.Encode();
    nLine = line.View().size();
    CParse got;
    got.Decode(line);
    Sums sums;
    CString value;
    long number = 0;
    for (std::size_t i = 0; i < content.names.size(); ++i) {
      if (i % 2 == 0) {
        got.GetProperty(content.names[i], number);
        sums.numbers += number;
      } else {
        got.GetProperty(content.names[i], value);
        sums.bytes += value.View().size();
      }
    }
    benchmark::DoNotOptimize(sums);
  }
  Count(state, content, nLine);
}
BENCHMARK(BM_CParseRoundTripLine)->Apply(Sizes);

void BM_RapidJsonRoundTripLine(benchmark::State& state) {
  const Content& content = ContentOf(state.range(0));
  const std::string& sample = JsonOf(state.range(0));
  JsonReader reader(sample.size());
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer;
  for (auto _ : state) {
    buffer.Clear();
    writer.Reset(buffer);
    writer.StartObject();
    writer.Key("operator");
    writer.String("bulk");
    for (std::size_t i = 0; i < content.names.size(); ++i) {
      writer.Key(content.names[i].GetString(), static_cast<rapidjson::SizeType>(content.names[i].View().size()));
      if (i % 2 == 0) {
        writer.Int64(42);
      } else {
        writer.String("v 1", 3);
      }
    }
    writer.EndObject();
    const JsonDocument& got = reader.Parse(buffer.GetString(), buffer.GetSize());
    Sums sums;
    for (const auto& member : got.GetObject()) {
      if (member.value.IsInt64()) {
        sums.numbers += member.value.GetInt64();
      } else {
        sums.bytes += member.value.GetStringLength();
      }
    }
    benchmark::DoNotOptimize(sums);
  }
  Count(state, content, sample.size());
}
BENCHMARK(BM_RapidJsonRoundTripLine)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
