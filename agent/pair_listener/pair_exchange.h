// One pairing request, judged and carried out: the checks in order, the
// pinning of the phone's certificate, its device row and push key, and the
// reply. No sockets here; pair_listener.cc moves the bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/db/shared_db.h"
#include "agent/pairing/pair_messages.h"
#include "agent/pairing/pairing_manager.h"
#include "agent/session/relay_secret.h"
#include "agent/transport/connection_registry.h"
#include "common/error.h"

namespace vt {

struct PairContext {
  std::shared_ptr<PairingManager> pairing;
  SharedDb db;
  // The relay secret handed to the phone is read through this.
  RelaySecretKeychain relay_keychain;
  // The phones' live links: a phone paired again with another certificate
  // loses the old certificate's connections. None: no links to end.
  std::shared_ptr<ConnectionRegistry> links;
};

struct PairExchange {
  // The reply to write, when the request earns one.
  std::optional<PairResponse> reply;
  // The paired device_id, or why the request was refused.
  Result<std::string> result{Error("no request")};
};

// The error for a length prefix outside 1..kMaxPairRequestLen, or none.
std::optional<Error> pair_length_error(uint32_t len);

// Checks the request body and, when it proves a live offer, pins the phone
// and records its device row. Refusals of the version, the Mac's UUID and
// the clock, and a device row that cannot be written (the phone is un-pinned
// again), get an error reply; every other refusal gets none. From the
// offer's match on, the offer is used up whatever happens next. A device
// paired again with another certificate has the old certificate's live
// connections ended before the reply. The reply holds secrets: the caller
// wipes it (PairResponse::wipe_secrets) once written.
PairExchange process_pair_request(std::string_view body, const PairContext& ctx);

}  // namespace vt
