/*
 * Runs the refresh as a chain of gates: cache age, list download, signature download, signature
 * check, parse, minimum version. A gate that fails logs its reason and returns, so apply, the one
 * place that writes to the database, is reached only when all of them pass.
 */
#include "agent/triggers/refresh.h"

#include <string>
#include <utility>

#include "agent/triggers/signature.h"
#include "agent/triggers/trigger_list.h"
#include "common/decimal.h"
#include "common/log.h"
#include "common/validation/validation.h"
#include "common/version.h"

namespace vt {
namespace {

constexpr const char* kTarget = "vellumtided::triggers";

// Changes A to Z alone, whatever the locale, so the bytes of multi-byte UTF-8 characters stay
// intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Adds the list's processes and records the list; runs under the lock.
// Failures of single statements are ignored: the rest still runs.
void apply(Db& db, const RemoteTriggerList& list, int64_t now) {
  for (const RemoteTriggerEntry& entry : list.triggers) {
    // The name is passed as the list spells it, before trimming and lower-casing. A refused entry
    // does not stop the others, and the version and cache time below are still written.
    if (is_generic_process(entry.process)) {
      log::warn(kTarget, "remote trigger list tried to register system binary — rejected",
                {{"process", entry.process}});
      continue;
    }
    (void)db.add_remote_trigger(ascii_lower(trim_unicode_whitespace(entry.process)), entry.grace_s);
  }
  (void)db.set_setting("trigger_list_version", std::to_string(list.version));
  (void)db.set_setting("trigger_list_cached_at", std::to_string(now));
  // The user's grace override also covers the triggers just added.
  if (auto grace = db.get_setting("user_grace_period_s")) {
    // A stored text that is not a u32, such as "-1", is skipped, and the new rows keep the list's
    // grace_s.
    if (auto secs = parse_u32_decimal(*grace)) (void)db.set_grace_all(*secs);
  }
}

}  // namespace

void refresh_trigger_list(const SharedDb& db, const SiteConfig& site, const FeedEnv& env) {
  std::optional<std::string> cached_at;
  {
    // The inner scope releases the lock before the requests, which can block for up to
    // kFeedTimeout each.
    auto guard = db->lock();
    cached_at = guard->get_setting("trigger_list_cached_at");
  }
  if (feed_cache_fresh(cached_at, unix_secs_now(*env.clock))) {
    log::debug(kTarget, "remote trigger list cache is fresh — skipping fetch");
    return;
  }

  http::Request request;
  request.url = site.base_url + "/triggers.json";
  request.timeout = kFeedTimeout;
  request.max_body_bytes = kTriggerListMaxBytes;
  http::Reply list_response = env.fetch(request);
  // A set-up failure is also not ok(), so it must be tested before the general case to get its own
  // message.
  if (!list_response.ok() && list_response.stage() == http::Stage::kSetUp) {
    log::warn(kTarget, "failed to build HTTP client — skipping trigger list refresh",
              {{"error", list_response.error().message()}});
    return;
  }
  if (!list_response.ok()) {
    log::warn(kTarget, "failed to fetch remote trigger list — using cache",
              {{"error", list_response.error().message()}});
    return;
  }
  // The status is judged before the body, so a 404 whose body stalls still counts as "not
  // available".
  if (!is_success_status(list_response->status)) {
    log::debug(kTarget, "remote trigger list not available — using cache",
               {{"status", http::status_text(list_response->status)}});
    return;
  }
  if (!list_response->body_error.empty() || list_response->body_truncated) {
    const std::string why = list_response->body_truncated
                                ? "body exceeds " + std::to_string(kTriggerListMaxBytes) + " bytes"
                                : list_response->body_error;
    log::warn(kTarget, "failed to read remote trigger list body — using cache", {{"error", why}});
    return;
  }
  const std::string body = std::move(list_response->body);

  // The request object is reused: the timeout carries over, and only the address and the size cap
  // change.
  request.url = site.base_url + "/triggers.json.sig";
  request.max_body_bytes = kTriggerListSignatureMaxBytes;
  http::Reply sig_response = env.fetch(request);
  if (!sig_response.ok() || !is_success_status(sig_response->status)) {
    log::warn(kTarget,
              "remote trigger list has no signature file — REJECTED (never apply unsigned)");
    return;
  }
  // An unreadable or oversized signature file reads as empty, which never
  // verifies.
  const std::string sig_text = sig_response->body_truncated ? std::string() : sig_response->body;

  // The signature covers the exact bytes; nothing is parsed before it holds.
  if (!verify_trigger_list_signature(body, trim_unicode_whitespace(sig_text), site.key)) {
    log::warn(kTarget, "remote trigger list signature INVALID — rejected");
    return;
  }

  auto list = parse_remote_trigger_list(body);
  if (!list.ok()) {
    log::warn(kTarget, "failed to parse remote trigger list — using cache",
              {{"error", list.error().message()}});
    return;
  }
  // A list without min_app_version passes. The check comes before the lock, so a list that is too
  // new writes nothing.
  if (list->min_app_version && !version_at_least(AGENT_VERSION, *list->min_app_version)) {
    log::warn(kTarget, "remote trigger list requires newer app version — using bundled defaults",
              {{"our_version", AGENT_VERSION}, {"min_required", *list->min_app_version}});
    return;
  }

  // One lock spans all of apply, so other lock holders never see half a list. The clock is read
  // again here, so the cache age counts from this moment and not from the start of the downloads.
  auto guard = db->lock();
  apply(*guard, *list, unix_secs_now(*env.clock));
  log::info(kTarget, "remote trigger list applied",
            {{"version", list->version}, {"count", list->triggers.size()}});
}

void spawn_trigger_list_refresh(Runtime& runtime, SharedDb db, SiteConfig site) {
  // The task can outlive this call, so it owns its copies of db and site.
  runtime.spawn_blocking([db = std::move(db), site = std::move(site)] {
    refresh_trigger_list(db, site, system_feed_env());
  });
}

}  // namespace vt
