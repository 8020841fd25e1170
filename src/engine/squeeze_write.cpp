// The squeezed body: tree header, then the bit stream of the codes.
#include "block_io.h"
#include "crc.h"
#include "ncr.h"
#include "squeeze.h"

namespace keg {
namespace {

void put_word(ByteStream& out, int value) {
  // The header's writes are checked like the bit stream's: a short header would leave an entry
  // that no reader can walk past.
  if (out.put(value & 0xFF) < 0 || out.put((value >> 8) & 0xFF) < 0) write_fail();
}

int child_value(int index) { return index < SQUEEZE_SYMBOLS ? -(index + 1) : squeeze_root - index; }

}  // namespace

std::int32_t squeeze_write_tree(ByteStream& out) {
  int n = squeeze_root > SQUEEZE_END ? squeeze_root - SQUEEZE_END : 0;
  put_word(out, n);
  for (int j = 0; j < n; ++j) {
    const SqueezeNode& node = squeeze_nodes[squeeze_root - j];
    put_word(out, child_value(node.left));
    put_word(out, child_value(node.right));
  }
  return 4 * n + 2;
}

int squeeze_next_byte(ByteStream& source) {
  // The output state is worked on in locals and stored back on return: the source's refill is
  // an opaque call, across which the compiler would otherwise keep the globals in memory.
  int symbol = squeeze_out_symbol;
  int left = squeeze_out_left;
  unsigned code = squeeze_out_code;
  int byte = 0;
  int free_bits = 8;
  int result;
  for (;;) {
    if (left >= free_bits) {
      byte |= static_cast<int>(code << (8 - free_bits));
      code = (code & 0xFFFFu) >> free_bits;
      left -= free_bits;
      result = byte & 0xFF;
      break;
    }
    if (left > 0) {
      byte |= static_cast<int>(code << (8 - free_bits));
      free_bits -= left;
      left = 0;
    }
    if (symbol == SQUEEZE_END) {
      left = 0;
      result = free_bits == 8 ? -1 : byte & 0xFF;
      break;
    }
    int c = ncr_encode_next(source);
    symbol = c < 0 ? SQUEEZE_END : c;
    code = squeeze_code[symbol];
    left = squeeze_code_length[symbol];
  }
  squeeze_out_symbol = symbol;
  squeeze_out_left = left;
  squeeze_out_code = static_cast<std::uint16_t>(code);
  return result;
}

// The same bytes as squeeze_next_byte gives, made a code at a time: the codes go into a bit
// accumulator from bit 0 upward and leave it a byte at a time, the last byte padded with 0 bits.
[[gnu::flatten]] std::int32_t squeeze_entry(ByteStream& source, ByteStream& out) {
  std::uint32_t count = static_cast<std::uint32_t>(squeeze_write_tree(out));
  PackBlock out_block;
  PackSink sink{out, out_block};
  std::uint64_t bits = 0;
  int held = 0;
  // Codes are at most 16 bits, so the accumulator never holds more than 47.
  auto emit = [&](int symbol) {
    bits |= static_cast<std::uint64_t>(squeeze_code[symbol]) << held;
    held += squeeze_code_length[symbol];
    if (held >= 32) {
      sink.put_le32(static_cast<std::uint32_t>(bits));
      bits >>= 32;
      held -= 32;
      count += 4;
    }
  };
  std::uint16_t crc = 0;
  std::uint32_t length = 0;
  ncr_encode_source(source, emit, crc, length);
  emit(SQUEEZE_END);
  for (; held > 0; held -= 8, bits >>= 8, ++count) sink.put(static_cast<int>(bits & 0xFF));
  sink.finish();
  squeeze_out_symbol = SQUEEZE_END;
  squeeze_out_left = 0;
  return static_cast<std::int32_t>(count);
}

}  // namespace keg
