// The unpacking driver: one pipeline per method, each a loop over the whole entry that keeps
// its state in locals, ending in an UnpackOutput, and the checks at the end.
#include <cstdint>
#include <cstring>

#include "byte_sink.h"
#include "decoder.h"
#include "engine.h"
#include "ncr.h"
#include "uncrunch.h"
#include "unpack_io.h"
#include "unsqueeze.h"

namespace keg {
namespace {

// The output position and the NCR state of one loop, in locals: stores through the position
// cannot be taken for changes to anything the loop keeps. done() puts them back.
template <class Sink>
struct LoopOutput {
  LoopOutput(UnpackOutput<Sink>& output, NcrDecoder& decoder)
      : out(output), pos(output.pos), block_end(output.block_end()), ncr(decoder) {}

  UnpackOutput<Sink>& out;
  std::uint8_t* pos;
  std::uint8_t* const block_end;
  NcrDecoder ncr;

  // False once the sink has refused a block or the data have run past the entry's length: the
  // loop stops there.
  bool make_room() {
    if (pos >= block_end) [[unlikely]] {
      pos = pass_on(out, pos);
      return !out.stopped();
    }
    return true;
  }
  // Once a block, out of the loops' way: neither the loop's position nor its state need leave
  // their registers for it.
  [[gnu::noinline, gnu::cold]] static std::uint8_t* pass_on(UnpackOutput<Sink>& output,
                                                            std::uint8_t* at) {
    output.pos = at;
    output.flush();
    return output.pos;
  }
  void done(NcrDecoder& decoder) {
    out.pos = pos;
    decoder = ncr;
  }
};

// Each decoding loop is a function of its own, so that its state has the registers to itself.
template <class Sink>
[[gnu::noinline]] DecodeStatus unsqueeze_entry(DecoderState& s, ByteStream& in,
                                               UnpackOutput<Sink>& out, std::uint32_t packed_size) {
  if (!s.unsqueeze.unsqueeze_read_tree(in)) return DecodeStatus::invalid_tree;
  PackedWindow input(in, packed_size);
  LoopOutput<Sink> loop{out, s.ncr};
  unsqueeze_decode(s.unsqueeze, input, [&](int symbol) {
    if (!loop.make_room()) return false;
    loop.ncr.step(symbol, loop.pos);
    return true;
  });
  loop.done(s.ncr);
  s.unpack_remaining = input.remaining();
  return DecodeStatus::ok;
}

template <class Sink>
[[gnu::noinline]] DecodeStatus uncrunch_plain_entry(DecoderState& s, ByteStream& in,
                                                    UnpackOutput<Sink>& out,
                                                    std::uint32_t packed_size) {
  PackedWindow input(in, packed_size);
  LoopOutput<Sink> loop{out, s.ncr};
  bool whole = uncrunch_decode(s.uncrunch, input, [&](const std::uint8_t* data, std::size_t count) {
    if (!loop.make_room()) return false;
    std::memcpy(loop.pos, data, count);
    loop.pos += count;
    return true;
  });
  loop.done(s.ncr);
  s.unpack_remaining = input.remaining();
  return whole ? DecodeStatus::ok : DecodeStatus::looping_links;
}

template <class Sink>
[[gnu::noinline]] DecodeStatus uncrunch_entry(DecoderState& s, ByteStream& in,
                                              UnpackOutput<Sink>& out, std::uint32_t packed_size) {
  PackedWindow input(in, packed_size);
  LoopOutput<Sink> loop{out, s.ncr};
  bool whole = uncrunch_decode(s.uncrunch, input, [&](const std::uint8_t* data, std::size_t count) {
    // A string that cannot make more than SLACK bytes needs one look at the room.
    constexpr std::size_t short_string = UnpackOutput<Sink>::SLACK / NCR_MAX_RUN;
    if (count <= short_string) {
      if (!loop.make_room()) return false;
      for (std::size_t i = 0; i < count; ++i) loop.ncr.step(data[i], loop.pos);
      return true;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (!loop.make_room()) return false;
      loop.ncr.step(data[i], loop.pos);
    }
    return true;
  });
  loop.done(s.ncr);
  s.unpack_remaining = input.remaining();
  return whole ? DecodeStatus::ok : DecodeStatus::looping_links;
}

template <class Sink>
DecodeStatus run_pipeline(DecoderState& s, ByteStream& in, UnpackOutput<Sink>& out, int method,
                          std::uint32_t packed_size) {
  switch (method) {
    case METHOD_STORED_OLD:
    case METHOD_STORED: {
      std::uint32_t remaining = packed_size;
      while (remaining > 0) {
        if (out.full() && !out.flush()) break;
        std::size_t wanted = remaining < out.room() ? remaining : out.room();
        std::size_t got = in.read(out.pos, wanted);
        out.pos += got;
        remaining -= static_cast<std::uint32_t>(got);
        if (got != wanted) break;
      }
      s.unpack_remaining = remaining;
      return DecodeStatus::ok;
    }
    case METHOD_PACKED: {
      NcrDecoder ncr = s.ncr;
      PackedWindow input(in, packed_size);
      while (input.get() >= 0) {
        --input.pos;  // the byte looked at goes with its block
        if (!ncr.block(input.pos, input.end, out)) break;
        input.pos = input.end;
      }
      s.ncr = ncr;
      s.unpack_remaining = input.remaining();
      return DecodeStatus::ok;
    }
    case METHOD_SQUEEZED:
      return unsqueeze_entry(s, in, out, packed_size);
    case METHOD_CRUNCHED_PLAIN:
      return uncrunch_plain_entry(s, in, out, packed_size);
    case METHOD_CRUNCHED:
      return uncrunch_entry(s, in, out, packed_size);
    default:
      return DecodeStatus::unknown_method;
  }
}

// Everything unpacked before a decoder gives up reaches the sink, up to the entry's length.
template <class Sink>
DecodeStatus unpack_into(DecoderState& s, ByteStream& in, Sink& sink, int method,
                         const EntryHeader& header) {
  UnpackOutput<Sink> out(sink, header.length);
  DecodeStatus status = run_pipeline(s, in, out, method, header.size);
  out.flush();
  s.unpack_crc = out.crc();
  s.unpack_length = out.total;
  s.unpack_overran = out.overran();
  if (sink.failed) return DecodeStatus::write_failed;
  return status;
}

}  // namespace

Decoder::Decoder() : state_(std::make_unique<DecoderState>()) {}
Decoder::~Decoder() = default;

DecodeResult decode_entry(Decoder& decoder, ByteStream& in, ByteStream* out,
                          const EntryHeader& header, int method) {
  DecoderState& s = decoder.state();
  // A repeat code before any literal repeats a 0 byte, whatever an earlier entry left behind,
  // so that an entry decodes the same wherever it stands in the archive.
  s.ncr = NcrDecoder{};
  DecodeResult result;
  if (out != nullptr) {
    StreamSink sink{*out};
    result.status = unpack_into(s, in, sink, method, header);
  } else {
    NoSink sink;
    result.status = unpack_into(s, in, sink, method, header);
  }
  // A failed write stops the loop at once, so it comes before any failure of a later read.
  if (in.read_failed() && result.status != DecodeStatus::write_failed) {
    result.status = DecodeStatus::read_failed;
    return result;
  }
  if (result.status != DecodeStatus::ok) return result;
  // The CRC alone would pass data of another length that happen to share it; the header's
  // length is what the list shows and what the file is taken to be. Data cut off at the length
  // are checked as what came out: the bytes kept.
  result.crc_differs = header.crc != s.unpack_crc;
  result.length_differs = s.unpack_overran || s.unpack_length != header.length;
  if (result.crc_differs || result.length_differs) result.status = DecodeStatus::check_failed;
  return result;
}

}  // namespace keg
