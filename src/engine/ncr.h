// NCR run-length layer: 0x90 is the flag; 0x90 0x00 is a literal 0x90 and 0x90 n (n >= 1) says
// the byte written before occurs n times in all.
//
// The encoder is pulled: ncr_encode_next returns the next coded byte, or -1 for good, reading
// the source through pack_read_byte. Set ncr_encode_state to 0 before each pass over a file.
// The decoder is pushed: ncr_decode_byte takes one coded byte and writes what it stands for
// through unpack_write_byte. Set ncr_decode_state to 0 before each entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "byte_stream.h"
#include "crc.h"

namespace keg {

inline constexpr int NCR_FLAG = 0x90;
inline constexpr int NCR_MAX_RUN = 255;

extern int ncr_encode_state;      // 0..3
extern int ncr_encode_last;       // last source byte returned, -1 once the source is spent
extern int ncr_encode_run;        // equal bytes in the run being coded, 1..255
extern int ncr_encode_lookahead;  // the source byte that ended the run

extern int ncr_decode_state;  // 1 after a flag byte
extern int ncr_decode_last;   // the byte a repeat code repeats

[[noreturn]] void ncr_bad_encode_state();
[[noreturn]] void ncr_bad_decode_state(int state);

inline int ncr_encode_next(ByteStream& source) {
  switch (ncr_encode_state) {
    case 0:
      ncr_encode_last = pack_read_byte(source);
      ncr_encode_state = 1;
      return ncr_encode_last;
    case 1: {
      if (ncr_encode_last == NCR_FLAG) {
        ncr_encode_state = 0;
        return 0;
      }
      if (ncr_encode_last == -1) return -1;
      int run = 1;
      int next;
      while ((next = pack_read_byte(source)) == ncr_encode_last && run < NCR_MAX_RUN) ++run;
      ncr_encode_run = run;
      ncr_encode_lookahead = next;
      if (run == 1) {
        ncr_encode_last = next;
        return next;
      }
      if (run == 2) {
        ncr_encode_state = 2;
        return ncr_encode_last;
      }
      ncr_encode_state = 3;
      return NCR_FLAG;
    }
    case 2:
      ncr_encode_last = ncr_encode_lookahead;
      ncr_encode_state = 1;
      return ncr_encode_last;
    case 3:
      ncr_encode_state = 2;
      return ncr_encode_run;
    default:
      ncr_bad_encode_state();
  }
}

// The same coding, driven by the source's blocks instead of pulled a byte at a time, for the
// packing loops: each raw byte costs one comparison and the coded bytes go to `emit` in the
// order ncr_encode_next returns them. A run ends at a different byte, at its 255th byte, or
// at the end; 0x90 never starts a run, as in the pulled form.
struct NcrRun {
  int last = -1;  // byte of the run being counted; -1 after a flag byte and at the start
  int run = 0;    // its length so far, 1..255
};

template <class Emit>
inline void ncr_encode_run_end(NcrRun& r, Emit& emit) {
  if (r.run >= 2) [[unlikely]] {
    if (r.run == 2) {
      emit(r.last);
    } else {
      emit(NCR_FLAG);
      emit(r.run);
    }
  }
}

template <class Emit>
inline void ncr_encode_block(NcrRun& r, const std::uint8_t* data, std::size_t count, Emit& emit) {
  int last = r.last;
  int run = r.run;
  for (const std::uint8_t* end = data + count; data != end; ++data) {
    int b = *data;
    if (b == last && run < NCR_MAX_RUN) {
      ++run;
      continue;
    }
    NcrRun ended{last, run};
    ncr_encode_run_end(ended, emit);
    emit(b);
    if (b == NCR_FLAG) [[unlikely]] {
      emit(0);
      last = -1;
      run = 0;
    } else {
      last = b;
      run = 1;
    }
  }
  r.last = last;
  r.run = run;
}

template <class Emit>
inline void ncr_encode_finish(NcrRun& r, Emit& emit) {
  ncr_encode_run_end(r, emit);
  r = NcrRun{};
}

// What the pulled encoder's state is once a stream is spent.
inline void ncr_encoder_save_spent() {
  ncr_encode_state = 1;
  ncr_encode_last = -1;
  ncr_encode_lookahead = -1;
}

template <class Sink>
inline void ncr_decode_byte(int value, Sink& sink) {
  value &= 0xFF;
  if (ncr_decode_state == 0) {
    if (value == NCR_FLAG) {
      ncr_decode_state = 1;
      return;
    }
    ncr_decode_last = value;
    unpack_write_byte(value, sink);
    return;
  }
  if (ncr_decode_state != 1) [[unlikely]]
    ncr_bad_decode_state(ncr_decode_state);
  if (value == 0) {
    unpack_write_byte(NCR_FLAG, sink);
  } else {
    for (int i = 1; i < value; ++i) unpack_write_byte(ncr_decode_last, sink);
  }
  ncr_decode_state = 0;
}

// The same for a stream that may be absent.
void ncr_decode_byte(int value, ByteStream* sink);

// The decoder's state held in locals by the unpacking loops, which store it back when done. The
// loops keep their output position in a local as well (pos), so that the bytes stored through it
// cannot be taken for changes to the state; out's room is checked before each step.
struct NcrDecoder {
  int state = ncr_decode_state;
  int last = ncr_decode_last;

  void store() const {
    ncr_decode_state = state;
    ncr_decode_last = last;
  }

  // One coded byte, as ncr_decode_byte does it, at pos (with room for a run behind it).
  void step(int value, std::uint8_t*& pos) {
    if (state == 0) {
      if (value == NCR_FLAG) {
        state = 1;
        return;
      }
      last = value;
      *pos++ = static_cast<std::uint8_t>(value);
      return;
    }
    if (state != 1) [[unlikely]]
      bad_state();
    if (value == 0) {
      *pos++ = static_cast<std::uint8_t>(NCR_FLAG);
    } else if (value > 1) {
      std::memset(pos, last, static_cast<std::size_t>(value - 1));
      pos += value - 1;
    }
    state = 0;
  }

  // A block of coded bytes into out: the literals between flags are copied whole.
  template <class Out>
  void block(const std::uint8_t* in, const std::uint8_t* end, Out& out) {
    std::uint8_t* pos = out.pos;
    while (in < end) {
      if (pos >= out.block_end()) {
        out.pos = pos;
        out.flush();
        pos = out.pos;
      }
      if (state != 0) {
        step(*in++, pos);
        continue;
      }
      std::size_t span = static_cast<std::size_t>(end - in);
      std::size_t room = static_cast<std::size_t>(out.block_end() + Out::SLACK - pos);
      if (span > room) span = room;
      const void* flag = std::memchr(in, NCR_FLAG, span);
      std::size_t literals =
          flag ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(flag) - in) : span;
      if (literals > 0) {
        std::memcpy(pos, in, literals);
        pos += literals;
        in += literals;
        last = in[-1];
      }
      if (flag) {
        state = 1;
        ++in;
      }
    }
    out.pos = pos;
  }

 private:
  [[noreturn]] void bad_state() {
    store();
    ncr_bad_decode_state(state);
  }
};

}  // namespace keg
