// Throughput of each stage of the packing engine, and of the two drivers, on a few MiB of text
// and of binaries found on this machine. Every figure is in bytes of the original file per
// second, so the stages can be compared and summed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/byte_sink.h"
#include "engine/crc.h"
#include "engine/crunch.h"
#include "engine/engine.h"
#include "engine/ncr.h"
#include "engine/squeeze.h"
#include "engine/uncrunch.h"
#include "engine/unsqueeze.h"

namespace keg {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kSampleSize = 4u << 20;

void append_file(Bytes& out, const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  out.insert(out.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Regular files under the directories, in name order, until the sample is full.
Bytes gather(const std::vector<std::string>& dirs, const std::vector<std::string>& extensions) {
  namespace fs = std::filesystem;
  Bytes out;
  for (const std::string& dir : dirs) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      if (!extensions.empty()) {
        bool wanted = false;
        for (const auto& e : extensions) wanted = wanted || it->path().extension() == e;
        if (!wanted) continue;
      }
      files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      append_file(out, f);
      if (out.size() >= kSampleSize) {
        out.resize(kSampleSize);
        return out;
      }
    }
  }
  return out;
}

const Bytes& sample(int which) {
  static const Bytes text = gather({"/usr/share/common-licenses", "/usr/include"}, {"", ".h"});
  static const Bytes binary = gather({"/usr/bin"}, {});
  return which == 0 ? text : binary;
}

const char* sample_name(int which) { return which == 0 ? "text" : "binary"; }

Bytes ncr_coded(const Bytes& data) {
  MemoryStream in(data.data(), data.size());
  ncr_encode_state = 0;
  Bytes out;
  for (int c; (c = ncr_encode_next(in)) != -1;) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

void squeeze_analyse(const Bytes& coded) {
  squeeze_init();
  for (std::uint8_t c : coded) squeeze_count(c);
  benchmark::DoNotOptimize(squeeze_estimate());
}

Bytes squeezed(const Bytes& data) {
  squeeze_analyse(ncr_coded(data));
  MemoryStream in(data.data(), data.size());
  ncr_encode_state = 0;
  MemoryStream out;
  squeeze_entry(in, out);
  return Bytes(out.data(), out.data() + out.size());
}

Bytes crunched(const Bytes& coded) {
  MemoryStream out;
  StreamSink sink{out};
  crunch_begin();
  for (std::uint8_t c : coded) crunch_byte(c, sink);
  crunch_end(sink);
  return Bytes(out.data(), out.data() + out.size());
}

void finish(benchmark::State& state, int which) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(sample(which).size()));
  state.SetLabel(sample_name(which));
}

void BM_Crc(benchmark::State& state) {
  const Bytes& data = sample(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::uint16_t crc = 0;
    for (std::uint8_t b : data) crc = add_crc(crc, b);
    benchmark::DoNotOptimize(crc);
  }
  finish(state, static_cast<int>(state.range(0)));
}

void BM_NcrEncode(benchmark::State& state) {
  const Bytes& data = sample(static_cast<int>(state.range(0)));
  MemoryStream in(data.data(), data.size());
  for (auto _ : state) {
    in.seek(0, Whence::set);
    ncr_encode_state = 0;
    int n = 0;
    for (int c; (c = ncr_encode_next(in)) != -1;) n += c;
    benchmark::DoNotOptimize(n);
  }
  finish(state, static_cast<int>(state.range(0)));
}

