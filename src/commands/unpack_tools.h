// What one thread of an entry pipeline unpacks with: a decoder of its own, and the archive as
// that thread reads it. A worker reads through positioned reads of its own; the main thread
// through the archive's own stream, which the walk has just left at the entry's data, so that
// one thread reads each byte once.
#pragma once

#include <cstdint>
#include <optional>

#include "archive/archive.h"
#include "jobs/pipeline.h"

namespace keg {

class UnpackTools {
 public:
  UnpackTools(WorkOn on, FileStream& archive)
      : shared_(on == WorkOn::main_thread ? &archive : nullptr) {
    if (shared_ == nullptr) own_.emplace(archive.fd(), 0);
  }
  UnpackTools(const UnpackTools&) = delete;
  UnpackTools& operator=(const UnpackTools&) = delete;

  Decoder& decoder() { return decoder_; }
  // The archive at the data of an entry that begins at start and holds size packed bytes.
  ByteStream& entry_data(std::int64_t start, std::uint32_t size) {
    if (shared_ != nullptr) return *shared_;
    own_->start(start, size);
    return *own_;
  }

 private:
  Decoder decoder_;
  std::optional<PositionedReader> own_;
  ByteStream* shared_;
};

}  // namespace keg
