// NCR run-length layer: 0x90 is the flag; 0x90 0x00 is a literal 0x90 and 0x90 n (n >= 1) says
// the byte written before occurs n times in all.
//
// The encoder is driven by the source's blocks (ncr_encode_block, then ncr_encode_finish at the
// end): each raw byte costs one comparison and the coded bytes go to `emit` in order. A run ends
// at a different byte, at its 255th byte, or at the end; runs of 3 to 255 become byte, 0x90,
// count; 0x90 never starts a run, and the byte after it is always a literal.
// The decoder (NcrDecoder) is pushed coded bytes and writes what they stand for at an output
// position; its state is a loop's locals, loaded from and stored to the decoder object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace keg {

inline constexpr int NCR_FLAG = 0x90;
inline constexpr int NCR_MAX_RUN = 255;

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

// The decoder's state held in locals by the unpacking loops. The loops keep their output
// position in a local as well (pos), so that the bytes stored through it cannot be taken for
// changes to the state; out's room is checked before each step.
struct NcrDecoder {
  int ncr_decode_state = 0;  // 1 after a flag byte
  int ncr_decode_last = 0;   // the byte a repeat code repeats

  // One coded byte at pos (with room for a run of 254 behind it).
  void step(int value, std::uint8_t*& pos) {
    if (ncr_decode_state == 0) {
      if (value == NCR_FLAG) {
        ncr_decode_state = 1;
        return;
      }
      ncr_decode_last = value;
      *pos++ = static_cast<std::uint8_t>(value);
      return;
    }
    if (value == 0) {
      *pos++ = static_cast<std::uint8_t>(NCR_FLAG);
    } else if (value > 1) {
      std::memset(pos, ncr_decode_last, static_cast<std::size_t>(value - 1));
      pos += value - 1;
    }
    ncr_decode_state = 0;
  }

  // A block of coded bytes into out (an UnpackOutput): the literals between flags are copied
  // whole. False when out could not pass a block on.
  template <class Out>
  bool block(const std::uint8_t* in, const std::uint8_t* end, Out& out) {
    std::uint8_t* pos = out.pos;
    while (in < end) {
      if (pos >= out.block_end()) {
        out.pos = pos;
        if (!out.flush()) return false;
        pos = out.pos;
      }
      if (ncr_decode_state != 0) {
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
        ncr_decode_last = in[-1];
      }
      if (flag) {
        ncr_decode_state = 1;
        ++in;
      }
    }
    out.pos = pos;
    return true;
  }
};

}  // namespace keg
