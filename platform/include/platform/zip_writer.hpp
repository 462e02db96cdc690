// ZIP archives whose entries are all Deflate-compressed and encrypted with
// the WinZip AES scheme (256-bit key) under one password, written into a
// file the caller has opened. Linux only for now (libzip).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file.hpp"
#include "platform/io_error.hpp"

namespace platform::zip {

class EncryptedZipWriter {
 public:
  // The archive is written into `out` from its start; `out` must stay open
  // until `finish` returned, and stays the caller's.
  static IoResult<EncryptedZipWriter> start(File& out, std::string password);

  EncryptedZipWriter(EncryptedZipWriter&&) noexcept;
  EncryptedZipWriter& operator=(EncryptedZipWriter&&) noexcept;
  ~EncryptedZipWriter();

  // One entry named `name` (UTF-8) holding at most the first `limit` bytes
  // of `source`, stamped 1980-01-01 00:00:00. The bytes are read while the
  // archive is finished, so `source` is kept until then.
  IoResult<void> add(std::string_view name, File source, std::uint64_t limit);

  // Writes every entry and the central directory. A writer that is dropped
  // unfinished leaves whatever it wrote; the caller deletes the file.
  IoResult<void> finish();

 private:
  struct State;
  explicit EncryptedZipWriter(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace platform::zip
