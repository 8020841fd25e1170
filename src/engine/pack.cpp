// The packing driver: one measuring pass feeds every method's counter at once, then the file is
// read again and written by the method that came out smallest.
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

// The measuring pass: the NCR-coded stream goes to the squeeze counts and a crunch that only
// keeps what fits, in one loop whose state stays in registers; the named state is stored back
// when the file is done. The packed size is the number of coded bytes, the sum of the counts.
[[gnu::flatten]] void analyze(EncoderState& s, ByteStream& source) {
  s.crunch.crunch_begin();
  CrunchKeptSink kept{s.crunch_kept, s.crunch_kept + CRUNCH_KEPT_SIZE};
  CrunchEncoder<CrunchKeptSink> crunch(s.crunch, kept);
  s.squeeze.squeeze_init();
  std::uint32_t* counts = s.squeeze.squeeze_counts;
  auto emit = [&](int c) {
    ++counts[c];
    crunch.byte(c);
  };
  PassRead read;
  ncr_encode_source<true>(source, emit, read, [] { return true; });
  crunch.end();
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

[[gnu::flatten]] Pass write_packed(ByteStream& source, ByteStream& archive) {
  PackBlock out_block;
  PackSink out{archive, out_block};
  Pass pass;
  std::uint32_t written = 0;
  auto emit = [&](int c) {
    out.put(c);
    ++written;
  };
  ncr_encode_source<false>(source, emit, pass.read, [&] { return !out.failed(); });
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
  // caller is told instead.
  Pass pass;
  pass.read.fingerprint = s.pack_fingerprint;
  pass.read.length = measure.length;
  switch (measure.method) {
    case METHOD_STORED:
      pass = write_stored(source, archive);
      break;
    case METHOD_PACKED:
      pass = write_packed(source, archive);
      break;
    case METHOD_SQUEEZED: {
      SqueezeWritten w = squeeze_entry(s.squeeze, source, archive);
      pass = Pass{w.size, w.read, w.write_failed};
      break;
    }
    default:
      if (measure.size <= CRUNCH_KEPT_SIZE) {
        // Written from the measuring pass: no second read, so nothing can have changed.
        pass.write_failed = !archive.write(s.crunch_kept, measure.size);
        pass.written = measure.size;
      } else {
        pass = write_crunched(s, source, archive);
      }
      break;
  }
  s.pack_pass_fingerprint = pass.read.fingerprint;
  s.pack_pass_length = pass.read.length;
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
  return (squeeze_ ? sizeof(SqueezeModel) : 0) + crunch_kept_.capacity();
}

void MeasuredPass::clear() {
  squeeze_.reset();
  crunch_kept_ = std::vector<std::uint8_t>();
}

void Encoder::save(const PackMeasure& measure, MeasuredPass& pass) const {
  const EncoderState& s = *state_;
  pass.clear();
  pass.crc_ = s.pack_crc;
  pass.length_ = s.pack_length;
  pass.fingerprint_ = s.pack_fingerprint;
  if (measure.method == METHOD_SQUEEZED) {
    pass.squeeze_ = std::make_unique<SqueezeModel>(s.squeeze);
  } else if (measure.method == METHOD_CRUNCHED && measure.size <= CRUNCH_KEPT_SIZE) {
    pass.crunch_kept_.assign(s.crunch_kept, s.crunch_kept + measure.size);
  }
}

void Encoder::restore(const MeasuredPass& pass) {
  EncoderState& s = *state_;
  s.pack_crc = pass.crc_;
  s.pack_length = pass.length_;
  s.pack_fingerprint = pass.fingerprint_;
  if (pass.squeeze_) s.squeeze = *pass.squeeze_;
  if (!pass.crunch_kept_.empty()) {
    std::memcpy(s.crunch_kept, pass.crunch_kept_.data(), pass.crunch_kept_.size());
  }
}

EncodeResult encode_entry(Encoder& encoder, ByteStream& source, ByteStream& archive,
                          EntryHeader& header) {
  PackMeasure measure;
  EncodeStatus status = encoder.measure(source, measure);
  if (status == EncodeStatus::ok) status = encoder.write(source, archive, measure, header);
  return EncodeResult{status, measure.method};
}

}  // namespace keg
