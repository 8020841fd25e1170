// Throughput of each stage of the packing engine, and of the two drivers, on a few MiB of text
// and of binaries found on this machine. Every figure is in bytes of the original file per
// second, so the stages can be compared and summed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/block_io.h"
#include "engine/crc.h"
#include "engine/crunch.h"
#include "engine/engine.h"
#include "engine/ncr.h"
#include "engine/squeeze.h"
#include "engine/uncrunch.h"
#include "engine/unpack_io.h"
#include "engine/unsqueeze.h"

namespace keg {
namespace {

using Bytes = std::vector<std::uint8_t>;
// 4 MiB, 4,194,304 bytes: the most that one sample holds. gather returns less when the machine has
// too few matching files.
constexpr std::size_t kSampleSize = 4u << 20;

// Appends the whole file. One that cannot be opened yields no characters, so it adds nothing and
// the gathering goes on.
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
    // The error code forms do not throw: a directory that is absent or cannot be read turns the
    // iterator into the end iterator, so the loop ends and the files found so far are used.
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // is_regular_file follows links, so links need their own test; without it a file and the
      // links to it would each put the same bytes in the sample.
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      // An empty list takes every file. extension() includes the dot and is empty for a name
      // without one, so "" picks names such as README.
      if (!extensions.empty()) {
        bool wanted = false;
        for (const auto& e : extensions) wanted = wanted || it->path().extension() == e;
        if (!wanted) continue;
      }
      files.push_back(it->path());
    }
    // Directory iteration has no set order, so without the sort the files that fit in the sample
    // could differ between runs. The sort is within one directory: all files of the first come
    // before any of the second.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      append_file(out, f);
      // The last file may go past the limit and is cut there: 3 MiB gathered plus a file of 2 MiB
      // makes 5, cut to 4.
      if (out.size() >= kSampleSize) {
        out.resize(kSampleSize);
        return out;
      }
    }
  }
  return out;
}

// The first call, whatever its argument, gathers all three samples, and later calls return the
// same objects. The benchmarks call it before their timed loops, so reading the disk is not
// measured. Any argument but 0 and 1 means the compressed sample.
const Bytes& sample(int which) {
  static const Bytes text = gather({"/usr/share/common-licenses", "/usr/include"}, {"", ".h"});
  static const Bytes binary = gather({"/usr/bin"}, {});
  static const Bytes compressed = gather({"/usr/share/doc", "/usr/share/man"}, {".gz"});
  return which == 0 ? text : which == 1 ? binary : compressed;
}

const char* sample_name(int which) {
  return which == 0 ? "text" : which == 1 ? "binary" : "compressed";
}

// The run state goes from the block call to the finish call, so both need the same NcrRun, and the
// output is complete only after the finish.
Bytes ncr_coded(const Bytes& data) {
  Bytes out;
  auto emit = [&](int c) { out.push_back(static_cast<std::uint8_t>(c)); };
  NcrRun run;
  ncr_encode_block(run, data.data(), data.size(), emit);
  ncr_encode_finish(run, emit);
  return out;
}

// An output that costs next to nothing, so that the stage before it is what gets timed. It serves
// both sides: put takes codes from CrunchEncoder, write takes blocks from UnpackOutput and always
// reports success.
struct Drop {
  bool failed = false;
  void put(int) {}
  bool write(const std::uint8_t*, std::size_t) { return true; }
};

// Collects codes in the caller's vector, held by reference, which must outlive this object.
struct Keep {
  Bytes& bytes;
  void put(int c) { bytes.push_back(static_cast<std::uint8_t>(c)); }
};

// squeeze_init comes first so that one model can be analysed again and again without the counts of
// the pass before. Counting must be over before the estimate is taken.
void squeeze_analyse(SqueezeModel& model, const Bytes& coded) {
  model.squeeze_init();
  for (std::uint8_t c : coded) model.squeeze_count(c);
  benchmark::DoNotOptimize(model.squeeze_estimate());
}

// The model is counted on the NCR-coded bytes, but squeeze_entry is given a stream of the plain
// ones, so callers pass uncoded data here, unlike crunched.
Bytes squeezed(const Bytes& data) {
  auto model = std::make_unique<SqueezeModel>();
  squeeze_analyse(*model, ncr_coded(data));
  MemoryStream in(data.data(), data.size());
  MemoryStream out;
  squeeze_entry(*model, in, out);
  return Bytes(out.data(), out.data() + out.size());
}

// Expects data already NCR-coded. crunch_begin must come before the encoder is built on the
// cruncher, and the output is whole only after end.
Bytes crunched(const Bytes& coded) {
  auto cruncher = std::make_unique<Cruncher>();
  Bytes out;
  Keep keep{out};
  cruncher->crunch_begin();
  CrunchEncoder<Keep> e(*cruncher, keep);
  for (std::uint8_t c : coded) e.byte(c);
  e.end();
  return out;
}

