// The shell's facilities the program registers at start: the opener and the
// start-with-session entry (launch arguments fixed at registration). Thin
// objects over platform/, with the opener replaceable so tests record calls.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace zarn::shell {

class Opener {
 public:
  virtual ~Opener() = default;
  // A URL or a local path, with the system's default handler.
  virtual Result<void, std::string> open(std::string_view target) = 0;
  // True when the file manager shows the file selected.
  virtual Result<bool, std::string> reveal(const std::filesystem::path& file) = 0;
};

// The system opener.
class SystemOpener final : public Opener {
 public:
  Result<void, std::string> open(std::string_view target) override;
  Result<bool, std::string> reveal(const std::filesystem::path& file) override;
};

class Autostart {
 public:
  Autostart(std::string id, std::string name, std::vector<std::string> args)
      : id_(std::move(id)), name_(std::move(name)), args_(std::move(args)) {}
  Result<void, std::string> enable() const;
  Result<void, std::string> disable() const;
  Result<bool, std::string> is_enabled() const;

 private:
  std::string id_;
  std::string name_;
  std::vector<std::string> args_;
};

}  // namespace zarn::shell
