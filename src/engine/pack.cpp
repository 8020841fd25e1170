// The packing driver: one measuring pass feeds every method's counter at once, then the entry is
// written by the method that came out smallest: from what the measuring pass kept when the
// source or its crunch fit in PACK_KEPT_SIZE, else by reading the source again.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "block_io.h"
#include "crc.h"
#include "crunch.h"
#include "encoder.h"
#include "engine.h"
#include "ncr.h"
#include "pack.h"
#include "squeeze.h"

namespace keg {

int pack_choose(const PackSizes& sizes) {
  if (sizes.stored <= sizes.packed && sizes.stored <= sizes.squeezed &&
      sizes.stored <= sizes.crunched) {
    return METHOD_STORED;
  }
  if (sizes.packed < sizes.squeezed && sizes.packed < sizes.crunched) return METHOD_PACKED;
  if (sizes.squeezed < sizes.crunched) return METHOD_SQUEEZED;
  return METHOD_CRUNCHED;
}

namespace {

// What an output pass wrote and read.
struct Pass {
  std::uint32_t written = 0;
  PassRead read;
  bool write_failed = false;
};

// A sink that keeps what fits of a crunch and counts the rest away.
struct CrunchKeptSink {
  std::uint8_t* pos;
  std::uint8_t* end;
  void put(int c) {
    if (pos != end) [[likely]]
      *pos++ = static_cast<std::uint8_t>(c);
  }
};

static_assert(PACK_KEPT_SIZE % PACK_BLOCK == 0, "the kept bytes end where a block would");

// The measuring pass: the NCR-coded stream goes to the squeeze counts and a crunch that only
// keeps what fits, in one loop whose state stays in registers; the named state is stored back
// when the file is done. The source is kept while it fits. The packed size is the number of
// coded bytes, the sum of the counts.
[[gnu::flatten]] void analyze(EncoderState& s, ByteStream& source) {
  s.crunch.crunch_begin();
  CrunchKeptSink kept{s.kept_crunch.get(), s.kept_crunch.get() + PACK_KEPT_SIZE};
  CrunchEncoder<CrunchKeptSink> crunch(s.crunch, kept);
  s.squeeze.squeeze_init();
  std::uint32_t* counts = s.squeeze.squeeze_counts;
  auto emit = [&](int c) {
    ++counts[c];
    crunch.byte(c);
  };
  PassRead read;
  NcrRun ncr;
  // The source's start is read straight into the kept bytes, and counted from there; the rest
  // of a longer source a block at a time. A read comes back short only at the end.
  PackBlock block;
  const std::uint8_t* data = s.kept_source.get();
  std::size_t n = source.read(s.kept_source.get(), PACK_KEPT_SIZE);
  for (bool more = n == PACK_KEPT_SIZE;; more = n == PACK_BLOCK) {
    read.crc = crc_block(read.crc, data, n);
    // In the blocks an output pass reads, the empty one at the end included: a fingerprint
    // depends on where the blocks begin.
    std::size_t at = 0, part = 0;
    do {
      part = std::min(PACK_BLOCK, n - at);
      read.fingerprint = fingerprint_block(read.fingerprint, data + at, part);
      at += part;
    } while (at < n);
    if (!more && part == PACK_BLOCK)
      read.fingerprint = fingerprint_block(read.fingerprint, data, 0);
    read.length += static_cast<std::uint32_t>(n);
    ncr_encode_block(ncr, data, n, emit);
    if (!more) break;
    n = pack_refill(source, block);
    data = block.bytes;
  }
  ncr_encode_finish(ncr, emit);
  crunch.end();
  s.kept = Kept::source;
  crunch.store(s.crunch);
  s.pack_crc = read.crc;
  s.pack_length = read.length;
  s.pack_fingerprint = read.fingerprint;

  std::uint32_t packed = 0;
  for (int c = 0; c < 256; ++c) packed += counts[c];
  s.squeeze.squeeze_weigh_counts();
  s.sizes.squeezed = s.squeeze.squeeze_estimate();
  s.sizes.crunched = static_cast<std::int32_t>(crunch.out_count);
  s.sizes.stored = static_cast<std::int32_t>(read.length);
  s.sizes.packed = static_cast<std::int32_t>(packed);
}

Pass write_stored(ByteStream& source, ByteStream& archive) {
  Pass pass;
  pack_each_block<false>(source, pass.read, [&](const std::uint8_t* data, std::size_t n) {
    if (!archive.write(data, n)) pass.write_failed = true;
    return !pass.write_failed;
  });
  pass.written = pass.read.length;
  return pass;
}

template <class Blocks>
[[gnu::flatten]] Pass write_packed(Blocks& blocks, ByteStream& archive) {
  PackBlock out_block;
  PackSink out{archive, out_block};
  Pass pass;
  std::uint32_t written = 0;
  auto emit = [&](int c) {
    out.put(c);
    ++written;
  };
  ncr_encode_blocks(blocks, emit, [&] { return !out.failed(); });
  pass.write_failed = !out.finish();
  pass.written = written;
  return pass;
}

[[gnu::flatten]] Pass write_crunched(EncoderState& s, ByteStream& source, ByteStream& archive) {
  PackBlock out_block;
  PackSink out{archive, out_block};
  s.crunch.crunch_begin();
  CrunchEncoder<PackSink> crunch(s.crunch, out);
  auto emit = [&](int c) { crunch.byte(c); };
  Pass pass;
  ncr_encode_source<false>(source, emit, pass.read, [&] { return !out.failed(); });
  crunch.end();
  pass.write_failed = !out.finish();
  crunch.store(s.crunch);
  pass.written = crunch.out_count;
  return pass;
}

// Writes data from memory: what the measuring pass read, so nothing is checked.
Pass write_kept_bytes(const EncoderState& s, const std::uint8_t* data, std::size_t size,
                      ByteStream& archive) {
  Pass pass;
  pass.read.fingerprint = s.pack_fingerprint;
  pass.read.length = s.pack_length;
  pass.write_failed = !archive.write(data, size);
  pass.written = static_cast<std::uint32_t>(size);
  return pass;
}

// The entry written by the method measured: from the source kept by the measuring pass when
// kept is true, else from source (rewound); a crunch the measuring pass kept is never made again.
Pass write_by_method(EncoderState& s, ByteStream& source, bool kept, ByteStream& archive,
                     const PackMeasure& measure) {
  const std::uint8_t* data = s.kept_source.get();
  switch (measure.method) {
    case METHOD_STORED:
      return kept ? write_kept_bytes(s, data, measure.length, archive)
                  : write_stored(source, archive);
    case METHOD_PACKED: {
      if (kept) {
        KeptBlocks blocks{data, measure.length};
        Pass pass = write_packed(blocks, archive);
        pass.read = PassRead{0, s.pack_fingerprint, s.pack_length};
        return pass;
      }
      Pass pass;
      StreamBlocks blocks{source, pass.read};
      Pass written = write_packed(blocks, archive);
      written.read = pass.read;
      return written;
    }
    case METHOD_SQUEEZED: {
      SqueezeWritten w = kept ? squeeze_entry(s.squeeze, data, measure.length, archive)
                              : squeeze_entry(s.squeeze, source, archive);
      if (kept) w.read = PassRead{0, s.pack_fingerprint, s.pack_length};
      return Pass{w.size, w.read, w.write_failed};
    }
    default:
      break;
  }
  if (s.kept == Kept::source && measure.size <= PACK_KEPT_SIZE) {
    return write_kept_bytes(s, s.kept_crunch.get(), measure.size, archive);
  }
  return write_crunched(s, source, archive);
}

// Whether the measuring pass kept what the entry is written from: the whole source, or the
// crunch of a crunched entry.
bool entry_kept(const EncoderState& s, const PackMeasure& measure) {
  if (s.kept != Kept::source) return false;
  return measure.length <= PACK_KEPT_SIZE ||
         (measure.method == METHOD_CRUNCHED && measure.size <= PACK_KEPT_SIZE);
}

// A stream that writes into a block of memory of a known size.
class FixedSink final : public ByteStream {
 public:
  FixedSink(std::uint8_t* data, std::size_t size) {
    wpos_ = data;
    wend_ = data + size;
  }
  bool seek(std::int64_t, Whence) override { return false; }
  std::int64_t tell() override { return -1; }
  bool flush() override { return true; }