// Call after the timed loop, when the iteration count is final. The size is that of the plain
// sample even where the stage reads coded or packed bytes: 10 passes over a full sample count as
// 41,943,040 bytes.
void finish(benchmark::State& state, int which) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(sample(which).size()));
  state.SetLabel(sample_name(which));
}

void BM_Crc(benchmark::State& state) {
  const Bytes& data = sample(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc_block(0, data.data(), data.size()));
  }
  finish(state, static_cast<int>(state.range(0)));
}

void BM_NcrEncode(benchmark::State& state) {
  const Bytes& data = sample(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    int n = 0;
    // Summing the codes keeps the encoder's output in use, so the compiler cannot drop the work,
    // and no time goes into storing it.
    auto emit = [&](int c) { n += c; };
    NcrRun run;
    ncr_encode_block(run, data.data(), data.size(), emit);
    ncr_encode_finish(run, emit);
    benchmark::DoNotOptimize(n);
  }
  finish(state, static_cast<int>(state.range(0)));
}

void BM_NcrDecode(benchmark::State& state) {
  const Bytes coded = ncr_coded(sample(static_cast<int>(state.range(0))));
  Drop drop;
  auto out = std::make_unique<UnpackOutput<Drop>>(drop);
  for (auto _ : state) {
    // A new decoder for each pass, so no run state is left from the pass before; the output object
    // is built once, outside the timing.
    NcrDecoder ncr;
    ncr.block(coded.data(), coded.data() + coded.size(), *out);
    out->flush();
    benchmark::DoNotOptimize(out->crc());
  }
  finish(state, static_cast<int>(state.range(0)));
}

void BM_SqueezeCountAndEstimate(benchmark::State& state) {
  const Bytes coded = ncr_coded(sample(static_cast<int>(state.range(0))));
  auto model = std::make_unique<SqueezeModel>();
  for (auto _ : state) squeeze_analyse(*model, coded);
  finish(state, static_cast<int>(state.range(0)));
}

void BM_SqueezeOutput(benchmark::State& state) {
  const Bytes& data = sample(static_cast<int>(state.range(0)));
  auto model = std::make_unique<SqueezeModel>();
  // The analysis is done once, before the loop, so only the writing from a finished model is
  // timed.
  squeeze_analyse(*model, ncr_coded(data));
  MemoryStream in(data.data(), data.size());
  MemoryStream out;
  for (auto _ : state) {
    // Both streams go back to the start, so each pass reads the whole input and writes over the
    // last output instead of after it.
    in.seek(0, Whence::set);
    out.seek(0, Whence::set);
    benchmark::DoNotOptimize(squeeze_entry(*model, in, out).size);
  }
  finish(state, static_cast<int>(state.range(0)));
}

void BM_Unsqueeze(benchmark::State& state) {
  const Bytes body = squeezed(sample(static_cast<int>(state.range(0))));
  MemoryStream in(body.data(), body.size());
  auto tree = std::make_unique<UnsqueezeTree>();
  for (auto _ : state) {
    in.seek(0, Whence::set);
    // The tree stands at the head of the body and is read straight from the stream, so this must
    // come before the window, which goes on from where the tree ends.
    tree->unsqueeze_read_tree(in);
    auto window = std::make_unique<PackedWindow>(in, static_cast<std::uint32_t>(body.size()));
    int n = 0;
    // The comma expression adds the byte and then returns true, which tells the decoder to go on.
    unsqueeze_decode(*tree, *window, [&](int c) { return n += c, true; });
    benchmark::DoNotOptimize(n);
  }
  finish(state, static_cast<int>(state.range(0)));
}

// One whole crunch into any sink. store comes last and hands the encoder's state back to the
// cruncher, from which BM_CrunchCounting then reads crunch_out_count.
template <class Sink>
void crunch_all(Cruncher& cruncher, Sink& sink, const Bytes& coded) {
  cruncher.crunch_begin();
  CrunchEncoder<Sink> e(cruncher, sink);
  for (std::uint8_t c : coded) e.byte(c);
  e.end();
  e.store(cruncher);
}

void BM_CrunchCounting(benchmark::State& state) {
  const Bytes coded = ncr_coded(sample(static_cast<int>(state.range(0))));
  auto cruncher = std::make_unique<Cruncher>();
  for (auto _ : state) {
    Drop drop;
    crunch_all(*cruncher, drop, coded);
    benchmark::DoNotOptimize(cruncher->crunch_out_count);
  }
  finish(state, static_cast<int>(state.range(0)));
}

void BM_CrunchWriting(benchmark::State& state) {
  const Bytes coded = ncr_coded(sample(static_cast<int>(state.range(0))));
  auto cruncher = std::make_unique<Cruncher>();
  MemoryStream out;
  for (auto _ : state) {
    out.seek(0, Whence::set);
    // Block and sink are new for each pass, and sink.finish belongs to the timed work: the output
    // is not complete without it.
    PackBlock block;
    PackSink sink{out, block};
    crunch_all(*cruncher, sink, coded);
    sink.finish();
  }
  finish(state, static_cast<int>(state.range(0)));
}

