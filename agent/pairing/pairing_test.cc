/*
 * Exercises the keychain helpers, the start-up path, the pinned list and the offers over an
 * in-memory store. PairingTest owns that store and captures the log lines; load() builds a manager
 * on it, and a second load() acts as a restart because the store keeps its items. Tests typically
 * plant items or script a refusal, run the code, then compare the result with the recorded calls,
 * the items left and the log. OfferTest adds a fake clock shared with the manager, so that an
 * offer ages when the test moves the clock. Call lists are compared whole, so reordering keychain
 * writes fails here.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/pairing/device_identity.h"
#include "agent/pairing/keychain.h"
#include "agent/pairing/pairing_manager.h"
#include "common/log.h"
#include "common/testing/fake_clock.h"
#include "platform/host/host.h"

namespace vt {
namespace {

using keychain::ItemQuery;
using keychain::OSStatus;
using Bytes = std::vector<uint8_t>;

// An in-memory keychain that records every call and can be told to answer
// a call with a given status.
class FakeStore final : public keychain::KeychainStore {
 public:
  // The call is recorded before the script is consulted, so refused attempts show up in `calls`
  // too. Items are keyed by the account alone: the service and the data-protection flag do not
  // separate them, and a legacy add of an existing account is also a duplicate.
  OSStatus add(const ItemQuery& q, const Bytes& data) override {
    calls.push_back("add " + q.account + (q.use_data_protection ? " dpk" : " legacy"));
    if (auto st = scripted("add", q)) return *st;
    if (items.count(q.account)) return keychain::kErrDuplicateItem;
    items[q.account] = data;
    return keychain::kSuccess;
  }
  OSStatus update(const ItemQuery& q, const Bytes& data) override {
    calls.push_back("update " + q.account);
    if (auto st = scripted("update", q)) return *st;
    if (!items.count(q.account)) return keychain::kErrItemNotFound;
    items[q.account] = data;
    return keychain::kSuccess;
  }
  // Consults no rules, so a removal cannot be scripted to fail.
  OSStatus remove(const ItemQuery& q) override {
    calls.push_back("remove " + q.account);
    return items.erase(q.account) ? keychain::kSuccess : keychain::kErrItemNotFound;
  }
  // Reads are not recorded, so an empty `calls` means that nothing was added, updated or removed,
  // not that the store was left unread.
  OSStatus copy_matching(const ItemQuery& q, Bytes* out) override {
    if (auto st = scripted("copy", q)) return *st;
    auto it = items.find(q.account);
    if (it == items.end()) return keychain::kErrItemNotFound;
    *out = it->second;
    return keychain::kSuccess;
  }

  // "add", "update" or "copy" of `account` (with the data-protection flag
  // `dpk`, or either when absent) answers `status`.
  // The first `skip` matching calls run normally.
  void script(std::string call, std::string account, OSStatus status,
              std::optional<bool> dpk = std::nullopt, int skip = 0) {
    rules.push_back({std::move(call), std::move(account), dpk, status, skip});
  }
  // Removals are left out; a test that cares about them compares `calls` itself.
  std::vector<std::string> writes() const {
    std::vector<std::string> w;
    for (const auto& c : calls) {
      if (c.rfind("add", 0) == 0 || c.rfind("update", 0) == 0) w.push_back(c);
    }
    return w;
  }

  std::map<std::string, Bytes> items;
  std::vector<std::string> calls;

 private:
  struct Rule {
    std::string call, account;
    std::optional<bool> dpk;
    OSStatus status;
    int skip;
  };
  // Rules are tried in the order they were scripted, and the first that matches with no skips left
  // gives the answer. A rule never expires: once its skips are spent, it answers every later
  // matching call.
  std::optional<OSStatus> scripted(const std::string& call, const ItemQuery& q) {
    for (auto& r : rules) {
      if (r.call == call && r.account == q.account && (!r.dpk || *r.dpk == q.use_data_protection)) {
        // A rule that is still skipping passes the call on to the rules after it. With skip = 1
        // the first matching call runs normally, unless a later rule catches it, and the second
        // gets the status.
        if (r.skip > 0) {
          --r.skip;
          continue;
        }
        return r.status;
      }
    }
    return std::nullopt;
  }
  std::vector<Rule> rules;
};

Bytes b(std::string_view s) {
  return {s.begin(), s.end()};
}

class PairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<FakeStore>();
    log::init({std::nullopt, std::nullopt, std::string("1")});
    log::set_output_for_test([this](const std::string& l) { lines_.push_back(l); });
  }
  // The handler set in SetUp captures `this`, so it has to be replaced before the fixture goes
  // away.
  void TearDown() override { log::set_output_for_test({}); }

  // Passes no clock, so the manager runs on the system clock. A failure is reported here and comes
  // back as null, which is why callers assert the pointer before using it.
  std::shared_ptr<PairingManager> load() {
    auto m = PairingManager::load_device_identity(store_);
    EXPECT_TRUE(m.ok()) << m.error().chain();
    return m.ok() ? *m : nullptr;
  }

  std::shared_ptr<FakeStore> store_;
  std::vector<std::string> lines_;
};

// Walks keychain_set through its fallbacks: add first, update on a duplicate, then remove and add
// again when the update fails. Only a missing entitlement leads to the legacy keychain; another
// add error is returned at once.
TEST_F(PairingTest, KeychainSetPaths) {
  struct Case {
    const char* name;
    std::function<void(FakeStore&)> setup;
    // The full expected sequence, in order. An extra or missing attempt fails the case even when
    // the final result is right.
    std::vector<std::string> calls;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"new item", [](FakeStore&) {}, {"add a dpk"}, ""},
      {"existing item is updated",
       [](FakeStore& s) { s.items["a"] = {0}; },
       {"add a dpk", "update a"},
       ""},
      {"failed update: delete and add again",
       [](FakeStore& s) {
         s.items["a"] = {0};
         s.script("update", "a", keychain::kErrIO);
       },
       {"add a dpk", "update a", "remove a", "add a dpk"},
       ""},
      {"fallback add fails",
       [](FakeStore& s) {
         s.items["a"] = {0};
         s.script("update", "a", keychain::kErrIO);
         // The skip lets the first add run and answer "duplicate", which is what leads to the
         // update. The rule then catches the second add, the one made after the removal, and the
         // error names the fallback.
         s.script("add", "a", keychain::kErrIO, std::nullopt, 1);
       },
       {"add a dpk", "update a", "remove a", "add a dpk"},
       "keychain_set fallback add failed (-36)"},
      {"data-protection keychain refused: legacy",
       [](FakeStore& s) { s.script("add", "a", keychain::kErrMissingEntitlement, true); },
       {"add a dpk", "add a legacy"},
       ""},
      {"refused without the flag too",
       [](FakeStore& s) { s.script("add", "a", keychain::kErrMissingEntitlement); },
       {"add a dpk", "add a legacy"},
       "SecItemAdd for a failed (-34018)"},
      {"other failure",
       [](FakeStore& s) { s.script("add", "a", keychain::kErrIO); },
       {"add a dpk"},
       "SecItemAdd for a failed (-36)"},
  };
  for (const auto& c : cases) {
    FakeStore s;
    c.setup(s);
    lines_.clear();
    // Writes {1, 2} over the {0} that some cases plant, so a stale value cannot pass for a
    // successful write.
    Status st = keychain_set(s, "a", {1, 2});
    EXPECT_EQ(s.calls, c.calls) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message();
      EXPECT_EQ(s.items["a"], (Bytes{1, 2})) << c.name;
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
  // The -34018 fallback warns once per call, naming the account.
  FakeStore s;
  // Refuses only the add that carries the data-protection flag, so the legacy add goes through and
  // the call succeeds with one warning.
  s.script("add", "x", keychain::kErrMissingEntitlement, true);
  lines_.clear();
  ASSERT_TRUE(keychain_set(s, "x", {1}).ok());
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            " WARN vellumtided::pairing: DPK keychain unavailable (binary not signed with "
            "keychain-access-groups) — falling back to legacy keychain; password prompts may "
            "reappear account=x");
}

TEST_F(PairingTest, KeychainReads) {
  FakeStore s;
  s.items["a"] = {5};
  EXPECT_EQ(keychain_get(s, kKeychainService, "a"), (Bytes{5}));
  EXPECT_EQ(keychain_get(s, kKeychainService, "none"), std::nullopt);
  // The second query (legacy keychain) still finds an item.
  s.script("copy", "a", keychain::kErrMissingEntitlement, true);
  // The rule matches only the query with the data-protection flag, so the value found here must
  // come from the query without it.
  EXPECT_EQ(keychain_get(s, kKeychainService, "a"), (Bytes{5}));
  auto read = keychain_read(s, kKeychainService, "a");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, (Bytes{5}));
  EXPECT_FALSE(keychain_read(s, kKeychainService, "none")->has_value());

  // An unreadable store: keychain_get says "missing", keychain_read says why.
  s.script("copy", "bad", keychain::kErrIO);
  // keychain_get gives the same answer for an unreadable item as for an absent one. Code that
  // would replace a missing item therefore needs keychain_read, as start-up does for the identity.
  EXPECT_EQ(keychain_get(s, kKeychainService, "bad"), std::nullopt);
  auto bad = keychain_read(s, kKeychainService, "bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "keychain item bad could not be read (-36)");

  // Storing takes a key of any of these lengths, while loading returns only one of exactly 32
  // bytes. Each round overwrites the same account, so the value loaded is the one just stored.
  for (size_t n : {31u, 32u, 33u}) {
    ASSERT_TRUE(store_apns_key(s, "dev", Bytes(n, 7)).ok());
    EXPECT_EQ(load_apns_key(s, "dev").has_value(), n == 32) << n;
  }
  EXPECT_TRUE(s.items.count("apns_key_dev"));
}

// Parses a certificate for field checks.
struct Cert {
  // d2i_X509 advances the pointer it is given, hence the local `p`. It returns null for bytes that
  // do not parse, so a test checks `x` before reading fields.
  explicit Cert(const Bytes& der) {
    const unsigned char* p = der.data();
    x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  }
  // X509_free accepts null, so a failed parse needs no special case. The struct owns `x` through a
  // raw pointer and must not be copied, or the certificate would be freed twice.
  ~Cert() { X509_free(x); }
  std::string name_entry(int nid) const {
    // Zero-filled so that a missing entry reads as an empty string.
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), nid, buf, sizeof buf);
    return buf;
  }
  X509* x;
};

// Writes the time in UTC whichever ASN.1 form the certificate uses, so that dates compare as plain
// text.
std::string time_text(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Checks the identity made on an empty keychain field by field, then that a restart reuses it byte
// for byte.
TEST_F(PairingTest, FirstStartCreatesIdentityInOrderSecondStartNothing) {
  auto m = load();
  ASSERT_TRUE(m);
  // The certificate has to come last: it is signed with the key and named after the UUID. The
  // plain "add" entries also show that no item existed before.
  EXPECT_EQ(store_->writes(),
            (std::vector<std::string>{"add device_uuid dpk", "add device_private_key_p256 dpk",
                                      "add device_cert_p256 dpk"}));
  // Loading does not create a pinned list; the item first appears when a phone is added.
  EXPECT_FALSE(store_->items.count("peer_certs"));
  EXPECT_TRUE(m->peers().empty());
  EXPECT_EQ(m->hostname(), host::host_name().value_or("mac"));

  // UUID version 4, lower-case hyphenated.
  const std::string& id = m->mac_uuid();
  ASSERT_EQ(id.size(), 36u);
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-');
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(id[i])) << id;
    }
  }
  // Offset 14 is the first digit of the third group and holds the version. Offset 19 starts the
  // fourth group, whose top two bits are 10 in this variant, which leaves 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(store_->items["device_uuid"], b(id));
  EXPECT_EQ(store_->items["device_private_key_p256"], m->key_der());
  EXPECT_EQ(store_->items["device_cert_p256"], m->cert_der());

  // Certificate fields.
  Cert c(m->cert_der());
  ASSERT_TRUE(c.x);
  EXPECT_EQ(c.name_entry(NID_commonName), "vellumtide-mac-" + id);
  EXPECT_EQ(c.name_entry(NID_organizationName), "VellumTide");
  X509_NAME* subject = X509_get_subject_name(c.x);
  ASSERT_EQ(X509_NAME_entry_count(subject), 2);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 0))),
            NID_commonName);
  // Issuer and subject have to be equal in a self-signed certificate; the signature is checked
  // further down with the certificate's own public key.
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(c.x)), 0);
  EXPECT_EQ(time_text(X509_get0_notBefore(c.x)), "1975-01-01 00:00:00");
  EXPECT_EQ(time_text(X509_get0_notAfter(c.x)), "4096-01-01 00:00:00");
  EXPECT_EQ(X509_get_signature_nid(c.x), NID_ecdsa_with_SHA256);
  // X509_get_ext_d2i returns a decoded copy that the caller owns, so it is freed below. The key
  // from X509_get0_pubkey is only borrowed from the certificate and must not be freed.
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(c.x, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_TRUE(sans);
  ASSERT_EQ(sk_GENERAL_NAME_num(sans), 1);
  const GENERAL_NAME* san = sk_GENERAL_NAME_value(sans, 0);
  ASSERT_EQ(san->type, GEN_DNS);
  // Built from pointer and length, because an ASN.1 string need not end in a null byte and may
  // contain one.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(san->d.dNSName)),
                        ASN1_STRING_length(san->d.dNSName)),
            "vellumtide-mac-" + id);
  GENERAL_NAMES_free(sans);
  EVP_PKEY* pub = X509_get0_pubkey(c.x);
  EXPECT_EQ(X509_verify(c.x, pub), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 256);

  // Second start: same identity, nothing written.
  store_->calls.clear();
  // The same store now holds the three items, so the load has to take the read branch for each.
  // Comparing the key and the certificate catches an identity silently made anew.
  auto again = load();
  ASSERT_TRUE(again);
  EXPECT_TRUE(store_->writes().empty());
  EXPECT_EQ(again->mac_uuid(), id);
  EXPECT_EQ(again->key_der(), m->key_der());
  EXPECT_EQ(again->cert_der(), m->cert_der());
}

// Start-up requires only that the stored identifier is valid UTF-8, not that it has the shape of a
// UUID. The text is kept as it is and goes into the certificate name unchanged.
TEST_F(PairingTest, StoredItemsAreUsedAsTheyAre) {
  store_->items["device_uuid"] = b("not-a-uuid at all");
  auto m = load();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->mac_uuid(), "not-a-uuid at all");
  Cert c(m->cert_der());
  EXPECT_EQ(c.name_entry(NID_commonName), "vellumtide-mac-not-a-uuid at all");
}

TEST_F(PairingTest, StartUpFailures) {
  struct Case {
    const char* name;
    std::function<void(FakeStore&)> setup;
    std::string error;
  };
  // The cases stop at different depths. In the certificate and peer-list cases the earlier items
  // are absent, so they are created before the failing read. "caf\xc3\xa9" is valid UTF-8 and
  // passes the identifier check, then fails when the certificate is built from it.
  const std::vector<Case> cases = {
      {"uuid not UTF-8",
       [](FakeStore& s) {
         // The byte 0xff cannot occur anywhere in UTF-8.
         s.items["device_uuid"] = {0xff, 0xfe};
       },
       "device_uuid not utf-8"},
      {"uuid unreadable", [](FakeStore& s) { s.script("copy", "device_uuid", keychain::kErrIO); },
       "keychain item device_uuid could not be read (-36)"},
      {"cert unreadable",
       [](FakeStore& s) { s.script("copy", "device_cert_p256", keychain::kErrIO); },
       "keychain item device_cert_p256 could not be read (-36)"},
      {"peers unreadable", [](FakeStore& s) { s.script("copy", "peer_certs", keychain::kErrIO); },
       "keychain item peer_certs could not be read (-36)"},
      {"uuid cannot be written",
       [](FakeStore& s) { s.script("add", "device_uuid", keychain::kErrIO); },
       "SecItemAdd for device_uuid failed (-36)"},
      {"non-ASCII name", [](FakeStore& s) { s.items["device_uuid"] = b("caf\xc3\xa9"); },
       "certificate parameters"},
  };
  for (const auto& c : cases) {
    auto s = std::make_shared<FakeStore>();
    c.setup(*s);
    auto m = PairingManager::load_device_identity(s);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error().message(), c.error) << c.name << ": " << m.error().chain();
  }
  // A stored key that does not decode is refused with the decoder's reason
  // in the message itself, since the log line shows only the message.
  auto s = std::make_shared<FakeStore>();
  // With an identifier already stored, loading reaches the key without writing anything, so the
  // empty write list below speaks for the key alone.
  s->items["device_uuid"] = b("u");
  s->items["device_private_key_p256"] = {1, 2, 3};
  auto m = PairingManager::load_device_identity(s);
  ASSERT_FALSE(m.ok());
  const std::string prefix = "decode stored P-256 PKCS8: ";
  // rfind with position 0 matches only at the start, so this tests for a prefix.
  EXPECT_EQ(m.error().message().rfind(prefix, 0), 0u) << m.error().message();
  // More than three characters must follow the prefix, which shows that a reason was really
  // appended.
  EXPECT_GT(m.error().message().size(), prefix.size() + 3) << m.error().message();
  // Nothing was replaced.
  EXPECT_EQ(s->items["device_private_key_p256"], (Bytes{1, 2, 3}));
  // The failure comes before the certificate step, so neither a new key nor a certificate is
  // stored.
  EXPECT_TRUE(s->writes().empty());
}

TEST_F(PairingTest, MismatchedCertificateIsRebuiltWithAnErrorLine) {
  auto first = load();
  ASSERT_TRUE(first);
  auto other_key = identity::generate_p256_pkcs8();
  ASSERT_TRUE(other_key.ok());
  // Swaps only the key and leaves the certificate of the old key in place, which gives a
  // well-formed certificate that does not belong to the key.
  store_->items["device_private_key_p256"] = *other_key;
  lines_.clear();
  store_->calls.clear();
  auto m = load();
  ASSERT_TRUE(m);
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "ERROR vellumtided::pairing: stored device certificate does not match "
                        "the device key — rebuilding"}));
  // The key is kept and only the certificate is written. The add finds the old item and answers
  // "duplicate", so the new bytes arrive through the update.
  EXPECT_EQ(store_->writes(),
            (std::vector<std::string>{"add device_cert_p256 dpk", "update device_cert_p256"}));
  EXPECT_NE(m->cert_der(), first->cert_der());
  EXPECT_TRUE(identity::cert_matches_key(m->cert_der(), *other_key));
  EXPECT_EQ(store_->items["device_cert_p256"], m->cert_der());

  // Garbage in the certificate item is rebuilt the same way.
  store_->items["device_cert_p256"] = {0x30, 0x01};
  // 0x30 0x01 is a DER sequence header that announces one byte of content with none following, so
  // it cannot parse. Such bytes count as not matching the key.
  auto rebuilt = load();
  ASSERT_TRUE(rebuilt);
  EXPECT_TRUE(identity::cert_matches_key(rebuilt->cert_der(), *other_key));
}

TEST_F(PairingTest, PeerListStoredFormAndChanges) {
  // Compared as exact text, so the key order and the compact form are fixed as well. An empty
  // certificate is stored as an empty array.
  EXPECT_EQ(*encode_peer_list({{"p1", {48, 130}}, {"p2", {}}}),
            R"([{"device_id":"p1","cert_der":[48,130]},{"device_id":"p2","cert_der":[]}])");
  EXPECT_EQ(decode_peer_list(R"([{"cert_der":[1],"x":true,"device_id":"a"}])"),
            (std::vector<PeerRecord>{{"a", {1}}}));
  // One bad record refuses the whole list instead of being skipped. 256 is the smallest number
  // that no longer fits a byte.
  for (const char* bad : {R"([{"device_id":"a"}])", R"([{"cert_der":[1]}])",
                          R"([{"device_id":"a","cert_der":[256]}])", R"({"device_id":"a"})",
                          "not json", R"([{"device_id":1,"cert_der":[]}])"}) {
    EXPECT_FALSE(decode_peer_list(bad).has_value()) << bad;
  }

  store_->items["peer_certs"] = b("{malformed");
  auto m = load();
  ASSERT_TRUE(m);
  // Start-up goes on with no pinned phones and leaves the malformed text alone; only a later add
  // moves it aside.
  EXPECT_TRUE(m->peers().empty());
  EXPECT_EQ(store_->items["peer_certs"], b("{malformed"));  // not rewritten

  // The first write keeps the unreadable list aside, once, with a WARN.
  lines_.clear();
  ASSERT_TRUE(m->add_peer_cert("a", {1}).ok());
  std::vector<std::string> aside;
  // The account name ends in the Unix milliseconds of the write, which the test cannot predict, so
  // it searches by prefix and reuses the name it finds in the expected log line.
  for (const auto& [account, data] : store_->items) {
    if (account.rfind("peer_certs_unreadable_", 0) == 0) {
      aside.push_back(account);
      EXPECT_EQ(data, b("{malformed"));
    }
  }
  ASSERT_EQ(aside.size(), 1u);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            " WARN vellumtided::pairing: stored peer list does not parse — kept aside before "
            "writing a new one account=" +
                aside[0]);
  ASSERT_TRUE(m->add_peer_cert("b", {2}).ok());
  // Pinning a known device drops its old record and appends the new one, so the order changes:
  // a={1}, b={2} becomes b={2}, a={3}.
  ASSERT_TRUE(m->add_peer_cert("a", {3}).ok());
  EXPECT_EQ(m->peers(), (std::vector<PeerRecord>{{"b", {2}}, {"a", {3}}}));
  EXPECT_EQ(store_->items["peer_certs"],
            b(R"([{"device_id":"b","cert_der":[2]},{"device_id":"a","cert_der":[3]}])"));

  store_->calls.clear();
  auto unknown = m->remove_peer_cert("zz");
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(*unknown);
  // Removing an unknown device returns before the list is encoded, so the store sees no write at
  // all.
  EXPECT_TRUE(store_->calls.empty());
  auto removed = m->remove_peer_cert("b");
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  EXPECT_EQ(store_->items["peer_certs"], b(R"([{"device_id":"a","cert_der":[3]}])"));

  // A new manager reads the persisted list.
  auto copy = std::make_shared<FakeStore>(*store_);
  auto reloaded = PairingManager::load_device_identity(copy);
  ASSERT_TRUE(reloaded.ok());
  EXPECT_EQ((*reloaded)->peers(), (std::vector<PeerRecord>{{"a", {3}}}));

  // A failed write is returned and leaves memory as the stored list is:
  // neither the new device nor a replaced certificate takes effect.
  store_->script("update", "peer_certs", keychain::kErrIO);
  // The skip lets the first add answer "duplicate", so that the scripted update failure is
  // reached; the add after the removal is then refused. That spends the skip, and the write for
  // the second device call is refused at its very first add.
  store_->script("add", "peer_certs", keychain::kErrIO, std::nullopt, 1);
  EXPECT_FALSE(m->add_peer_cert("c", {4}).ok());
  EXPECT_FALSE(m->add_peer_cert("a", {5}).ok());
  // The new list is built in a copy and replaces the live one only after the write succeeds, so
  // "c" is absent and "a" still has {3}.
  EXPECT_EQ(m->peers(), (std::vector<PeerRecord>{{"a", {3}}}));
}

// Offers on a clock the test moves.
class OfferTest : public PairingTest {
 protected:
  // The base SetUp has to run first, since it creates the store that the manager is loaded from. A
  // failed assertion here keeps the test body from running with a null manager.
  void SetUp() override {
    PairingTest::SetUp();
    clock_ = std::make_shared<testing::FakeClock>();
    auto m = PairingManager::load_device_identity(store_, clock_);
    ASSERT_TRUE(m.ok());
    m_ = *m;
  }

  // Plays the phone's part: HMAC-SHA256 over the message, keyed with the offer's psk. It is
  // computed here independently of the manager, so a change to the manager's algorithm shows up as
  // a failed match.
  static Bytes tag_for(const Psk& psk, const Bytes& message) {
    Bytes mac(32);
    unsigned int len = 0;
    HMAC(EVP_sha256(), psk.bytes.data(), 32, message.data(), message.size(), mac.data(), &len);
    return mac;
  }

  std::shared_ptr<testing::FakeClock> clock_;
  std::shared_ptr<PairingManager> m_;
};

TEST_F(OfferTest, OfferLivesJustUnderAMinute) {
  const Bytes msg = b("auth bytes");
  struct Case {
    int64_t age_ms;
    bool matches;
  };
  // The limit is exclusive: an age of 59999 is below kOfferLifeMs and matches, while 60000 is
  // pruned before the search. The tag is correct in all three rounds, so only the age can explain
  // a refusal. Every round leaves the list empty, whether by the match or by the pruning.
  for (const Case c : {Case{0, true}, Case{59999, true}, Case{60000, false}}) {
    const PairingOffer offer = m_->create_pairing_offer();
    clock_->advance(std::chrono::milliseconds(c.age_ms));
    EXPECT_EQ(m_->match_pending_psk(msg, tag_for(offer.psk, msg)).has_value(), c.matches)
        << c.age_ms;
    EXPECT_EQ(m_->pending_count(), 0u) << "matched or pruned at " << c.age_ms;
  }
}

TEST_F(OfferTest, AClockSetBackDoesNotLengthenAnOffersLife) {
  // The wall clock goes back an hour just after the offer is made (an NTP
  // correction): the offer still dies a minute after it was made.
  const Bytes msg = b("auth bytes");
  for (const auto& [age_ms, matches] : {std::pair{59999, true}, std::pair{60000, false}}) {
    const PairingOffer offer = m_->create_pairing_offer();
    // From here on the wall-clock age is about minus one hour, so prune_expired_offers would keep
    // the offer for another hour. Only the monotonic check can drop it at 60000.
    clock_->set_system_time(clock_->system_now() - std::chrono::hours(1));
    clock_->advance(std::chrono::milliseconds(age_ms));
    EXPECT_EQ(m_->match_pending_psk(msg, tag_for(offer.psk, msg)).has_value(), matches) << age_ms;
    EXPECT_EQ(m_->pending_count(), 0u) << "matched or pruned at " << age_ms;
  }
}

TEST_F(OfferTest, AMatchUsesUpOnlyItsOwnOffer) {
  const Bytes msg = b("auth bytes");
  const PairingOffer first = m_->create_pairing_offer();
  const PairingOffer second = m_->create_pairing_offer();
  ASSERT_NE(first.psk, second.psk);
  // The second offer is matched while the first is still ahead of it in the list, so the search
  // has to go past a key that does not fit and erase the right entry.
  EXPECT_EQ(m_->match_pending_psk(msg, tag_for(second.psk, msg)), second.psk);
  EXPECT_EQ(m_->pending_count(), 1u);
  // The same proof again finds nothing; the first offer still works.
  EXPECT_FALSE(m_->match_pending_psk(msg, tag_for(second.psk, msg)));
  EXPECT_EQ(m_->match_pending_psk(msg, tag_for(first.psk, msg)), first.psk);
  EXPECT_EQ(m_->pending_count(), 0u);
}

TEST_F(OfferTest, OnlyAnExact32ByteTagOverTheSameBytesMatches) {
  const Bytes msg = b("auth bytes");
  const PairingOffer offer = m_->create_pairing_offer();
  const Bytes tag = tag_for(offer.psk, msg);
  Bytes short_tag(tag.begin(), tag.end() - 1);
  Bytes long_tag = tag;
  // The first 32 bytes are correct, so a comparison that ignored the length would accept this tag.
  long_tag.push_back(0);
  Bytes flipped = tag;
  // Changes a single bit in the last byte, which a comparison that stopped early would miss.
  flipped[31] ^= 1;
  for (const Bytes& bad : {short_tag, long_tag, flipped, tag_for(offer.psk, b("other bytes"))}) {
    EXPECT_FALSE(m_->match_pending_psk(msg, bad));
  }
  // A failed proof uses nothing up: four bad tags leave the offer open, and the right one still
  // matches afterwards.
  EXPECT_EQ(m_->pending_count(), 1u);
  EXPECT_TRUE(m_->match_pending_psk(msg, tag));
}

TEST(OfferPrune, KeepsYoungAndFutureOffersInOrder) {
  std::vector<PendingOffer> offers(5);
  const int64_t now = 1'000'000;
  // In order: age 60000 is dropped, 59999 is kept, and 5000 ms in the future is kept. INT64_MIN
  // overflows the subtraction and is the older time, so it is dropped; INT64_MAX gives a huge
  // negative age and is kept.
  const int64_t created[] = {now - 60000, now - 59999, now + 5000, INT64_MIN, INT64_MAX};
  for (size_t i = 0; i < offers.size(); ++i) {
    // Marks each offer with its index, so that the checks below can tell which ones survived and
    // in what order.
    offers[i].psk.bytes[0] = static_cast<uint8_t>(i);
    offers[i].created_ms = created[i];
  }
  prune_expired_offers(offers, now);
  ASSERT_EQ(offers.size(), 3u);
  EXPECT_EQ(offers[0].psk.bytes[0], 1);
  EXPECT_EQ(offers[1].psk.bytes[0], 2);
  EXPECT_EQ(offers[2].psk.bytes[0], 4);
  // Extreme clocks neither wrap nor crash.
  prune_expired_offers(offers, INT64_MIN);
  EXPECT_EQ(offers.size(), 3u);
}

// 32 key bytes give 44 characters including one "=", and the 16 UUID bytes give 22 without
// padding. The capital letters in the identifier check that hex digits are read in either case.
TEST(OfferText, Base64KeyAndUuidBytes) {
  PairingOffer offer;
  for (size_t i = 0; i < 32; ++i) offer.psk.bytes[i] = static_cast<uint8_t>(i);
  offer.mac_uuid = "00112233-4455-6677-8899-AABBCCDDEEFF";
  EXPECT_EQ(pairing_offer_text(offer),
            "v2|AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=|ABEiM0RVZneImaq7zN3u/w");
  // A stored identifier that is not a UUID leaves the third part empty.
  for (const char* not_uuid :
       {"mac-1", "00112233-4455-6677-8899-AABBCCDDEEF", "", "0011223344556677-8899-AABBCCDDEEFF0",
        "g0112233-4455-6677-8899-AABBCCDDEEFF"}) {
    offer.mac_uuid = not_uuid;
    EXPECT_EQ(pairing_offer_text(offer), "v2|AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=|")
        << not_uuid;
  }
}

}  // namespace
}  // namespace vt
