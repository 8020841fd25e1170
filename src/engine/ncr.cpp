/*
 * Keeps the NCR coding state between calls, hands each byte to the sink overload of
 * ncr_decode_byte, with NoSink for a null sink, and reports bad states through fatal_error, which
 * throws.
 */
#include "ncr.h"

#include "fatal.h"

namespace keg {

int ncr_encode_state = 0;
int ncr_encode_last = -1;
int ncr_encode_run = 1;
int ncr_encode_lookahead = -1;

int ncr_decode_state = 0;
int ncr_decode_last = 0;

void ncr_bad_encode_state() { fatal_error("Bug - bad ncr state\n"); }

void ncr_bad_decode_state(int state) { fatal_error("Bad NCR unpacking state (%d)", state); }

void ncr_decode_byte(int value, ByteStream* sink) {
  if (sink != nullptr) {
    StreamSink out{*sink};
    ncr_decode_byte(value, out);
  } else {
    NoSink out;
    ncr_decode_byte(value, out);
  }
}

}  // namespace keg