void BM_Uncrunch(benchmark::State& state) {
  const Bytes data = crunched(ncr_coded(sample(static_cast<int>(state.range(0)))));
  MemoryStream in(data.data(), data.size());
  auto uncruncher = std::make_unique<Uncruncher>();
  for (auto _ : state) {
    in.seek(0, Whence::set);
    auto window = std::make_unique<PackedWindow>(in, static_cast<std::uint32_t>(data.size()));
    int n = 0;
    // The decoder hands over runs, not single bytes. One byte and the length of each are enough to
    // keep the result in use.
    uncrunch_decode(*uncruncher, *window, [&](const std::uint8_t* p, std::size_t count) {
      n += p[0] + static_cast<int>(count);
      return true;
    });
    benchmark::DoNotOptimize(n);
  }
  finish(state, static_cast<int>(state.range(0)));
}

// The packing driver's measuring pass alone: NCR, squeeze counting and counting-only crunch in
// one loop, then the estimate. Compare with BM_CrunchCounting.
void BM_AnalysisPass(benchmark::State& state) {
  const Bytes& data = sample(static_cast<int>(state.range(0)));
  MemoryStream in(data.data(), data.size());
  // The encoder is built once and reused, so its construction is not in the figure.
  Encoder encoder;
  for (auto _ : state) {
    in.seek(0, Whence::set);
    PackMeasure measure;
    encoder.measure(in, measure);
    benchmark::DoNotOptimize(measure.size);
  }
  finish(state, static_cast<int>(state.range(0)));
}

void BM_EncodeEntry(benchmark::State& state) {
  const Bytes& data = sample(static_cast<int>(state.range(0)));
  MemoryStream in(data.data(), data.size());
  MemoryStream out;
  Encoder encoder;
  int method = 0;
  for (auto _ : state) {
    in.seek(0, Whence::set);
    out.seek(0, Whence::set);
    EntryHeader header;
    // Kept for the label, which names the method the driver chose for this sample.
    method = encode_entry(encoder, in, out, header).method;
  }
  finish(state, static_cast<int>(state.range(0)));
  // Set after finish, because this label replaces the one finish gives.
  state.SetLabel(std::string(sample_name(static_cast<int>(state.range(0)))) + " method " +
                 std::to_string(method));
}

// The sample as entries of 256 KiB, each measured and written as the commands do: the size of
// most files, where the output pass may write what the measuring pass kept.
void BM_EncodeEntries(benchmark::State& state) {
  const Bytes& data = sample(static_cast<int>(state.range(0)));
  constexpr std::size_t kEntry = 256 * 1024;
  MemoryStream out;
  Encoder encoder;
  for (auto _ : state) {
    out.seek(0, Whence::set);
    for (std::size_t at = 0; at < data.size(); at += kEntry) {
      // The last entry takes what is left: 600 KiB makes entries of 256, 256 and 88 KiB, and a
      // full sample makes 16. They are written one after another, as the output is rewound only
      // once a pass.
      MemoryView in(data.data() + at, std::min(kEntry, data.size() - at));
      EntryHeader header;
      encode_entry(encoder, in, out, header);
    }
  }
  finish(state, static_cast<int>(state.range(0)));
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
  // Size is that of the packed data, while CRC and length are those of the plain bytes, since
  // decode_entry checks what comes out against them.
  EntryHeader header;
  header.size = static_cast<std::uint32_t>(packed.size());
  header.crc = crc_block(0, data.data(), data.size());
  header.length = static_cast<std::uint32_t>(data.size());
  MemoryStream in(packed.data(), packed.size());
  MemoryStream out;
  Decoder decoder;
  for (auto _ : state) {
    in.seek(0, Whence::set);
    out.seek(0, Whence::set);
    if (decode_entry(decoder, in, &out, header, method).status != DecodeStatus::ok) {
      state.SkipWithError("check failed");
    }
  }
  finish(state, static_cast<int>(state.range(0)));
}

// BENCHMARK registers functions that take only the state, so these two fix the method.
void BM_DecodeCrunched(benchmark::State& state) { BM_DecodeEntry(state, METHOD_CRUNCHED); }
void BM_DecodeSqueezed(benchmark::State& state) { BM_DecodeEntry(state, METHOD_SQUEEZED); }

// Arg gives the value that range(0) returns, here the sample: 0 text, 1 binary.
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
// The only one that also runs on sample 2, the compressed files.
BENCHMARK(BM_EncodeEntries)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_DecodeCrunched)->Arg(0)->Arg(1);
BENCHMARK(BM_DecodeSqueezed)->Arg(0)->Arg(1);

}  // namespace
}  // namespace keg

// Defines main, so it must stand outside the namespaces.
BENCHMARK_MAIN();
