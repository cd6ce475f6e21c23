/*
 * Tests how overrides, built-in values and the environment combine into a site configuration. Most
 * tests pass the overrides directly to site_config; only the last one changes the process's
 * environment.
 */
#include "agent/triggers/site.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace vt {
namespace {

TEST(SiteTest, BuiltInValuesWithoutOverrides) {
  auto site = site_config(std::nullopt, std::nullopt);
  ASSERT_TRUE(site.ok()) << site.error().chain();
  EXPECT_EQ(site->base_url, kBuiltInSiteUrl);
  EXPECT_EQ(site->key, *parse_site_key(kBuiltInSiteKey));
}

TEST(SiteTest, OverridesReplaceBothValues) {
  // Each pair "AA" is 10 * 16 + 10 = 170, or 0xaa, so upper-case digits are covered too.
  const std::string hex(64, 'A');
  auto site = site_config("http://127.0.0.1:8080", hex);
  ASSERT_TRUE(site.ok()) << site.error().chain();
  EXPECT_EQ(site->base_url, "http://127.0.0.1:8080");
  SiteKey all_aa;
  all_aa.fill(0xaa);
  EXPECT_EQ(site->key, all_aa);
}

TEST(SiteTest, KeyIsSixtyFourHexDigits) {
  // Pair number i spells the value i, so swapped digits or bytes would show: "01" read backwards
  // would be 16. The letters come in both cases.
  auto key = parse_site_key("000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F");
  ASSERT_TRUE(key.ok());
  for (size_t i = 0; i < key->size(); ++i) EXPECT_EQ((*key)[i], i);
}

// Each case has one bad value. An empty address is an error at this level, because only
// site_config_from_env treats it as unset.
TEST(SiteTest, BadOverridesAreErrorsNotFallbacks) {
  const std::string good_key(64, '0');
  const struct {
    std::optional<std::string> url;
    std::optional<std::string> key;
    std::string error;
  } cases[] = {
      {"http://example.com", std::nullopt, "invalid VELLUMTIDE_SITE_URL"},
      {"ftp://127.0.0.1", std::nullopt, "invalid VELLUMTIDE_SITE_URL"},
      {"https://site.invalid/", std::nullopt, "invalid VELLUMTIDE_SITE_URL"},
      {"https://site.invalid/?q=1", std::nullopt, "invalid VELLUMTIDE_SITE_URL"},
      {"", std::nullopt, "invalid VELLUMTIDE_SITE_URL"},
      {std::nullopt, std::string(63, '0'), "invalid VELLUMTIDE_SITE_KEY"},
      {std::nullopt, std::string(65, '0'), "invalid VELLUMTIDE_SITE_KEY"},
      {std::nullopt, std::string(62, '0') + "0g", "invalid VELLUMTIDE_SITE_KEY"},
      {std::nullopt, " " + std::string(63, '0'), "invalid VELLUMTIDE_SITE_KEY"},
      {std::nullopt, "", "invalid VELLUMTIDE_SITE_KEY"},
      {"https://127.0.0.1", good_key + "00", "invalid VELLUMTIDE_SITE_KEY"},
  };
  for (const auto& c : cases) {
    auto site = site_config(c.url, c.key);
    ASSERT_FALSE(site.ok()) << c.url.value_or("-") << " " << c.key.value_or("-");
    EXPECT_EQ(site.error().message(), c.error);
    // The message names just the variable; the reason for the refusal is kept among the causes.
    EXPECT_FALSE(site.error().causes().empty());
  }
  EXPECT_TRUE(site_config("https://127.0.0.1", good_key).ok());
  EXPECT_TRUE(site_config("http://[::1]:9", good_key).ok());
  EXPECT_TRUE(site_config("http://localhost:9", good_key).ok());
}

TEST(SiteTest, EmptyUrlVariableIsUnset) {
  ::setenv("VELLUMTIDE_SITE_URL", "", 1);
  ::unsetenv("VELLUMTIDE_SITE_KEY");
  auto site = site_config_from_env();
  ::unsetenv("VELLUMTIDE_SITE_URL");
  // Comes after the variable is removed, because a failed ASSERT returns at once and would leave
  // it set for later tests.
  ASSERT_TRUE(site.ok()) << site.error().chain();
  EXPECT_EQ(site->base_url, kBuiltInSiteUrl);
}

}  // namespace
}  // namespace vt
