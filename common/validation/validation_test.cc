/*
 * Fixes what validate_domain, is_generic_process and trim_unicode_whitespace give back, by running
 * tables of inputs against exact results. Domain cases compare the normalised text or the full
 * error wording, so a changed message fails here just as a changed rule does. Some inputs break
 * several rules at once and so settle which error wins. Others hold bytes that are not valid
 * UTF-8, which must be refused or kept and not taken for white space.
 */
#include "common/validation/validation.h"

#include <gtest/gtest.h>

#include <string>

namespace vt {
namespace {

// One field serves both outcomes: ok says whether want is compared with the returned value or with
// the error message.
struct DomainCase {
  std::string input;
  std::string want;  // the normalised domain, or the error text
  bool ok;
};

std::string label(size_t n, char c = 'a') {
  return std::string(n, c);
}

TEST(ValidateDomain, Table) {
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 bytes; one more letter makes 254.
  const std::string d253 = label(63) + "." + label(63) + "." + label(63) + "." + label(61);
  // 100 + 1 + 153 = 254 with both labels over 63, so the length error must win over the label
  // error.
  const std::string d254_bad_labels = label(100) + "." + label(153);
  // The last label grows from 61 to 62, still within 63, which leaves the total length as the only
  // fault.
  const std::string cases_254 = d253 + "b";
  // Inputs that break two rules fix the order of the checks. "::1" has no dot, yet the invalid
  // character is reported. " . " loses its spaces first and then its dot, which leaves nothing.
  // "example.com. ." loses only the last dot; the space before it is not trimmed again and counts
  // as an invalid character.
  const DomainCase cases[] = {
      {"example.com", "example.com", true},
      {"  Example.COM. ", "example.com", true},
      {"\u00a0\u3000WWW.Example.org...\t\n", "www.example.org", true},
      {"a-b.c-d.net", "a-b.c-d.net", true},
      {"xn--bcher-kva.example", "xn--bcher-kva.example", true},
      {"", "domain is empty", false},
      {"   \t", "domain is empty", false},
      {"...", "domain is empty", false},
      {" . ", "domain is empty", false},
      {"\u2003", "domain is empty", false},
      {"localhost", "domain must contain a dot", false},
      {"com", "domain must contain a dot", false},
      {"a..b.com", "invalid label in domain", false},
      {".example.com", "invalid label in domain", false},
      {label(63) + ".com", label(63) + ".com", true},
      {label(64) + ".com", "invalid label in domain", false},
      {d253, d253, true},
      {cases_254, "domain exceeds 253 chars", false},
      {d254_bad_labels, "domain exceeds 253 chars", false},
      {"-example.com", "label may not start or end with '-'", false},
      {"example-.com", "label may not start or end with '-'", false},
      {"example.-com", "label may not start or end with '-'", false},
      {"ex_ample.com", "label contains invalid character", false},
      {"bücher.de", "label contains invalid character", false},
      {"exa mple.com", "label contains invalid character", false},
      {"example.com. .", "label contains invalid character", false},
      {"[::1]", "label contains invalid character", false},
      {"::1", "label contains invalid character", false},
      {"127.0.0.1", "IP literals are not allowed", false},
      {"255.255.255.255", "IP literals are not allowed", false},
      {"0.0.0.0", "IP literals are not allowed", false},
      {"127.0.0.01", "127.0.0.01", true},
      {"256.1.1.1", "256.1.1.1", true},
      {"1.2.3", "1.2.3", true},
      {"1.2.3.4.5", "1.2.3.4.5", true},
      {"printer.local", "'printer.local' is on the reject list", false},
      {"My-Printer.Local.", "'my-printer.local' is on the reject list", false},
      {"notlocal.com", "notlocal.com", true},
      {"apple.com", "'apple.com' is on the reject list", false},
      {"www.apple.com", "'www.apple.com' is on the reject list", false},
      {"pineapple.com", "pineapple.com", true},
      {"icloud.com", "'icloud.com' is on the reject list", false},
      {"p12-caldav.icloud.com", "'p12-caldav.icloud.com' is on the reject list", false},
      {"cdn.aaplimg.com", "'cdn.aaplimg.com' is on the reject list", false},
      {"vellumtide.com", "'vellumtide.com' is on the reject list", false},
      {"relay.vellumtide.com", "'relay.vellumtide.com' is on the reject list", false},
  };
  for (const DomainCase& c : cases) {
    SCOPED_TRACE("input: '" + c.input + "'");
    Result<std::string> r = validate_domain(c.input);
    // Stops the table at a wrong outcome, because the next line picks the value or the error by
    // c.ok and would ask for the one that is not there.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? r.value() : r.error().message());
    EXPECT_EQ(c.ok ? r.value() : r.error().message(), c.want);
  }
}

TEST(ValidateDomain, InvalidUtf8IsAnInvalidCharacterNotACrash) {
  Result<std::string> r = validate_domain(std::string("exa\xff\xfe.com "));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "label contains invalid character");
  // A truncated multi-byte sequence at the end is not mistaken for white space.
  r = validate_domain(std::string("example.com\xe3\x80"));
  // E3 80 begins U+3000 (E3 80 80); cutting it off would turn the input into the valid
  // example.com.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "label contains invalid character");
}

TEST(IsGenericProcess, Table) {
  // Matching ignores case and outer white space but takes the whole name: mdworker counts,
  // mdworker_shared does not, and an empty name is not generic.
  const std::pair<std::string, bool> cases[] = {
      {"bash", true},
      {"  Bash  ", true},
      {"\tZSH\n", true},
      {"\u00a0sudo\u2009", true},
      {"kernel_task", true},
      {"WindowServer", true},
      {"SystemUIServer", true},
      {"loginwindow", true},
      {"Finder", true},
      {"sh", true},
      {"su", true},
      {"ksh", true},
      {"ssh", true},
      {"mds", true},
      {"fish", true},
      {"dock", true},
      {"launchd", true},
      {"mdworker", true},
      {"bash5", false},
      {"zsh-helper", false},
      {"", false},
      {"   ", false},
      {"claude", false},
      {"b ash", false},
      {"mdworker_shared", false},
      {"s", false},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(is_generic_process(name), want) << "name: '" << name << "'";
  }
}

TEST(TrimUnicodeWhitespace, KeepsInnerTextAndInvalidBytes) {
  EXPECT_EQ(trim_unicode_whitespace(" \u2028a b\u205f "), "a b");
  EXPECT_EQ(trim_unicode_whitespace("\xa0x"), "\xa0x");    // a lone continuation byte
  EXPECT_EQ(trim_unicode_whitespace("x\xc2"), "x\xc2");    // truncated U+00A0
  EXPECT_EQ(trim_unicode_whitespace("\u200b"), "\u200b");  // zero-width space is not white space
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
}

}  // namespace
}  // namespace vt
