// The status block: the current state, whether the hosts file holds a block,
// the disabled flag, the update notice the update check left in the
// settings, and how the helper answered the latest request.
#include <type_traits>

#include "agent/hosts/hosts_blocker.h"
#include "agent/session/session_manager.h"
#include "common/version.h"

namespace vt {

StatusData SessionManager::status() {
  StatusData out;
  {
    auto db = db_->lock();
    out.disabled = db->get_setting("disabled") == std::optional<std::string>("1");
    if (auto latest = db->get_setting("update_latest_version")) {
      UpdateStatus update;
      update.latest = *latest;
      update.critical = db->get_setting("update_critical") == std::optional<std::string>("1");
      update.release_notes_url = db->get_setting("update_release_notes_url");
      update.is_behind = parse_version(AGENT_VERSION) < parse_version(*latest);
      out.update = std::move(update);
    }
  }

  out.state = std::string(state_text(state_));
  std::visit(
      [&out](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, session_state::GracePeriod>) {
          out.trigger_source = s.process;
          out.ends_at = unix_secs(s.deadline);
        } else if constexpr (std::is_same_v<S, session_state::BlockingActive>) {
          out.session_id = s.session_id;
          out.trigger_source = s.trigger_source;
          out.started_at = unix_secs(s.started_at);
          out.ends_at = unix_secs(s.ends_at);
        } else if constexpr (std::is_same_v<S, session_state::Unblocking>) {
          out.session_id = s.session_id;
        } else if constexpr (std::is_same_v<S, session_state::Paused>) {
          out.session_id = s.session_id;
          out.trigger_source = s.trigger_source;
          out.started_at = unix_secs(s.started_at);
          out.ends_at = unix_secs(s.paused_until);
        }
      },
      state_);
  // What the helper confirmed, in every state: a block whose restore is
  // still owed is in the hosts file, one whose apply failed is not, and an
  // empty list leaves none.
  out.mac_blocked = hosts_->hosts_file_blocks();
  // Whether the helper serves at all, for doctor: the file alone cannot
  // tell a helper that refuses every change from one nobody started.
  if (const std::optional<HelperContact> contact = hosts_->helper_contact()) {
    HelperStatus helper;
    helper.answered = contact->kind != HelperContact::Kind::NoAnswer;
    if (contact->kind != HelperContact::Kind::Answered) helper.error = contact->error;
    out.helper = std::move(helper);
  }
  return out;
}

}  // namespace vt
