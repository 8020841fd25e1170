// Writes the seed corpora of the fuzz targets: make_seeds <corpus directory>.
//
// Every seed is made here, from inputs chosen to reach each packing method, and archives
// assembled from real packed entries with the damage the readers must survive: names that try
// to leave the directory, names without their 0 byte, sizes past the end of the file, broken
// decode trees, looping string tables, stray bytes, cut headers. The seeds are committed;
// run this again only to change them.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

Bytes repeat(const Bytes& unit, std::size_t times) {
  Bytes out;
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

// Repeatable pseudo-random bytes drawn from `alphabet` (all 256 values when empty).
Bytes noise(std::size_t size, std::uint32_t seed, const char* alphabet = "") {
  Bytes out(size);
  std::size_t letters = std::strlen(alphabet);
  for (auto& b : out) {
    seed = seed * 1664525u + 1013904223u;
    auto r = static_cast<std::uint8_t>(seed >> 24);
    b = letters == 0 ? r : static_cast<std::uint8_t>(alphabet[r % letters]);
  }
  return out;
}

struct Packed {
  int method;
  keg::EntryHeader header;
  Bytes data;
};

Packed pack(const Bytes& input, const char* name) {
  keg::MemoryStream source(input.data(), input.size());
  keg::MemoryStream archive;
  Packed packed;
  std::strncpy(packed.header.name, name, sizeof packed.header.name);
  packed.header.date = 0x0EE9;  // 1987-07-09
  packed.header.time = 0x8C20;  // 17:33:00
  keg::Encoder encoder;
  packed.method = keg::encode_entry(encoder, source, archive, packed.header).method;
  packed.data.assign(archive.data(), archive.data() + archive.size());
  return packed;
}

void put16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// One entry header as it stands on disk; method 1 gets the short form.
void put_header(Bytes& out, int method, const keg::EntryHeader& h) {
  out.push_back(0x1A);
  out.push_back(static_cast<std::uint8_t>(method));
  out.insert(out.end(), h.name, h.name + sizeof h.name);
  put32(out, h.size);
  put16(out, h.date);
  put16(out, h.time);
  put16(out, h.crc);
  if (method != keg::METHOD_STORED_OLD) put32(out, h.length);
}

void put_entry(Bytes& out, const Packed& p) {
  put_header(out, p.method, p.header);
  out.insert(out.end(), p.data.begin(), p.data.end());
}

void put_end(Bytes& out) {
  out.push_back(0x1A);
  out.push_back(0x00);
}

std::string corpus_root;

void write_seed(const char* target, const std::string& name, const Bytes& bytes) {
  // The changing commands start from the same archives as the reading ones.
  if (std::strcmp(target, "archive_walk") == 0) write_seed("archive_change", name, bytes);
  std::string dir = corpus_root + "/" + target;
  mkdir(corpus_root.c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  std::string path = dir + "/" + name;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fclose(file);
}

// decode_entry seed: control byte (method, compare with no output, warnings on, exact size),
// the CRC, no size adjustment, the packed data.
Bytes decode_seed(int method, std::uint16_t crc, const Bytes& data, int size_mode = 0,
                  std::uint8_t adjust = 0) {
  Bytes out{static_cast<std::uint8_t>(method | 0x08 | 0x10 | size_mode << 5)};
  put16(out, crc);
  out.push_back(adjust);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A squeezed body from its node entries (pairs of child values) and bit stream.
Bytes squeeze_body(const std::vector<std::int16_t>& children, const Bytes& bits, int count = -1) {
  Bytes out;
  put16(out,
        static_cast<std::uint16_t>(count >= 0 ? count : static_cast<int>(children.size() / 2)));
  for (std::int16_t child : children) put16(out, static_cast<std::uint16_t>(child));
  out.insert(out.end(), bits.begin(), bits.end());
  return out;
}

// 12-bit codes packed two to three bytes, as crunched data holds them.
Bytes crunch_codes(const std::vector<int>& codes) {
  Bytes out;
  for (std::size_t i = 0; i < codes.size(); i += 2) {
    int a = codes[i];
    out.push_back(static_cast<std::uint8_t>(a >> 4));
    if (i + 1 < codes.size()) {
      int b = codes[i + 1];
      out.push_back(static_cast<std::uint8_t>((a & 0xF) << 4 | b >> 8));
      out.push_back(static_cast<std::uint8_t>(b));
    } else {
      out.push_back(static_cast<std::uint8_t>((a & 0xF) << 4));
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <corpus directory>\n");
    return 2;
  }
  corpus_root = argv[1];

  struct Input {
    const char* name;
    Bytes bytes;
  };
  const Bytes prose = text(
      "Archives keep many files in one, each packed by whichever method gives the fewest\n"
      "bytes. The same files always give the same archive bytes, so the archive can be\n"
      "compared, copied and tested without surprise.\n");
  const std::vector<Input> inputs = {
      {"empty", {}},
      {"abc", text("abc")},
      {"seven_a", text("AAAAAAA")},
      {"abababa", text("ABABABA")},
      {"flags", Bytes(40, 0x90)},
      {"flag_runs", text("XX\x90\x90\x90YYYYY\x90Z")},
      {"prose", prose},
      {"prose_x8", repeat(prose, 8)},
      {"ramp",
       [] {
         Bytes b;
         for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
         return b;
       }()},
      {"zeros", Bytes(1000, 0)},
      {"long_runs",
       repeat(text("QQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ"
                   "QQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ"
                   "QQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ"
                   "QQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQR"),
              3)},
      {"noise", noise(2048, 7)},
      {"skewed", noise(1500, 11, "eeeeeeeetttaaoinshrdlu \n")},
      {"no_runs", repeat(text("ABCDABCEABCF"), 60)},
      {"table_fill", noise(12000, 3, "abcdefghijklmnopqrstuvwxyz0123456789")},
  };

  for (const auto& input : inputs) write_seed("round_trip", input.name, input.bytes);

  // decode_entry: every method as the packer writes it, then the methods it never writes, then
  // damage of each kind a decoder must stop at.
  for (const auto& input : inputs) {
    Packed p = pack(input.bytes, "SEED");
    write_seed("decode_entry", std::string(input.name) + "_m" + std::to_string(p.method),
               decode_seed(p.method, p.header.crc, p.data));
    if (p.method == keg::METHOD_STORED) {
      write_seed("decode_entry", std::string(input.name) + "_m1",
                 decode_seed(keg::METHOD_STORED_OLD, p.header.crc, p.data));
    }
  }
  {
    // Input without 0x90 and without runs: its NCR coding is itself, so the crunched data of
    // method 6 are also those of method 5.
    Packed p = pack(repeat(text("ABCDABCEABCF"), 60), "SEED");
    write_seed("decode_entry", "plain_crunch_m5",
               decode_seed(keg::METHOD_CRUNCHED_PLAIN, p.header.crc, p.data));
    write_seed("decode_entry", "plain_crunch_short_m6",
               decode_seed(keg::METHOD_CRUNCHED, p.header.crc, p.data, 1, 7));
    write_seed("decode_entry", "plain_crunch_past_end_m6",
               decode_seed(keg::METHOD_CRUNCHED, p.header.crc, p.data, 2, 200));
    write_seed("decode_entry", "plain_crunch_huge_m6",
               decode_seed(keg::METHOD_CRUNCHED, p.header.crc, p.data, 3, 0));
  }
  write_seed("decode_entry", "unknown_method_0", decode_seed(0, 0, text("junk")));
  write_seed("decode_entry", "unknown_method_7_huge", decode_seed(7, 0, text("junk"), 3, 1));
  write_seed("decode_entry", "ncr_repeat_first", decode_seed(3, 0, {0x90, 0xFF, 0x90, 0x00}));
  write_seed("decode_entry", "ncr_flag_last", decode_seed(3, 0, {0x41, 0x90}));
  write_seed("decode_entry", "squeeze_count_257", decode_seed(4, 0, squeeze_body({}, {}, 257)));
  write_seed("decode_entry", "squeeze_count_negative",
             decode_seed(4, 0, squeeze_body({}, {}, 0x8000)));
  write_seed("decode_entry", "squeeze_count_0", decode_seed(4, 0, squeeze_body({}, {0xFF})));
  write_seed("decode_entry", "squeeze_self_loop",
             decode_seed(4, 0, squeeze_body({0, 0}, Bytes(64, 0x00))));
  write_seed("decode_entry", "squeeze_child_out_of_range",
             decode_seed(4, 0, squeeze_body({1, 300}, {0xFF, 0xFF})));
  write_seed("decode_entry", "squeeze_child_past_count",
             decode_seed(4, 0, squeeze_body({-66, 5}, {0x02, 0x02})));
  write_seed("decode_entry", "squeeze_symbol_below_end",
             decode_seed(4, 0, squeeze_body({-300, -32768}, {0x00, 0x01})));
  write_seed("decode_entry", "squeeze_tree_cut",
             decode_seed(4, 0, Bytes{0x10, 0x00, 0x01, 0x00, 0x9E}));
  write_seed("decode_entry", "crunch_unused_codes",
             decode_seed(6, 0, crunch_codes({0x0A5, 0xFFF, 0xFFE, 0xFFF, 0xFFE, 0xFFF})));
  write_seed("decode_entry", "crunch_unused_first",
             decode_seed(5, 0, crunch_codes({0x800, 0x800, 0x800, 0x800})));
  {
    // The same unused code over and over: each turn adds an entry whose prefix is that code,
    // which is how a damaged table comes to link back onto itself.
    std::vector<int> codes(600, 0x123);
    codes[0] = 0x0A5;
    write_seed("decode_entry", "crunch_self_links", decode_seed(6, 0, crunch_codes(codes)));
    write_seed("decode_entry", "crunch_self_links_plain", decode_seed(5, 0, crunch_codes(codes)));
  }

  // Archives for the reading commands.
  Packed stored = pack(text("abc"), "ABC.TXT");
  Packed packed = pack(Bytes(300, 'A'), "RUNS.DAT");
  Packed squeezed = pack(noise(1500, 11, "eeeeeeeetttaaoinshrdlu \n"), "SKEW.TXT");
  Packed crunched = pack(repeat(prose, 8), "PROSE.TXT");
  Packed empty = pack({}, "EMPTY");
  const Packed all[] = {empty, stored, packed, squeezed, crunched};
  for (const auto& p : all) {
    Bytes archive;
    put_entry(archive, p);
    put_end(archive);
    write_seed("archive_walk",
               std::string("one_") + p.header.name + "_m" + std::to_string(p.method), archive);
  }
  {
    Bytes archive;
    for (const auto& p : all) put_entry(archive, p);
    put_end(archive);
    write_seed("archive_walk", "five_entries", archive);
    Bytes no_end(archive.begin(), archive.end() - 2);
    write_seed("archive_walk", "no_end_marker", no_end);
    Bytes cut(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(archive.size() / 2));
    write_seed("archive_walk", "cut_in_half", cut);
    Bytes stray = text("xyz");
    stray.insert(stray.end(), archive.begin(), archive.end());
    write_seed("archive_walk", "stray_bytes", stray);
  }
  {
    Bytes archive;
    put_header(archive, keg::METHOD_STORED_OLD, stored.header);
    archive.insert(archive.end(), stored.data.begin(), stored.data.end());
    put_end(archive);
    write_seed("archive_walk", "short_header_m1", archive);
  }
  write_seed("archive_walk", "empty", {});
  write_seed("archive_walk", "end_marker_only", {0x1A, 0x00});
  write_seed("archive_walk", "header_cut", {0x1A, 0x02, 'A', 'B', 'C', 0x00, 0x05});
  {
    Bytes archive;
    keg::EntryHeader h = stored.header;
    put_header(archive, 7, h);
    archive.insert(archive.end(), stored.data.begin(), stored.data.end());
    put_end(archive);
    write_seed("archive_walk", "newer_method", archive);
  }
  {
    // Names a careless extractor would write outside the current directory, and a name field
    // with no 0 byte at all.
    const char* names[] = {"../ESCAPE", "/tmp/ESCAPE", "SUB\\FILE.TXT", "C:FILE.TXT", "..", ".",
                           ""};
    Bytes archive;
    for (const char* name : names) {
      Packed p = stored;
      std::memset(p.header.name, 0, sizeof p.header.name);
      std::memcpy(p.header.name, name, std::strlen(name));
      put_entry(archive, p);
    }
    Packed full = stored;
    std::memcpy(full.header.name, "THIRTEENCHARS", 13);
    put_entry(archive, full);
    put_end(archive);
    write_seed("archive_walk", "hostile_names", archive);
  }
  {
    Bytes archive;
    Packed p = stored;
    p.header.size = 0x7FFFFFF0;
    put_entry(archive, p);
    put_end(archive);
    write_seed("archive_walk", "size_past_end", archive);
    archive.clear();
    p.header.size = 0xFFFFFFF0;
    put_entry(archive, p);
    put_end(archive);
    write_seed("archive_walk", "size_near_4g", archive);
  }
  {
    Bytes archive;
    Packed loop = squeezed;
    loop.method = keg::METHOD_SQUEEZED;
    loop.data = squeeze_body({0, 0}, Bytes(32, 0x55));
    loop.header.size = static_cast<std::uint32_t>(loop.data.size());
    put_entry(archive, loop);
    Packed wild = squeezed;
    wild.method = keg::METHOD_SQUEEZED;
    wild.data = squeeze_body({1, 300, -1, 0x7000}, Bytes(32, 0xAA));
    wild.header.size = static_cast<std::uint32_t>(wild.data.size());
    put_entry(archive, wild);
    std::vector<int> codes(600, 0x123);
    codes[0] = 0x0A5;
    Packed links = crunched;
    links.method = keg::METHOD_CRUNCHED;
    links.data = crunch_codes(codes);
    links.header.size = static_cast<std::uint32_t>(links.data.size());
    put_entry(archive, links);
    put_entry(archive, stored);
    put_end(archive);
    write_seed("archive_walk", "broken_decoders", archive);
  }
  return 0;
}
