// What the integrator tools share on the command line: exit statuses, the
// version, and output files that appear whole or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tools {

// Exit statuses, the same for every tool.
constexpr int kExitSuccess = 0;   // done; the answer is yes
constexpr int kExitNegative = 1;  // a negative answer: an image refused, a boot stopped
constexpr int kExitBadInput = 2;  // a usage error or input that cannot be used

// A usage error: the tool prints the message and its usage text, exit 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A tool's arguments taken one at a time: the one at hand, the value an
// option takes (a usage error when none follows), and the way every tool
// refuses an option it does not know.
class ArgWalk {
 public:
  explicit ArgWalk(const std::vector<std::string>& args) : args_(args) {}
  bool Next() { return ++at_ < args_.size(); }
  const std::string& Arg() const { return args_[at_]; }
  bool IsOption() const { return !Arg().empty() && Arg()[0] == '-'; }
  const std::string& Value() {
    if (at_ + 1 >= args_.size()) throw UsageError(Arg() + " needs a value");
    return args_[++at_];
  }
  // -h/--help or --version, after which a tool parses no further: true (and
  // the matching flag set) when the argument at hand is one of them.
  bool HelpOrVersion(bool* help, bool* version) const {
    const std::string& a = Arg();
    *help = *help || a == "-h" || a == "--help";
    *version = *version || a == "--version";
    return a == "-h" || a == "--help" || a == "--version";
  }
  [[noreturn]] void Unknown() const { throw UsageError("unknown option " + Arg()); }

 private:
  const std::vector<std::string>& args_;
  size_t at_ = static_cast<size_t>(-1);
};

// "efi-imagecheck 1.0": the tool's name and the project's version.
std::string VersionLine(const std::string& tool);

// An output file written atomically: Open makes a private temporary file
// beside Path (so a folder that cannot take it is found before any work),
// Commit writes the bytes and renames it over Path. Dropped uncommitted, the
// temporary file is removed and Path is untouched.
class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  bool Open(const std::string& path, std::string* why);
  bool Commit(const std::vector<uint8_t>& bytes, std::string* why);
  bool Commit(const std::string& text, std::string* why) {
    return Commit(std::vector<uint8_t>(text.begin(), text.end()), why);
  }
  bool IsOpen() const { return fd_ >= 0; }

 private:
  std::string path_, temp_;
  int fd_ = -1;
};

}  // namespace tools
