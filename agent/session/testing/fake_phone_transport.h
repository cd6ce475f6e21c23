// A phone transport for engine tests: records every push with the path it
// asked for and answers from a per-phone reachability table.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/proto/command.h"
#include "agent/transport/phone_transport.h"

namespace vt::testing {

class FakePhoneTransport final : public PhoneTransport {
 public:
  struct Push {
    std::string device_id;
    std::string command_type;
    std::vector<uint8_t> bytes;
    bool dual = false;
    Transport transport;  // the delivery record as handed in
    v1::Command command() const;
  };

  // Phones are reachable unless marked otherwise.
  void set_reachable(const std::string& device_id, bool reachable);
  // Phones with a live local link (the Live Activity request skips them).
  void set_connected(const std::string& device_id, bool connected);

  SendResult send(Transport& transport, const PushPayload& payload) override;
  SendResult dual_channel_send(Transport& transport, const PushPayload& payload) override;
  void signal_activity_start(const ActivityStart& request) override;
  void drop_connection(const std::string& device_id) override;

  std::vector<Push> pushes;
  std::vector<ActivityStart> activity_starts;
  std::vector<std::string> dropped;

  // The command types pushed so far, in order (one entry per phone).
  std::vector<std::string> command_types() const;
  // Pushes of one command type.
  std::vector<Push> of_type(const std::string& command_type) const;
  void clear();

 private:
  SendResult record(Transport& transport, const PushPayload& payload, bool dual);
  std::set<std::string> unreachable_;
  std::set<std::string> connected_;
};

}  // namespace vt::testing
