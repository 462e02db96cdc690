// The encrypted ZIP writer on libzip. libzip normally writes to a path and
// renames its own temporary file over it when the archive is closed; here
// it writes through a source of our own into the caller's open file, so the
// only file the archive ever lives in is the one the caller created. Entry
// data also comes from sources of our own over already-open files: a file
// is never reopened by name (so a link planted later cannot redirect it),
// and only its first `limit` bytes, as long as the file was when libzip
// asked for its size, are read.
#include "platform/zip_writer.hpp"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <span>
#include <utility>

namespace platform::zip {

namespace {

// Deflate level 6, zlib's default.
constexpr zip_uint32_t deflate_level = 6;
// 1980-01-01 00:00:00 in DOS form (date: day 1, month 1, year 1980 + 0).
constexpr zip_uint16_t dos_time_zero = 0;
constexpr zip_uint16_t dos_date_1980_01_01 = 0x0021;

IoError from_zip_error(const zip_error_t* error) {
  zip_error_t copy;
  zip_error_init(&copy);
  zip_error_set(&copy, zip_error_code_zip(error), zip_error_code_system(error));
  IoError out = IoError::custom(IoKind::Other, zip_error_strerror(&copy));
  zip_error_fini(&copy);
  return out;
}

IoError from_archive(zip_t* archive) { return from_zip_error(zip_get_error(archive)); }

// What both kinds of source share: libzip's trampoline, the error slot and
// the commands they answer alike. Each object frees itself when libzip
// says so.
class Source {
 public:
  virtual ~Source() { zip_error_fini(&error_); }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  static zip_int64_t callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<Source*>(user);
    switch (cmd) {
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error_, data, len);
      case ZIP_SOURCE_FREE:
        delete self;
        return 0;
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &self->error_);
        if (st == nullptr) return -1;
        auto size = self->stat_size();
        if (!size) return self->fail(ZIP_ER_READ, size.error());
        zip_stat_init(st);
        st->size = *size;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      default:
        return self->handle(data, len, cmd);
    }
  }

 protected:
  Source() { zip_error_init(&error_); }

  // The size libzip is told.
  virtual IoResult<std::uint64_t> stat_size() = 0;
  // Every other command; unsupported ones answer `unsupported()`.
  virtual zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) = 0;

  zip_int64_t fail(int code, const IoError& cause) {
    zip_error_set(&error_, code, cause.os_code);
    return -1;
  }
  zip_int64_t unsupported() {
    zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
    return -1;
  }
  // Up to `want` bytes of `file` at `at` into libzip's buffer, `at` moved on.
  zip_int64_t read_into(const File& file, std::uint64_t& at, void* data, std::uint64_t want) {
    auto got = file.read_at(at, std::span(static_cast<std::uint8_t*>(data), static_cast<std::size_t>(want)));
    if (!got) return fail(ZIP_ER_READ, got.error());
    at += *got;
    return static_cast<zip_int64_t>(*got);
  }

  zip_error_t error_{};
};

// The archive's own file: libzip's writable source over an open File.
class OutputSource final : public Source {
 public:
  explicit OutputSource(File& file) : file_(file) {}

 private:
  IoResult<std::uint64_t> stat_size() override { return file_.size(); }

  zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) override {
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_WRITABLE;
      case ZIP_SOURCE_OPEN:
        read_at_ = 0;
        return 0;
      case ZIP_SOURCE_READ:
        return read_into(file_, read_at_, data, len);
      case ZIP_SOURCE_SEEK:
      case ZIP_SOURCE_SEEK_WRITE: {
        auto size = file_.size();
        if (!size) return fail(ZIP_ER_SEEK, size.error());
        auto& at = cmd == ZIP_SOURCE_SEEK ? read_at_ : write_at_;
        const zip_int64_t to = zip_source_seek_compute_offset(at, std::max(*size, written_end_), data, len, &error_);
        if (to < 0) return -1;
        at = static_cast<std::uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(read_at_);
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(write_at_);
      case ZIP_SOURCE_BEGIN_WRITE:
        write_at_ = written_end_ = 0;
        return truncate_to(0);
      case ZIP_SOURCE_WRITE: {
        auto done = file_.write_at(write_at_, std::span(static_cast<const std::uint8_t*>(data), len));
        if (!done) return fail(ZIP_ER_WRITE, done.error());
        write_at_ += len;
        written_end_ = std::max(written_end_, write_at_);
        return static_cast<zip_int64_t>(len);
      }
      case ZIP_SOURCE_COMMIT_WRITE:
        return truncate_to(written_end_);
      case ZIP_SOURCE_ROLLBACK_WRITE:
      case ZIP_SOURCE_REMOVE:
        written_end_ = 0;
        return truncate_to(0);
      default:
        return unsupported();
    }
  }

  zip_int64_t truncate_to(std::uint64_t length) {
    if (auto cut = file_.truncate(length); !cut) return fail(ZIP_ER_WRITE, cut.error());
    return 0;
  }

  File& file_;
  std::uint64_t read_at_ = 0;
  std::uint64_t write_at_ = 0;
  std::uint64_t written_end_ = 0;
};

