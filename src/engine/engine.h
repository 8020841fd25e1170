// The packing engine's public interface: an encoder that packs one entry at a time and a decoder
// that unpacks one entry at a time.
//
// Each object owns every table and counter its work needs (allocated once, when it is made) and
// shares nothing with any other, so two objects may work at once on two threads. Make one per
// run (per thread) and reuse it for every entry. The engine reads from a source stream and
// writes to a sink stream; it never opens a file, knows nothing of the command line, prints
// nothing and throws nothing: every outcome is a result for the caller to report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "byte_stream.h"
#include "entry_header.h"

namespace keg {

struct EncoderState;
struct DecoderState;
struct SqueezeModel;

enum class EncodeStatus {
  ok,
  read_failed,     // a read of the source failed
  rewind_failed,   // the source could not be moved back to its start after measuring
  write_failed,    // the archive refused a write
  source_changed,  // the output pass read other bytes than the measuring pass
};

// What the measuring pass found: the method that gives the fewest bytes and the entry's sizes.
struct PackMeasure {
  int method = METHOD_STORED;  // METHOD_STORED, _PACKED, _SQUEEZED or _CRUNCHED
  std::uint32_t size = 0;      // packed bytes the output pass will write
  std::uint16_t crc = 0;       // CRC of the source
  std::uint32_t length = 0;    // length of the source
};

// The most an encoder keeps of a source and of its crunch in its measuring pass, so that the
// output pass writes the entry from memory instead of reading the source and packing it again:
// a source this long or shorter (or whose crunch, when crunching wins, is this long or shorter)
// is read once. An encoder holds twice this; a MeasuredPass at most this.
inline constexpr std::size_t PACK_KEPT_SIZE = 512 * 1024;

// What an output pass needs of the measuring pass before it, taken out of an encoder so that
// the encoder may measure other sources before this one is written: the entry's packed bytes
// when the measure kept them, else the squeeze tree of a squeezed entry; and what the source
// read came to.
class MeasuredPass {
 public:
  MeasuredPass();
  ~MeasuredPass();
  MeasuredPass(const MeasuredPass&) = delete;
  MeasuredPass& operator=(const MeasuredPass&) = delete;

  // The memory it holds, in bytes.
  std::size_t held_bytes() const;
  // Lets go of what it holds.
  void clear();

 private:
  friend class Encoder;
  std::unique_ptr<SqueezeModel> squeeze_;
  std::vector<std::uint8_t> entry_;  // the packed bytes, when kept
  bool entry_kept_ = false;
  std::uint16_t crc_ = 0;
  std::uint32_t length_ = 0;
  std::uint64_t fingerprint_ = 0;
};

class Encoder {
 public:
  Encoder();
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Reads the whole of source (seekable, at its start) once, learns every method's exact size
  // and chooses; then moves source back to its start. ok, read_failed or rewind_failed.
  EncodeStatus measure(ByteStream& source, PackMeasure& measure);

  // Writes source (rewound) by the method measured at archive's position, and sets the header's
  // size, crc and length. It must follow this encoder's measure of the same source: an entry
  // the measuring pass kept (see PACK_KEPT_SIZE) is written from memory, without reading source,
  // and is then true to the bytes measured however the source has changed since. After a result
  // other than ok the bytes written make no entry.
  EncodeStatus write(ByteStream& source, ByteStream& archive, const PackMeasure& measure,
                     EntryHeader& header);

  // Takes what write needs out of this encoder's last measure (measure is what it gave), and
  // gives it back: write after restore(pass) writes as it would have right after that measure.
  void save(const PackMeasure& measure, MeasuredPass& pass) const;
  void restore(const MeasuredPass& pass);

  EncoderState& state() { return *state_; }

 private:
  std::unique_ptr<EncoderState> state_;
};

struct EncodeResult {
  EncodeStatus status;
  int method;  // the method written, when status is ok
};

// Both passes at once: measure, then write.
EncodeResult encode_entry(Encoder& encoder, ByteStream& source, ByteStream& archive,
                          EntryHeader& header);

enum class DecodeStatus {
  ok,              // unpacked; CRC and length match the header
  check_failed,    // unpacked, but the CRC or the length (or both) differ: see the flags
  unknown_method,  // a method with no decoder: nothing was read
  invalid_tree,    // the decode tree of a squeezed entry is no tree
  looping_links,   // the string links of a crunched entry loop
  read_failed,     // a read of the packed data failed
  write_failed,    // the sink refused a write
};

struct DecodeResult {
  DecodeStatus status = DecodeStatus::ok;
  bool crc_differs = false;
  bool length_differs = false;

  // The data are damaged past decoding: what came out until then has reached the sink.
  bool damaged() const {
    return status == DecodeStatus::invalid_tree || status == DecodeStatus::looping_links;
  }
};

class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  DecoderState& state() { return *state_; }

 private:
  std::unique_ptr<DecoderState> state_;
};

// Unpacks the entry whose packed data start at in's position, packed by method, into out (or
// nowhere when out is null), and checks the bytes against the header's CRC and length. At most
// the header's length of bytes comes out: data that run past it stop there and fail the length
// check, and the CRC is that of the bytes that came out. in is
// left anywhere from the data's start up to their end (the tree of a squeezed entry, which its
// size does not count, beyond): the caller moves it to the next entry. Bytes unpacked before a
// failure stay in out.
DecodeResult decode_entry(Decoder& decoder, ByteStream& in, ByteStream* out,
                          const EntryHeader& header, int method);

}  // namespace keg