void BM_NcrDecode(benchmark::State& state) {
  const Bytes coded = ncr_coded(sample(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    NoSink sink;
    unpack_crc = 0;
    ncr_decode_state = 0;
    for (std::uint8_t c : coded) ncr_decode_byte(c, sink);
    benchmark::DoNotOptimize(unpack_crc);
  }
  finish(state, static_cast<int>(state.range(0)));
}

void BM_SqueezeCountAndEstimate(benchmark::State& state) {
  const Bytes coded = ncr_coded(sample(static_cast<int>(state.range(0))));
  for (auto _ : state) squeeze_analyse(coded);
  finish(state, static_cast<int>(state.range(0)));
}

void BM_SqueezeOutput(benchmark::State& state) {
  const Bytes& data = sample(static_cast<int>(state.range(0)));
  squeeze_analyse(ncr_coded(data));
  MemoryStream in(data.data(), data.size());
  MemoryStream out;
  for (auto _ : state) {
    in.seek(0, Whence::set);
    out.seek(0, Whence::set);
    ncr_encode_state = 0;
    squeeze_out_symbol = 0;
    squeeze_out_left = 0;
    benchmark::DoNotOptimize(squeeze_entry(in, out));
  }
  finish(state, static_cast<int>(state.range(0)));
}

void BM_Unsqueeze(benchmark::State& state) {
  const Bytes body = squeezed(sample(static_cast<int>(state.range(0))));
  MemoryStream in(body.data(), body.size());
  for (auto _ : state) {
    in.seek(0, Whence::set);
    unpack_remaining = static_cast<std::uint32_t>(body.size());
    unsqueeze_read_tree(in);
    int n = 0;
    for (int c; (c = unsqueeze_next(in)) != -1;) n += c;
    benchmark::DoNotOptimize(n);
  }
  finish(state, static_cast<int>(state.range(0)));
}

void BM_CrunchCounting(benchmark::State& state) {
  const Bytes coded = ncr_coded(sample(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    NoSink sink;
    crunch_begin();
    for (std::uint8_t c : coded) crunch_byte(c, sink);
    crunch_end(sink);
    benchmark::DoNotOptimize(crunch_out_count);
  }
  finish(state, static_cast<int>(state.range(0)));
}

void BM_CrunchWriting(benchmark::State& state) {
  const Bytes coded = ncr_coded(sample(static_cast<int>(state.range(0))));
  MemoryStream out;
  for (auto _ : state) {
    out.seek(0, Whence::set);
    StreamSink sink{out};
    crunch_begin();
    for (std::uint8_t c : coded) crunch_byte(c, sink);
    crunch_end(sink);
  }
  finish(state, static_cast<int>(state.range(0)));
}

void BM_Uncrunch(benchmark::State& state) {
  const Bytes data = crunched(ncr_coded(sample(static_cast<int>(state.range(0)))));
  MemoryStream in(data.data(), data.size());
  for (auto _ : state) {
    in.seek(0, Whence::set);
    unpack_remaining = static_cast<std::uint32_t>(data.size());
    uncrunch_begin();
    int n = 0;
    for (int c; (c = uncrunch_next_byte(in)) != -1;) n += c;
    benchmark::DoNotOptimize(n);
  }
  finish(state, static_cast<int>(state.range(0)));
}

// The packing driver's measuring pass alone: NCR, squeeze counting and counting-only crunch in
// one loop, then the estimate. Compare with BM_CrunchCounting.
void BM_AnalysisPass(benchmark::State& state) {
  const Bytes& data = sample(static_cast<int>(state.range(0)));
  MemoryStream in(data.data(), data.size());
  for (auto _ : state) {
    in.seek(0, Whence::set);
    ncr_encode_state = 0;
    pack_crc = 0;
    pack_length = 0;
    crunch_begin();
    squeeze_init();
    NoSink counting;
    std::uint32_t packed = 0;
    for (int c; (c = ncr_encode_next(in)) != -1;) {
      ++packed;
      squeeze_count(c);
      crunch_byte(c, counting);
    }
    benchmark::DoNotOptimize(squeeze_estimate());
    crunch_end(counting);
    benchmark::DoNotOptimize(packed);
  }
  finish(state, static_cast<int>(state.range(0)));
}

void BM_EncodeEntry(benchmark::State& state) {
  const Bytes& data = sample(static_cast<int>(state.range(0)));
  MemoryStream in(data.data(), data.size());
  MemoryStream out;
  int method = 0;
  for (auto _ : state) {
    in.seek(0, Whence::set);
    out.seek(0, Whence::set);
    EntryHeader header;
    method = encode_entry(in, out, header, {});
  }
  finish(state, static_cast<int>(state.range(0)));
  state.SetLabel(std::string(sample_name(static_cast<int>(state.range(0)))) + " method " +
                 std::to_string(method));
}

void BM_DecodeEntry(benchmark::State& state, int method) {
  const Bytes& data = sample(static_cast<int>(state.range(0)));
  // An entry of the given method, however the packing driver would choose.
  Bytes packed;
  if (method == METHOD_SQUEEZED) {
    packed = squeezed(data);
  } else {
    packed = crunched(ncr_coded(data));
  }
  EntryHeader header;
  header.size = static_cast<std::uint32_t>(packed.size());
  std::uint16_t crc = 0;
  for (std::uint8_t b : data) crc = add_crc(crc, b);
  header.crc = crc;
  MemoryStream in(packed.data(), packed.size());
  MemoryStream out;
  for (auto _ : state) {
    in.seek(0, Whence::set);
    out.seek(0, Whence::set);
    if (decode_entry(in, &out, header, method, {}) != 0) state.SkipWithError("CRC mismatch");
  }
  finish(state, static_cast<int>(state.range(0)));
}

void BM_DecodeCrunched(benchmark::State& state) { BM_DecodeEntry(state, METHOD_CRUNCHED); }
void BM_DecodeSqueezed(benchmark::State& state) { BM_DecodeEntry(state, METHOD_SQUEEZED); }

BENCHMARK(BM_Crc)->Arg(0)->Arg(1);
BENCHMARK(BM_NcrEncode)->Arg(0)->Arg(1);
BENCHMARK(BM_NcrDecode)->Arg(0)->Arg(1);
BENCHMARK(BM_SqueezeCountAndEstimate)->Arg(0)->Arg(1);
BENCHMARK(BM_SqueezeOutput)->Arg(0)->Arg(1);
BENCHMARK(BM_Unsqueeze)->Arg(0)->Arg(1);
BENCHMARK(BM_CrunchCounting)->Arg(0)->Arg(1);
BENCHMARK(BM_CrunchWriting)->Arg(0)->Arg(1);
BENCHMARK(BM_Uncrunch)->Arg(0)->Arg(1);
BENCHMARK(BM_AnalysisPass)->Arg(0)->Arg(1);
BENCHMARK(BM_EncodeEntry)->Arg(0)->Arg(1);
BENCHMARK(BM_DecodeCrunched)->Arg(0)->Arg(1);
BENCHMARK(BM_DecodeSqueezed)->Arg(0)->Arg(1);

}  // namespace
}  // namespace keg

BENCHMARK_MAIN();