// One entry's data: the first `limit` bytes of an open file, as long as the
// file was when libzip asked for its size.
class EntrySource final : public Source {
 public:
  EntrySource(File file, std::uint64_t limit) : file_(std::move(file)), limit_(limit) {}

 private:
  IoResult<std::uint64_t> stat_size() override {
    auto size = file_.size();
    if (!size) return size;
    length_ = std::min(*size, limit_);
    return length_;
  }

  zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) override {
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_READABLE;
      case ZIP_SOURCE_OPEN:
        at_ = 0;
        return 0;
      case ZIP_SOURCE_READ:
        return read_into(file_, at_, data, std::min<std::uint64_t>(len, length_ - std::min(at_, length_)));
      default:
        return unsupported();
    }
  }

  File file_;
  std::uint64_t limit_;
  std::uint64_t length_ = 0;
  std::uint64_t at_ = 0;
};

}  // namespace

struct EncryptedZipWriter::State {
  zip_t* archive = nullptr;
  std::string password;
  ~State() {
    if (archive != nullptr) zip_discard(archive);
  }
};

EncryptedZipWriter::EncryptedZipWriter(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
EncryptedZipWriter::EncryptedZipWriter(EncryptedZipWriter&&) noexcept = default;
EncryptedZipWriter& EncryptedZipWriter::operator=(EncryptedZipWriter&&) noexcept = default;
EncryptedZipWriter::~EncryptedZipWriter() = default;

IoResult<EncryptedZipWriter> EncryptedZipWriter::start(File& out, std::string password) {
  zip_error_t error;
  zip_error_init(&error);
  auto* output = new OutputSource(out);
  zip_source_t* source = zip_source_function_create(&Source::callback, static_cast<Source*>(output), &error);
  if (source == nullptr) {
    delete output;
    IoError failure = from_zip_error(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  zip_t* archive = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    zip_source_free(source);  // frees `output` too
    IoError failure = from_zip_error(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  zip_error_fini(&error);
  auto state = std::make_unique<State>();
  state->archive = archive;
  state->password = std::move(password);
  return EncryptedZipWriter(std::move(state));
}

IoResult<void> EncryptedZipWriter::add(std::string_view name, File source, std::uint64_t limit) {
  zip_t* archive = state_->archive;
  zip_error_t error;
  zip_error_init(&error);
  auto* entry = new EntrySource(std::move(source), limit);
  zip_source_t* data = zip_source_function_create(&Source::callback, static_cast<Source*>(entry), &error);
  if (data == nullptr) {
    delete entry;
    IoError failure = from_zip_error(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  zip_error_fini(&error);
  const zip_int64_t index = zip_file_add(archive, std::string(name).c_str(), data, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(data);
    return std::unexpected(from_archive(archive));
  }
  const auto at = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, deflate_level) != 0 ||
      zip_file_set_encryption(archive, at, ZIP_EM_AES_256, state_->password.c_str()) != 0 ||
      zip_file_set_dostime(archive, at, dos_time_zero, dos_date_1980_01_01, 0) != 0) {
    return std::unexpected(from_archive(archive));
  }
  return {};
}

IoResult<void> EncryptedZipWriter::finish() {
  if (zip_close(state_->archive) != 0) return std::unexpected(from_archive(state_->archive));
  state_->archive = nullptr;
  return {};
}

}  // namespace platform::zip
