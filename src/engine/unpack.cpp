// The unpacking driver: one pipeline per method, each a loop over the whole entry that keeps
// its state in locals, ending in an UnpackOutput, and the CRC comparison at the end.
#include <cstdint>
#include <cstring>

#include "crc.h"
#include "engine.h"
#include "ncr.h"
#include "shown_name.h"
#include "uncrunch.h"
#include "unsqueeze.h"

namespace keg {
namespace {

// Reads up to capacity of the entry's packed bytes, as unpack_read_byte would deliver them, into
// data; false once there are no more. The stream stops at the same byte, and unpack_remaining
// ends where a read of one byte at a time leaves it: a stream that ends early costs it one more
// for the read that met the end.
bool read_block(ByteStream& in, std::uint8_t* data, std::size_t capacity, std::size_t& got) {
  got = 0;
  if (unpack_remaining == 0) return false;
  std::size_t wanted = unpack_remaining < capacity ? unpack_remaining : capacity;
  got = in.read(data, wanted);
  unpack_remaining -= static_cast<std::uint32_t>(got);
  if (got == wanted) return true;
  --unpack_remaining;
  return false;
}

// The output position and the NCR state of one loop, in locals: stores through the position
// cannot be taken for changes to anything the loop keeps. Whatever ends the loop, done puts
// them back; a decoder that ends the run also gives its window's unused bytes back first.
template <class Sink>
struct LoopOutput {
  explicit LoopOutput(UnpackOutput<Sink>& output)
      : out(output), pos(output.pos), block_end(output.block_end()) {}

  UnpackOutput<Sink>& out;
  std::uint8_t* pos;
  std::uint8_t* const block_end;
  NcrDecoder ncr;

  void make_room() {
    if (pos >= block_end) [[unlikely]] {
      out.pos = pos;
      out.flush();
      pos = out.pos;
    }
  }
  void done() {
    out.pos = pos;
    ncr.store();
  }
};

template <class Sink, class Decode>
void run_loop(UnpackOutput<Sink>& out, PackedWindow& input, Decode&& decode) {
  LoopOutput<Sink> loop{out};
  try {
    decode(loop);
  } catch (const FatalError&) {
    loop.done();
    input.finish();
    throw;
  }
  loop.done();
  input.finish();
}

// Returns false for a method that cannot be unpacked.
template <class Sink>
bool run_pipeline(ByteStream& in, UnpackOutput<Sink>& out, int method) {
  switch (method) {
    case METHOD_STORED_OLD:
    case METHOD_STORED:
      for (bool more = true; more;) {
        if (out.full()) out.flush();
        std::size_t got;
        more = read_block(in, out.pos, out.room(), got);
        out.pos += got;
      }
      return true;
    case METHOD_PACKED: {
      NcrDecoder ncr;
      std::uint8_t block[UnpackOutput<Sink>::BLOCK];
      for (bool more = true; more;) {
        std::size_t got;
        more = read_block(in, block, sizeof block, got);
        ncr.block(block, block + got, out);
      }
      ncr.store();
      return true;
    }
    case METHOD_SQUEEZED: {
      unsqueeze_read_tree(in);
      PackedWindow input(in);
      run_loop(out, input, [&](LoopOutput<Sink>& loop) {
        unsqueeze_decode(input, [&](int symbol) {
          loop.make_room();
          loop.ncr.step(symbol, loop.pos);
          return true;
        });
      });
      return true;
    }
    case METHOD_CRUNCHED_PLAIN: {
      PackedWindow input(in);
      run_loop(out, input, [&](LoopOutput<Sink>& loop) {
        uncrunch_decode(input, [&](const std::uint8_t* data, std::size_t count) {
          loop.make_room();
          std::memcpy(loop.pos, data, count);
          loop.pos += count;
        });
      });
      return true;
    }
    case METHOD_CRUNCHED: {
      PackedWindow input(in);
      run_loop(out, input, [&](LoopOutput<Sink>& loop) {
        uncrunch_decode(input, [&](const std::uint8_t* data, std::size_t count) {
          // A string that cannot make more than SLACK bytes needs one look at the room.
          constexpr std::size_t short_string = UnpackOutput<Sink>::SLACK / NCR_MAX_RUN;
          if (count <= short_string) {
            loop.make_room();
            for (std::size_t i = 0; i < count; ++i) loop.ncr.step(data[i], loop.pos);
            return;
          }
          for (std::size_t i = 0; i < count; ++i) {
            loop.make_room();
            loop.ncr.step(data[i], loop.pos);
          }
        });
      });
      return true;
    }
    default:
      return false;
  }
}

struct Unpacked {
  bool known = true;             // the method has a decoder
  const char* damage = nullptr;  // set when the data could not be unpacked to their end
  std::uint64_t length = 0;      // bytes unpacked
};

// Everything unpacked before a decoder gives up reaches the sink, as it would one byte at a
// time; a sink that refuses it ends the run with its own failure instead.
template <class Sink>
Unpacked unpack_into(ByteStream& in, Sink& sink, int method) {
  UnpackOutput<Sink> out(sink);
  Unpacked result;
  try {
    result.known = run_pipeline(in, out, method);
  } catch (const DamagedData& damaged) {
    result.damage = damaged.damage;
  } catch (const FatalError&) {
    out.flush();
    throw;
  }
  out.flush();
  result.length = out.total;
  return result;
}

}  // namespace

int decode_entry(ByteStream& in, ByteStream* out, const EntryHeader& header, int method,
                 const EngineReport& report) {
  unpack_crc = 0;
  unpack_remaining = header.size;
  ncr_decode_state = 0;
  // A repeat code before any literal repeats a 0 byte, whatever an earlier entry left behind,
  // so that an entry decodes the same wherever it stands in the archive.
  ncr_decode_last = 0;

  Unpacked unpacked;
  if (out != nullptr) {
    StreamSink sink{*out};
    unpacked = unpack_into(in, sink, method);
  } else {
    NoSink sink;
    unpacked = unpack_into(in, sink, method);
  }

  if (in.read_failed()) return DECODE_READ_FAILED;
  bool warn = report.warnings && report.console != nullptr;
  ShownName name(header);
  if (!unpacked.known) {
    if (warn) {
      print_to(*report.console, "I don't know how to unpack file %s\n", name.c_str());
      print_to(*report.console, "I think you need a newer version of KEG\n");
    }
    in.seek(static_cast<std::int64_t>(header.size), Whence::current);
    return DECODE_BAD_CHECK;
  }
  if (unpacked.damage != nullptr) {
    if (warn) {
      print_to(*report.console, "WARNING: File %s cannot be unpacked (%s)\n", name.c_str(),
               unpacked.damage);
    }
    return DECODE_CANNOT_UNPACK;
  }
  // The CRC alone would pass data of another length that happen to share it; the header's
  // length is what the list shows and what the file is taken to be.
  bool crc_fails = header.crc != unpack_crc;
  bool length_fails = unpacked.length != header.length;
  if (warn && crc_fails)
    print_to(*report.console, "WARNING: File %s fails CRC check\n", name.c_str());
  if (warn && length_fails)
    print_to(*report.console, "WARNING: File %s fails length check\n", name.c_str());
  return crc_fails || length_fails ? DECODE_BAD_CHECK : DECODE_OK;
}

}  // namespace keg
