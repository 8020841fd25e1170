// The squeezed body: tree header, then the bit stream of the codes.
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
  int byte = 0;
  int free_bits = 8;
  for (;;) {
    if (squeeze_out_left >= free_bits) {
      byte |= squeeze_out_code << (8 - free_bits);
      squeeze_out_code = static_cast<std::uint16_t>(squeeze_out_code >> free_bits);
      squeeze_out_left -= free_bits;
      return byte & 0xFF;
    }
    if (squeeze_out_left > 0) {
      byte |= squeeze_out_code << (8 - free_bits);
      free_bits -= squeeze_out_left;
      squeeze_out_left = 0;
    }
    if (squeeze_out_symbol == SQUEEZE_END) {
      squeeze_out_left = 0;
      return free_bits == 8 ? -1 : byte & 0xFF;
    }
    int c = ncr_encode_next(source);
    squeeze_out_symbol = c < 0 ? SQUEEZE_END : c;
    squeeze_out_code = squeeze_code[squeeze_out_symbol];
    squeeze_out_left = squeeze_code_length[squeeze_out_symbol];
  }
}

std::int32_t squeeze_entry(ByteStream& source, ByteStream& out) {
  std::uint32_t count = static_cast<std::uint32_t>(squeeze_write_tree(out));
  for (int b; (b = squeeze_next_byte(source)) != -1; ++count) {
    if (out.put(b) < 0) write_fail();
  }
  return static_cast<std::int32_t>(count);
}

}  // namespace keg
