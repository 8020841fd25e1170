// The standard streams as DOS text streams, and the answer lines read from standard input.
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host_io.h"
#include "platform/platform.h"

namespace keg {

namespace {

constexpr std::size_t kConsoleBuffer = 8 * 1024;
constexpr std::uint8_t kCtrlZ = 0x1A;

// Bytes are buffered as the program wrote them; LF becomes CR LF only on the way out.
class ConsoleOutput final : public ByteStream {
 public:
  ConsoleOutput(int fd, ConsoleOutput* goes_before) : fd_(fd), goes_before_(goes_before) {}
  ~ConsoleOutput() override { flush(); }

  bool seek(std::int64_t, Whence) override { return false; }
  std::int64_t tell() override { return -1; }
  bool at_end() override { return true; }
  bool flush() override {
    drain();
    return !write_failed_;
  }

 protected:
  int underflow() override { return -1; }
  int overflow(int c) override {
    drain();
    if (write_failed_) {
      // Nothing more reaches a stream that failed once; every put says so.
      wpos_ = wend_ = nullptr;
      return -1;
    }
    wpos_ = buffer_;
    wend_ = buffer_ + kConsoleBuffer;
    *wpos_++ = static_cast<std::uint8_t>(c);
    return c;
  }

 private:
  void drain() {
    if (wpos_ == nullptr || wpos_ == buffer_) return;
    // Whatever the program wrote to standard output before this reaches the screen first.
    if (goes_before_ != nullptr) goes_before_->flush();
    std::uint8_t out[2 * kConsoleBuffer];
    std::size_t n = 0;
    for (const std::uint8_t* p = buffer_; p < wpos_; ++p) {
      if (*p == '\n') out[n++] = '\r';
      out[n++] = *p;
    }
    wpos_ = buffer_;
    if (!host::write_all(fd_, out, n)) write_failed_ = true;
  }

  int fd_;
  ConsoleOutput* goes_before_;
  std::uint8_t buffer_[kConsoleBuffer];
};

// CR LF arrives as LF; a Ctrl-Z byte ends the input for good.
class ConsoleInput final : public ByteStream {
 public:
  explicit ConsoleInput(int fd) : fd_(fd) {}

  bool seek(std::int64_t, Whence) override { return false; }
  std::int64_t tell() override { return -1; }
  bool flush() override { return true; }

 protected:
  int overflow(int) override { return -1; }
  int underflow() override;

 private:
  int fd_;
  bool ended_ = false;
  bool held_cr_ = false;  // a CR at the end of the last chunk, waiting to see the next byte
  // One byte of room in front for a held CR.
  std::uint8_t buffer_[1 + kConsoleBuffer];
};

struct Console {
  Console() : error(2, &output), input(0) { host::ignore_broken_pipe_signal(); }
  ConsoleOutput output{1, nullptr};
  ConsoleOutput error;
  ConsoleInput input;
};

Console& console() {
  static Console instance;
  return instance;
}

int ConsoleInput::underflow() {
  // A question must be on the screen before its answer is awaited.
  flush_standard_streams();
  while (!ended_) {
    ssize_t got = host::read_some(fd_, buffer_ + 1, kConsoleBuffer);
    std::uint8_t* in = buffer_ + 1;
    std::uint8_t* end = in + (got > 0 ? got : 0);
    if (held_cr_) {
      *--in = '\r';
      held_cr_ = false;
    }
    if (got <= 0) ended_ = true;
    std::uint8_t* out = buffer_;
    for (; in < end; ++in) {
      if (*in == kCtrlZ) {
        ended_ = true;
        break;
      }
      if (*in == '\r') {
        if (in + 1 == end && !ended_) {
          held_cr_ = true;
          break;
        }
        if (in + 1 < end && in[1] == '\n') continue;
      }
      *out++ = *in;
    }
    if (out > buffer_) {
      rpos_ = buffer_;
      rend_ = out;
      return *rpos_++;
    }
  }
  rpos_ = rend_ = nullptr;
  return -1;
}

}  // namespace

namespace host {

bool ignore_broken_pipe_signal() {
  static const bool was_ignored = [] {
    struct sigaction old {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &old);
    return old.sa_handler == SIG_IGN;
  }();
  return was_ignored;
}

}  // namespace host

ByteStream& standard_output() { return console().output; }
ByteStream& standard_error() { return console().error; }
ByteStream& standard_input() { return console().input; }

bool flush_standard_streams() {
  Console& c = console();
  bool ok = c.output.flush();
  return c.error.flush() && ok;
}

bool read_answer_line(char buffer[100]) {
  ByteStream& in = standard_input();
  std::size_t n = 0;
  while (n < 99) {
    int c = in.get();
    if (c < 0) break;
    buffer[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buffer[n] = '\0';
  return n > 0;
}

}  // namespace keg