 protected:
  int underflow() override { return -1; }
  int overflow(int) override { return -1; }
};

}  // namespace

Encoder::Encoder() : state_(std::make_unique<EncoderState>()) {}
Encoder::~Encoder() = default;

EncodeStatus Encoder::measure(ByteStream& source, PackMeasure& measure) {
  EncoderState& s = *state_;
  analyze(s, source);
  if (source.read_failed()) return EncodeStatus::read_failed;
  if (!source.seek(0, Whence::set)) return EncodeStatus::rewind_failed;
  measure.method = pack_choose(s.sizes);
  measure.crc = s.pack_crc;
  measure.length = s.pack_length;
  switch (measure.method) {
    case METHOD_STORED:
      measure.size = static_cast<std::uint32_t>(s.sizes.stored);
      break;
    case METHOD_PACKED:
      measure.size = static_cast<std::uint32_t>(s.sizes.packed);
      break;
    case METHOD_SQUEEZED:
      measure.size = static_cast<std::uint32_t>(s.sizes.squeezed);
      break;
    default:
      measure.size = static_cast<std::uint32_t>(s.sizes.crunched);
      break;
  }
  return EncodeStatus::ok;
}

EncodeStatus Encoder::write(ByteStream& source, ByteStream& archive, const PackMeasure& measure,
                            EntryHeader& header) {
  EncoderState& s = *state_;
  header.crc = measure.crc;
  header.length = measure.length;
  // The size recorded is what the output pass actually wrote; the CRC and length are those of
  // the measuring pass, so an output pass that read other bytes makes an untrue entry, and the
  // caller is told instead. Written from what the measuring pass kept, nothing is read again.
  Pass pass;
  if (s.kept == Kept::entry) {
    pass = write_kept_bytes(s, s.kept_source.get(), s.kept_size, archive);
  } else {
    const bool kept = entry_kept(s, measure) && measure.length <= PACK_KEPT_SIZE;
    pass = write_by_method(s, source, kept, archive, measure);
  }
  header.size = pass.written;
  if (pass.write_failed) return EncodeStatus::write_failed;
  if (source.read_failed()) return EncodeStatus::read_failed;
  if (pass.read.fingerprint != s.pack_fingerprint || pass.read.length != measure.length) {
    return EncodeStatus::source_changed;
  }
  return EncodeStatus::ok;
}

MeasuredPass::MeasuredPass() = default;
MeasuredPass::~MeasuredPass() = default;

std::size_t MeasuredPass::held_bytes() const {
  return (squeeze_ ? sizeof(SqueezeModel) : 0) + entry_.capacity();
}

void MeasuredPass::clear() {
  squeeze_.reset();
  entry_ = std::vector<std::uint8_t>();
  entry_kept_ = false;
}

void Encoder::save(const PackMeasure& measure, MeasuredPass& pass) const {
  // Only read: of the state, write_by_method changes only the crunch of an entry not kept.
  EncoderState& s = *state_;
  pass.clear();
  pass.crc_ = s.pack_crc;
  pass.length_ = s.pack_length;
  pass.fingerprint_ = s.pack_fingerprint;
  if (entry_kept(s, measure)) {
    // The entry itself, made now from memory: its write is a copy.
    pass.entry_.resize(measure.size);
    FixedSink sink(pass.entry_.data(), pass.entry_.size());
    MemoryView unread(nullptr, 0);  // a kept entry reads no source
    write_by_method(s, unread, measure.length <= PACK_KEPT_SIZE, sink, measure);
    pass.entry_kept_ = true;
  } else if (measure.method == METHOD_SQUEEZED) {
    pass.squeeze_ = std::make_unique<SqueezeModel>(s.squeeze);
  }
}

void Encoder::restore(const MeasuredPass& pass) {
  EncoderState& s = *state_;
  s.pack_crc = pass.crc_;
  s.pack_length = pass.length_;
  s.pack_fingerprint = pass.fingerprint_;
  if (pass.entry_kept_) {
    if (!pass.entry_.empty())
      std::memcpy(s.kept_source.get(), pass.entry_.data(), pass.entry_.size());
    s.kept_size = static_cast<std::uint32_t>(pass.entry_.size());
    s.kept = Kept::entry;
    return;
  }
  s.kept = Kept::nothing;
  if (pass.squeeze_) s.squeeze = *pass.squeeze_;
}

EncodeResult encode_entry(Encoder& encoder, ByteStream& source, ByteStream& archive,
                          EntryHeader& header) {
  PackMeasure measure;
  EncodeStatus status = encoder.measure(source, measure);
  if (status == EncodeStatus::ok) status = encoder.write(source, archive, measure, header);
  return EncodeResult{status, measure.method};
}

}  // namespace keg
