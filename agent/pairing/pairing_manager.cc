#include "agent/pairing/pairing_manager.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "agent/pairing/device_identity.h"
#include "agent/pairing/keychain.h"
#include "common/log.h"
#include "common/utf8.h"
#include "platform/host/host.h"

namespace vt {
namespace {

constexpr const char* kTarget = "vellumtided::pairing";

std::string text_of(const std::vector<uint8_t>& b) {
  return std::string(b.begin(), b.end());
}
std::vector<uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

Result<std::optional<std::vector<uint8_t>>> read_item(keychain::KeychainStore& store,
                                                      const char* account) {
  return keychain_read(store, kKeychainService, account);
}

std::string trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The computer's display name; on Linux the host name, else "mac".
std::string computer_name() {
  if (auto h = host::host_name()) {
    std::string t = trim(*h);
    if (!t.empty() && is_valid_utf8(t)) return t;
  }
  return "mac";
}

}  // namespace

std::string mac_name_for(std::string_view mac_uuid) {
  return "vellumtide-mac-" + std::string(mac_uuid);
}

Result<std::string> encode_peer_list(const std::vector<PeerRecord>& peers) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : peers) {
    nlohmann::ordered_json o;
    o["device_id"] = p.device_id;
    o["cert_der"] = p.cert_der;
    list.push_back(std::move(o));
  }
  try {
    return list.dump();
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

std::optional<std::vector<PeerRecord>> decode_peer_list(std::string_view json) {
  try {
    const auto list = nlohmann::json::parse(json);
    if (!list.is_array()) return std::nullopt;
    std::vector<PeerRecord> out;
    for (const auto& o : list) {
      if (!o.is_object()) return std::nullopt;
      auto id = o.find("device_id");
      auto der = o.find("cert_der");
      if (id == o.end() || der == o.end() || !id->is_string() || !der->is_array()) {
        return std::nullopt;
      }
      PeerRecord r;
      r.device_id = id->get<std::string>();
      for (const auto& b : *der) {
        if (!b.is_number_unsigned() || b.get<uint64_t>() > 255) return std::nullopt;
        r.cert_der.push_back(static_cast<uint8_t>(b.get<uint64_t>()));
      }
      out.push_back(std::move(r));
    }
    return out;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

Result<std::shared_ptr<PairingManager>> PairingManager::load_device_identity() {
  // The private key lives there: private modes before anything is read.
  VT_TRY(keychain::secure_keychain_dir(keychain::default_keychain_dir()));
  // The process-wide store lives for the whole process.
  std::shared_ptr<keychain::KeychainStore> store(&keychain::default_store(),
                                                 [](keychain::KeychainStore*) {});
  return load_device_identity(std::move(store));
}

Result<std::shared_ptr<PairingManager>> PairingManager::load_device_identity(
    std::shared_ptr<keychain::KeychainStore> store, std::shared_ptr<const Clock> clock) {
  std::shared_ptr<PairingManager> m(new PairingManager());
  m->store_ = std::move(store);
  m->clock_ = clock ? std::move(clock) : std::make_shared<SystemClock>();
  keychain::KeychainStore& kc = *m->store_;

  // The Mac's UUID. An unreadable keychain ends start-up rather than replacing the
  // identity every paired phone knows.
  auto uuid = read_item(kc, kDeviceUuidAccount);
  if (!uuid.ok()) return uuid.error();
  if (*uuid) {
    m->mac_uuid_ = text_of(**uuid);
    if (!is_valid_utf8(m->mac_uuid_)) return Error("device_uuid not utf-8");
  } else {
    m->mac_uuid_ = identity::new_uuid_v4();
    VT_TRY(keychain_set(kc, kDeviceUuidAccount, bytes_of(m->mac_uuid_)));
  }

  // The P-256 key; a stored one that does not parse ends start-up.
  auto key = read_item(kc, kDeviceKeyAccount);
  if (!key.ok()) return key.error();
  if (*key) {
    if (Status s = identity::check_stored_p256_pkcs8(**key); !s.ok()) return s.error();
    m->key_der_ = std::move(**key);
  } else {
    auto fresh = identity::generate_p256_pkcs8();
    if (!fresh.ok()) return fresh.error();
    VT_TRY(keychain_set(kc, kDeviceKeyAccount, *fresh));
    m->key_der_ = std::move(fresh).value();
  }

  // The self-signed certificate. One that does not belong to the key could never be
  // used for TLS, so it is rebuilt.
  const std::string name = mac_name_for(m->mac_uuid_);
  auto cert = read_item(kc, kDeviceCertAccount);
  if (!cert.ok()) return cert.error();
  bool build = !*cert;
  if (*cert && !identity::cert_matches_key(**cert, m->key_der_)) {
    log::error(kTarget, "stored device certificate does not match the device key — rebuilding");
    build = true;
  }
  if (build) {
    auto fresh = identity::build_self_signed_cert(m->key_der_, name);
    if (!fresh.ok()) return fresh.error();
    VT_TRY(keychain_set(kc, kDeviceCertAccount, *fresh));
    m->cert_der_ = std::move(fresh).value();
  } else {
    m->cert_der_ = std::move(**cert);
  }

  // Pinned phones; a list that does not parse counts as empty.
  auto peers = read_item(kc, kPeerCertsAccount);
  if (!peers.ok()) return peers.error();
  if (*peers) {
    auto decoded = decode_peer_list(text_of(**peers));
    m->peer_list_unreadable_ = !decoded;
    m->peers_ = std::move(decoded).value_or(std::vector<PeerRecord>{});
  }

  // The name the phones show for this Mac.
  m->hostname_ = computer_name();
  return m;
}

std::vector<PeerRecord> PairingManager::peers() const {
  std::lock_guard<std::mutex> g(peers_mu_);
  return peers_;
}

// Copies the stored list that did not parse to an item of its own, so that
// the write replacing it loses nothing a person might still recover. Called
// with peers_mu_ held.
Status PairingManager::set_aside_unreadable_peer_list() {
  auto stored = keychain_get(*store_, kKeychainService, kPeerCertsAccount);
  if (stored && !decode_peer_list(text_of(*stored))) {
    const std::string aside = kPeerCertsAsidePrefix + std::to_string(now_unix_ms());
    if (Status s = keychain_set(*store_, aside, *stored); !s.ok()) {
      return s.error().context("keep unreadable peer list aside");
    }
    log::warn(kTarget, "stored peer list does not parse — kept aside before writing a new one",
              {{"account", aside}});
  }
  peer_list_unreadable_ = false;
  return ok_status();
}

Status PairingManager::add_peer_cert(const std::string& device_id,
                                     const std::vector<uint8_t>& cert_der,
                                     std::optional<std::vector<uint8_t>>* previous) {
  std::lock_guard<std::mutex> g(peers_mu_);
  if (peer_list_unreadable_) VT_TRY(set_aside_unreadable_peer_list());
  std::vector<PeerRecord> next = peers_;
  if (previous != nullptr) {
    previous->reset();
    for (const PeerRecord& r : next) {
      if (r.device_id == device_id) *previous = r.cert_der;
    }
  }
  std::erase_if(next, [&](const PeerRecord& r) { return r.device_id == device_id; });
  next.push_back({device_id, cert_der});
  auto json = encode_peer_list(next);
  if (!json.ok()) return json.error();
  // Only a list that is on disk becomes the live one.
  VT_TRY(keychain_set(*store_, kPeerCertsAccount, bytes_of(*json)));
  peers_ = std::move(next);
  return ok_status();
}

Result<bool> PairingManager::remove_peer_cert(const std::string& device_id) {
  std::lock_guard<std::mutex> g(peers_mu_);
  const size_t removed =
      std::erase_if(peers_, [&](const PeerRecord& r) { return r.device_id == device_id; });
  if (removed == 0) return false;
  auto json = encode_peer_list(peers_);
  if (!json.ok()) return json.error();
  VT_TRY(keychain_set(*store_, kPeerCertsAccount, bytes_of(*json)));
  return true;
}

}  // namespace vt
