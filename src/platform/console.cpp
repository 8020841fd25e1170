// The standard streams as DOS text streams, and the answer lines read from standard input.
//
// Output is progress as well as results, so it must not wait for the end of the run. On a
// terminal every piece goes out as soon as it is printed ("Adding new file: X  " before the
// file is read). Elsewhere the buffer is kept, since a write per piece would cost more than the
// listing itself; a line end written after a pause of kProgressInterval goes out at once, so a
// long run seen through a pipe still shows each entry as it ends, and a quick one pays nothing.
//
// A write that finds no reader (EPIPE: `keg l | head`) is not a full disk: it is remembered, and
// while a command runs it ends the run through fatal_reader_gone(), so the command's cleanup
// applies and the run ends quietly with status 141.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/fatal.h"
#include "platform/host_io.h"
#include "platform/platform.h"

namespace keg {

namespace {

constexpr std::size_t kConsoleBuffer = 8 * 1024;
constexpr std::uint8_t kCtrlZ = 0x1A;
constexpr std::int64_t kProgressInterval = 200'000'000;  // nanoseconds

bool reader_gone_is_fatal = false;

// A coarse clock is enough to tell a pause, and costs a few nanoseconds per line.
std::int64_t now_ns() {
  timespec t{};
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &t) != 0) return 0;
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The terminal's status line, while a ProgressMeter is active. The meter draws it with a CR over
// the note line in progress; before any other write to the terminal it is blanked and the note
// line's text so far written again, so that the messages read as if it had never been there.
struct StatusLine {
  bool tracking = false;  // a meter is active: note lines on a terminal are followed
  std::size_t shown = 0;  // width of the line on the screen, 0 when none
  std::string note_line;  // what the terminal shows of the line in progress

  void erase() {
    std::string out = "\r";
    out.append(shown, ' ');
    out += '\r';
    out += note_line;
    shown = 0;
    host::write_all(STDERR_FILENO, reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
  }
  void follow(const std::uint8_t* out, std::size_t n) {
    const void* last = memrchr(out, '\n', n);
    if (last != nullptr) {
      const auto* after = static_cast<const std::uint8_t*>(last) + 1;
      note_line.assign(reinterpret_cast<const char*>(after), out + n - after);
    } else {
      note_line.append(reinterpret_cast<const char*>(out), n);
    }
    // A very long line is not put back whole; its end is what shows.
    if (note_line.size() > 256) note_line.erase(0, note_line.size() - 256);
  }
};

StatusLine status_line;

// Bytes are buffered as the program wrote them; LF becomes CR LF only on the way out.
class ConsoleOutput final : public ByteStream {
 public:
  ConsoleOutput(int fd, ConsoleOutput* goes_before)
      : fd_(fd), goes_before_(goes_before), interactive_(isatty(fd) == 1), last_out_(now_ns()) {}
  ~ConsoleOutput() override { flush(); }

  bool seek(std::int64_t, Whence) override { return false; }
  std::int64_t tell() override { return -1; }
  bool at_end() override { return true; }
  bool flush() override {
    drain();
    return !write_failed_;
  }
  bool reader_gone() const { return reader_gone_; }
  int failure_reason() const { return failure_reason_; }
  // What is already buffered goes out in the form it was printed for.
  void keep_line_ends(bool on) {
    if (on == keep_line_ends_) return;
    drain();
    keep_line_ends_ = on;
  }

  // Every formatted message arrives here in one piece. A piece that fits the buffer is the
  // common case by far (a listing is made of them), so it skips the general loop.
  bool write(const void* data, std::size_t count) override {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (!interactive_ && count > 0 && count <= static_cast<std::size_t>(wend_ - wpos_)) {
      std::memcpy(wpos_, bytes, count);
      wpos_ += count;
      if (bytes[count - 1] == '\n') show_progress();
      return true;
    }
    bool ok = ByteStream::write(data, count);
    if (ok && count > 0) {
      if (interactive_) {
        drain();
      } else if (bytes[count - 1] == '\n') {
        show_progress();
      }
    }
    end_run_if_reader_gone();
    return ok && !write_failed_;
  }

