/*
 * Walks argv with one cursor, i_, which next() and value() both advance, so a value taken by
 * value() does not come up again as an argument. Help and bad input end the process from in here,
 * so callers handle no parse errors.
 */
#include "bench/load/bench_args.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

namespace vt::bench {

BenchArgs::BenchArgs(int argc, char** argv, std::string program, std::string usage)
    : argc_(argc), argv_(argv), program_(std::move(program)), usage_(std::move(usage)) {}

bool BenchArgs::next() {
  if (i_ + 1 >= argc_) return false;
  arg_ = argv_[++i_];
  if (arg_ == "-h" || arg_ == "--help") {
    std::printf("usage: %s %s\n", program_.c_str(), usage_.c_str());
    std::exit(0);
  }
  return true;
}

std::string BenchArgs::value() {
  if (i_ + 1 >= argc_) fail(arg_ + " needs a value");
  return argv_[++i_];
}

uint64_t BenchArgs::number(const std::string& text, uint64_t max) const {
  try {
    size_t used = 0;
    const unsigned long long v = std::stoull(text, &used);
    // stoull stops at the first character it cannot use: "12x" gives used 2 of 3 and is refused.
    if (used == text.size() && v >= 1 && v <= max) return v;
  } catch (const std::exception&) {
  }
  fail("not a number from 1 to " + std::to_string(max) + ": " + text);
}

void BenchArgs::fail(const std::string& why) const {
  std::fprintf(stderr, "%s: %s\nusage: %s %s\n", program_.c_str(), why.c_str(), program_.c_str(),
               usage_.c_str());
  std::exit(2);
}

}  // namespace vt::bench
