// The unpacking driver: one pull pipeline per method, ending in unpack_write_byte, and the CRC
// comparison at the end.
#include <cstdint>

#include "crc.h"
#include "engine.h"
#include "ncr.h"
#include "uncrunch.h"
#include "unsqueeze.h"

namespace keg {
namespace {

// Returns false for a method that cannot be unpacked.
template <class Sink>
bool run_pipeline(ByteStream& in, Sink& sink, int method) {
  switch (method) {
    case METHOD_STORED_OLD:
    case METHOD_STORED:
      for (int c; (c = unpack_read_byte(in)) != -1;) unpack_write_byte(c, sink);
      return true;
    case METHOD_PACKED:
      for (int c; (c = unpack_read_byte(in)) != -1;) ncr_decode_byte(c, sink);
      return true;
    case METHOD_SQUEEZED:
      unsqueeze_read_tree(in);
      for (int c; (c = unsqueeze_next(in)) != -1;) ncr_decode_byte(c, sink);
      return true;
    case METHOD_CRUNCHED_PLAIN:
      uncrunch_begin();
      for (int c; (c = uncrunch_next_byte(in)) != -1;) unpack_write_byte(c, sink);
      return true;
    case METHOD_CRUNCHED:
      uncrunch_begin();
      for (int c; (c = uncrunch_next_byte(in)) != -1;) ncr_decode_byte(c, sink);
      return true;
    default:
      return false;
  }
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

  bool known;
  if (out != nullptr) {
    StreamSink sink{*out};
    known = run_pipeline(in, sink, method);
  } else {
    NoSink sink;
    known = run_pipeline(in, sink, method);
  }

  bool warn = report.warnings && report.console != nullptr;
  auto name = header.name_view();
  int name_length = static_cast<int>(name.size());
  if (!known) {
    if (warn) {
      print_to(*report.console, "I don't know how to unpack file %.*s\n", name_length, name.data());
      print_to(*report.console, "I think you need a newer version of KEG\n");
    }
    in.seek(static_cast<std::int64_t>(header.size), Whence::current);
    return 1;
  }
  if (header.crc == unpack_crc) return 0;
  if (warn)
    print_to(*report.console, "WARNING: File %.*s fails CRC check\n", name_length, name.data());
  return 1;
}

}  // namespace keg
