// Reading a bench program's command line: `--name value` pairs or plain
// values, whole numbers within bounds, the usage line on standard output
// (exit status 0) for -h or --help, and the usage line on standard error
// (exit status 2) for anything else.
#pragma once

#include <cstdint>
#include <string>

namespace vt::bench {

class BenchArgs {
 public:
  // `usage`: the options part of the usage line ("[--runs N] [--bin DIR]").
  BenchArgs(int argc, char** argv, std::string program, std::string usage);

  // Moves to the next argument; false after the last. -h and --help print
  // the usage line and exit with status 0.
  bool next();
  const std::string& arg() const { return arg_; }
  // The value after the current argument.
  std::string value();
  // value() as a whole number from 1 to `max`.
  uint64_t count(uint64_t max) { return number(value(), max); }
  // `text` as a whole number from 1 to `max`.
  uint64_t number(const std::string& text, uint64_t max) const;
  // Prints why and the usage line, then exits with status 2.
  [[noreturn]] void fail(const std::string& why) const;

 private:
  int argc_;
  char** argv_;
  int i_ = 0;
  std::string arg_;
  std::string program_;
  std::string usage_;
};

}  // namespace vt::bench