 protected:
  int underflow() override { return -1; }
  int overflow(int c) override {
    drain();
    if (write_failed_) {
      end_run_if_reader_gone();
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
    if (keep_line_ends_) {
      write_out(buffer_, static_cast<std::size_t>(wpos_ - buffer_));
      return;
    }
    std::uint8_t out[2 * kConsoleBuffer];
    std::size_t n = 0;
    // From line end to line end: the bytes between go across as a block.
    for (const std::uint8_t* p = buffer_; p < wpos_;) {
      const auto* lf = static_cast<const std::uint8_t*>(std::memchr(p, '\n', wpos_ - p));
      const std::uint8_t* stop = lf != nullptr ? lf : wpos_;
      std::memcpy(out + n, p, stop - p);
      n += stop - p;
      p = stop;
      if (lf != nullptr) {
        out[n++] = '\r';
        out[n++] = '\n';
        ++p;
      }
    }
    write_out(out, n);
  }

  // The buffer's bytes, in their outgoing form, go to the descriptor; the buffer is empty after.
  void write_out(const std::uint8_t* out, std::size_t n) {
    wpos_ = buffer_;
    if (status_line.tracking) [[unlikely]] {
      if (status_line.shown > 0) status_line.erase();
      if (interactive_) status_line.follow(out, n);
    }
    if (!host::write_all(fd_, out, n)) {
      if (!write_failed_) failure_reason_ = errno;
      write_failed_ = true;
      if (errno == EPIPE) reader_gone_ = true;
      // Every later write takes the slow way, which reports the failure.
      wpos_ = wend_ = nullptr;
    }
    if (!interactive_) last_out_ = now_ns();
  }

  // A line ended: when the program has been at work a while since the last write-out, what it
  // printed goes out now, so that the line shows while the run goes on.
  void show_progress() {
    if (now_ns() - last_out_ < kProgressInterval) return;
    drain();
    end_run_if_reader_gone();
  }

  void end_run_if_reader_gone() const {
    if (reader_gone_ && reader_gone_is_fatal) fatal_reader_gone();
  }

  int fd_;
  ConsoleOutput* goes_before_;
  bool interactive_;
  bool keep_line_ends_ = false;
  bool reader_gone_ = false;
  int failure_reason_ = 0;  // errno of the first write that failed
  std::int64_t last_out_;   // when the buffer last went out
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
    // The answer's echo ended the question's line on the screen: nothing of it is to be put back.
    if (status_line.tracking) status_line.note_line.clear();
    std::uint8_t* in = buffer_ + 1;
    std::uint8_t* end = in + (got > 0 ? got : 0);
    if (held_cr_) {
      *--in = '\r';
      held_cr_ = false;
    }
    if (got <= 0) ended_ = true;
    if (got < 0) read_failed_ = true;  // no answer, but no end of the input either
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

namespace {

// Collects what one thread prints while an OutputCapture of it lives.
class CaptureStream final : public ByteStream {
 public:
  explicit CaptureStream(std::string& into) : into_(into) {}
  bool write(const void* data, std::size_t count) override {
    into_.append(static_cast<const char*>(data), count);
    return true;
  }
  bool seek(std::int64_t, Whence) override { return false; }
  std::int64_t tell() override { return -1; }
  bool flush() override { return true; }

 protected:
  int underflow() override { return -1; }
  int overflow(int c) override {
    into_.push_back(static_cast<char>(c));
    return c;
  }

 private:
  std::string& into_;
};

thread_local CaptureStream* capture = nullptr;

}  // namespace

OutputCapture::OutputCapture(std::string& into)
    : stream_(std::make_unique<CaptureStream>(into)), outer_(capture) {
  capture = static_cast<CaptureStream*>(stream_.get());
}

OutputCapture::~OutputCapture() { capture = static_cast<CaptureStream*>(outer_); }

ByteStream& standard_output() {
  if (capture != nullptr) [[unlikely]]
    return *capture;
  return console().output;
}
ByteStream& standard_error() { return console().error; }

namespace {
// Set for a run whose standard output carries data alone (p --raw).
bool messages_to_error = false;
}  // namespace

void send_messages_to_standard_error(bool on) { messages_to_error = on; }

ByteStream& message_output() {
  if (capture != nullptr) [[unlikely]]
    return *capture;
  return messages_to_error ? static_cast<ByteStream&>(console().error)
                           : static_cast<ByteStream&>(console().output);
}
ByteStream& standard_input() { return console().input; }

bool standard_stream_reader_gone() {
  Console& c = console();
  return c.output.reader_gone() || c.error.reader_gone();
}

int standard_output_failure_reason() { return console().output.failure_reason(); }

void end_run_on_reader_gone(bool on) { reader_gone_is_fatal = on; }

void keep_standard_output_line_ends(bool on) { console().output.keep_line_ends(on); }

void hold_closed_standard_descriptors() {
  // Opened the other way round: a write to a descriptor open only to read fails (EBADF) as a
  // write to a closed one does, and the number is no longer free for the next file.
  const struct {
    int fd;
    int flags;
  } standard[] = {{STDIN_FILENO, O_WRONLY}, {STDOUT_FILENO, O_RDONLY}, {STDERR_FILENO, O_RDONLY}};
  for (const auto& stream : standard) {
    if (::fcntl(stream.fd, F_GETFD) != -1 || errno != EBADF) continue;
    int fd = ::open("/dev/null", stream.flags | O_CLOEXEC);
    if (fd >= 0 && fd != stream.fd) {
      // A lower number was free too and took it: move it up where it belongs.
      ::dup3(fd, stream.fd, O_CLOEXEC);
      ::close(fd);
    }
  }
}

namespace {
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kFirstDraw = kSecond;  // a quicker run shows no status line
constexpr std::int64_t kRedraw = kSecond / 4;

// 1234567 as "1.2 MB": at most 4 digits before the unit.
std::string amount(std::int64_t bytes) {
  static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  char text[32];
  std::snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return text;
}
}  // namespace

ProgressMeter::ProgressMeter(bool notes)
    : active_(notes && !status_line.tracking && isatty(STDERR_FILENO) == 1),
      started_(now_ns()),
      next_draw_(started_ + kFirstDraw) {
  if (!active_) return;
  // What is buffered so far is on the screen before the terminal's line is followed.
  flush_standard_streams();
  status_line.tracking = true;
  status_line.note_line.clear();
}

ProgressMeter::~ProgressMeter() {
  if (!active_) return;
  flush_standard_streams();
  if (status_line.shown > 0) status_line.erase();
  status_line.tracking = false;
}

void ProgressMeter::set_totals(std::int64_t entries, std::int64_t bytes) {
  entries_total_ = entries;
  bytes_total_ = bytes;
}

void ProgressMeter::entry_done(std::int64_t bytes) {
  ++entries_done_;
  bytes_done_ += bytes;
  partial_ = 0;
  update();
}

void ProgressMeter::set_partial(std::int64_t bytes) {
  partial_ = bytes;
  update();
}

void ProgressMeter::set_bytes_done(std::int64_t bytes) {
  bytes_done_ = bytes;
  partial_ = 0;
  update();
}

void ProgressMeter::update() {
  if (!active_) return;
  std::int64_t now = now_ns();
  if (now < next_draw_) return;
  next_draw_ = now + kRedraw;
  draw(now);
}

void ProgressMeter::draw(std::int64_t now) {
  // What the program has printed reaches the screen before the line covers it.
  flush_standard_streams();
  std::int64_t done = std::min(bytes_done_ + partial_, bytes_total_);
  double seconds = static_cast<double>(now - started_) / kSecond;
  double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  char entries[48];
  if (entries_total_ >= 0) {
    std::snprintf(entries, sizeof entries, "%lld/%lld files", static_cast<long long>(entries_done_),
                  static_cast<long long>(entries_total_));
  } else {
    std::snprintf(entries, sizeof entries, "%lld entries", static_cast<long long>(entries_done_));
  }
  std::string line = std::string("\r  ") + entries + ", " + amount(done) + " of " +
                     amount(bytes_total_) + ", " + amount(static_cast<std::int64_t>(rate)) + "/s";
  if (rate >= 1) {
    auto left = static_cast<long long>(static_cast<double>(bytes_total_ - done) / rate);
    char text[32];
    std::snprintf(text, sizeof text, ", %lld:%02lld left", left / 60, left % 60);
    line += text;
  }
  std::size_t width = line.size() - 1;
  // A shorter line than the last leaves none of the last one's end behind.
  if (width < status_line.shown) line.append(status_line.shown - width, ' ');
  if (host::write_all(STDERR_FILENO, reinterpret_cast<const std::uint8_t*>(line.data()),
                      line.size())) {
    status_line.shown = std::max(width, status_line.shown);
  }
}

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
