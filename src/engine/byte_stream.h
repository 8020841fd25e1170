// ByteStream: the buffered byte stream that every part of KEG reads and writes through.
//
// The fast path (get, put) is inline and touches only the buffer pointers; the derived stream
// refills or drains its buffer in underflow and overflow, once per buffer, never per byte.
// A stream is either reading (rpos_ < rend_ possible) or writing (wpos_ < wend_ possible) at
// any moment; derived streams switch between the two inside underflow, overflow and seek.
// The engine only ever sees this interface: opening files is the platform's work.
#pragma once

#include <cstddef>
#include <cstdint>

namespace keg {

enum class Whence { set, current, end };

class ByteStream {
 public:
  ByteStream() = default;
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;
  virtual ~ByteStream() = default;

  // Next byte as 0..255, or -1 at the end of the data or on a read error: read_failed() tells
  // the two apart.
  int get() { return rpos_ < rend_ ? *rpos_++ : underflow(); }

  // Writes the low 8 bits of c; returns them (0..255), or -1 when the write failed.
  int put(int c) {
    if (wpos_ < wend_) {
      *wpos_++ = static_cast<std::uint8_t>(c);
      return c & 0xFF;
    }
    return overflow(c & 0xFF);
  }

  // Block transfers. read returns the number of bytes read (short only at the end);
  // write returns false when not every byte could be written.
  virtual std::size_t read(void* data, std::size_t count);
  virtual bool write(const void* data, std::size_t count);

  // Moves the position; returns false when the stream cannot seek there.
  virtual bool seek(std::int64_t offset, Whence whence) = 0;
  // Current position in bytes from the start, or -1 when it cannot be known.
  virtual std::int64_t tell() = 0;
  // True when no further byte can be read.
  virtual bool at_end();
  // Writes out buffered data; false when that (or any earlier write) failed.
  virtual bool flush() = 0;
  // True once any write to this stream has failed.
  bool write_failed() const { return write_failed_; }
  // True once a read has failed: the -1 or the short block that followed was no end of data.
  bool read_failed() const { return read_failed_; }

 protected:
  // Called by get when the read buffer is empty: refill it and return the next byte, or -1.
  virtual int underflow() = 0;
  // Called by put when the write buffer is full (or the stream was reading): make room and
  // store c, returning c, or -1 on failure.
  virtual int overflow(int c) = 0;

  std::uint8_t* rpos_ = nullptr;
  std::uint8_t* rend_ = nullptr;
  std::uint8_t* wpos_ = nullptr;
  std::uint8_t* wend_ = nullptr;
  bool write_failed_ = false;
  bool read_failed_ = false;
};

// A stream that reads a block of memory that its caller keeps, without copying it; it cannot be
// written.
class MemoryView final : public ByteStream {
 public:
  MemoryView(const void* data, std::size_t size)
      : data_(static_cast<const std::uint8_t*>(data)), size_(size) {}
  bool seek(std::int64_t offset, Whence whence) override;
  std::int64_t tell() override;
  bool flush() override { return true; }

 protected:
  int underflow() override;
  int overflow(int) override { return -1; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;  // while no byte is buffered
};

// A stream over a fixed block of memory: reads from it, or writes into a growing buffer.
// Tests, fuzz targets and benchmarks use it in place of files.
class MemoryStream final : public ByteStream {
 public:
  MemoryStream();
  MemoryStream(const void* data, std::size_t size);
  ~MemoryStream() override;

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const;
  // Makes the next write fail once the stream holds this many bytes (disk-full tests).
  void set_write_limit(std::size_t limit) { write_limit_ = limit; }

  bool seek(std::int64_t offset, Whence whence) override;
  std::int64_t tell() override;
  bool flush() override;

 protected:
  int underflow() override;
  int overflow(int c) override;

 private:
  void sync_position();
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t pos_ = 0;
  std::size_t write_limit_ = SIZE_MAX;
  bool owned_ = true;
};

// Formatted output (printf conversions) to a stream. Returns false when the write failed.
bool print_to(ByteStream& stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace keg
