// The packing engine's public interface: the two drivers that pack and unpack one entry.
//
// The engine reads from a source stream and writes to a sink stream; it never opens a file and
// knows nothing of the command line. Its own notes and warnings go to report.console, gated by
// report.notes and report.warnings. Failures it cannot work around (a failed write) end the run
// through fatal_error; damaged packed data never do: they are one entry's result.
#pragma once

#include "byte_stream.h"
#include "entry_header.h"
#include "fatal.h"

namespace keg {

struct EngineReport {
  ByteStream* console = nullptr;  // where notes and warnings go; none: nothing is printed
  bool notes = true;
  bool warnings = true;
};

// Packs the whole of source (seekable, at its start) into archive at its current position, by
// the smallest method. Sets header.size, header.crc and header.length, and returns the method
// chosen (METHOD_STORED, METHOD_PACKED, METHOD_SQUEEZED or METHOD_CRUNCHED); or one of the two
// results below, after which the bytes written make no entry (and "done." is not noted).
inline constexpr int ENCODE_READ_FAILED = -1;     // a read of source failed
inline constexpr int ENCODE_SOURCE_CHANGED = -2;  // the output pass read other bytes
int encode_entry(ByteStream& source, ByteStream& archive, EntryHeader& header,
                 const EngineReport& report);

// The results of decode_entry.
inline constexpr int DECODE_OK = 0;             // unpacked; CRC and length match the header
inline constexpr int DECODE_BAD_CHECK = 1;      // unpacked, but the CRC or the length differs;
                                                // or a method with no decoder
inline constexpr int DECODE_CANNOT_UNPACK = 2;  // the packed data are damaged past decoding
inline constexpr int DECODE_READ_FAILED = 3;    // a read of the packed data failed

// Unpacks the entry whose packed data start at in's position, packed by method, into out (or
// nowhere when out is null), and checks the bytes against the header's CRC and length; every
// failure is warned about by the entry's name. After a method with no decoder in is moved past
// the packed data; after data that cannot be unpacked it stands where the decoder gave up, and
// what was unpacked until then has reached out. DECODE_READ_FAILED when a read of in failed:
// nothing is said about the entry then.
int decode_entry(ByteStream& in, ByteStream* out, const EntryHeader& header, int method,
                 const EngineReport& report);

}  // namespace keg
