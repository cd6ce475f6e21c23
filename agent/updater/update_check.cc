/*
 * Fetches the site's version notice, compares it with the running agent's version and stores the
 * outcome as settings, which carry the state from one cycle to the next. A cycle goes from the
 * freshness check through fetch, status and parsing to the writes, and a failure on the way logs a
 * warning and returns before the first write. The loop repeats the cycle until its sleep callback
 * returns false.
 */
#include "agent/updater/update_check.h"

#include <string>
#include <utility>

#include "agent/updater/version_info.h"
#include "common/log.h"
#include "common/version.h"

namespace vt {
namespace {

constexpr const char* kTarget = "vellumtided::updater";

Result<VersionInfo> read_version_info(const http::Response& response) {
  // Checked before the body is parsed, so a broken transfer is reported as such and not as a JSON
  // error in the part that arrived.
  if (!response.body_error.empty()) return Error(response.body_error);
  if (response.body_truncated) {
    return Error("body exceeds " + std::to_string(kVersionInfoMaxBytes) + " bytes");
  }
  return parse_version_info(response.body);
}

}  // namespace

std::string update_check_user_agent(const SiteConfig& site) {
  return "vellumtide-agent (" + site.base_url + ")";
}

void update_check_cycle(const SharedDb& db, const SiteConfig& site, const FeedEnv& env) {
  std::optional<std::string> last_check;
  {
    // The lock covers this read only and is released before the fetch, so a slow site does not
    // keep other users of the database waiting.
    auto guard = db->lock();
    last_check = guard->get_setting("last_update_check");
  }
  if (feed_cache_fresh(last_check, unix_secs_now(*env.clock))) {
    log::debug(kTarget, "update check cache fresh — skipping fetch");
    return;
  }

  http::Request request;
  request.url = site.base_url + "/version.json";
  request.timeout = kFeedTimeout;
  request.user_agent = update_check_user_agent(site);
  request.max_body_bytes = kVersionInfoMaxBytes;
  http::Reply response = env.fetch(request);
  if (!response.ok() && response.stage() == http::Stage::kSetUp) {
    log::warn(kTarget, "failed to build update-check HTTP client",
              {{"error", response.error().message()}});
    return;
  }
  if (!response.ok()) {
    log::warn(kTarget, "failed to fetch version.json — keeping cache",
              {{"error", response.error().message()}});
    return;
  }
  // The status is judged before the body, so a 503 whose body also broke off is logged as a 503.
  if (!is_success_status(response->status)) {
    log::warn(kTarget, "version.json returned non-2xx",
              {{"status", http::status_text(response->status)}});
    return;
  }
  auto info = read_version_info(*response);
  if (!info.ok()) {
    log::warn(kTarget, "failed to parse version.json — keeping cache",
              {{"error", info.error().message()}});
    return;
  }

  const std::string latest(strip_leading_v(info->latest_stable));
  const auto ours = parse_version(AGENT_VERSION);
  const bool behind = ours < parse_version(latest);
  // Strictly less: a minimum equal to our version is still supported. Without a minimum this is
  // false.
  const bool below_min =
      info->min_supported && ours < parse_version(strip_leading_v(*info->min_supported));
  const bool critical = below_min || info->critical_security_update;

  auto guard = db->lock();
  // The clock is read again, so the day counts from the end of the fetch, not from its start.
  const int64_t now = unix_secs_now(*env.clock);
  (void)guard->set_setting("last_update_check", std::to_string(now));
  (void)guard->set_setting("update_latest_version", latest);
  (void)guard->set_setting("update_critical", critical ? "1" : "0");
  // A notice without a URL leaves the stored one in place.
  if (info->release_notes_url) {
    (void)guard->set_setting("update_release_notes_url", *info->release_notes_url);
  }
  if (behind && critical) {
    log::warn(kTarget, "CRITICAL update available",
              {{"current", AGENT_VERSION}, {"latest", latest}, {"below_min", below_min}});
  } else if (behind) {
    log::info(kTarget, "update available", {{"current", AGENT_VERSION}, {"latest", latest}});
  } else {
    log::debug(kTarget, "up to date", {{"current", AGENT_VERSION}});
  }
}

void check_for_updates(const SharedDb& db, const SiteConfig& site, const FeedEnv& env,
                       const std::function<bool(std::chrono::seconds)>& sleep) {
  do {
    update_check_cycle(db, site, env);
  } while (sleep(kUpdateCheckPeriod));
}

void spawn_update_checker(Runtime& runtime, SharedDb db, SiteConfig site) {
  // The task outlives this call, so it owns its database handle, site and stop token.
  runtime.spawn_blocking([db = std::move(db), site = std::move(site), stop = runtime.stop_token()] {
    check_for_updates(db, site, system_feed_env(),
                      [&stop](std::chrono::seconds d) { return sleep_unless_stopped(stop, d); });
  });
}

}  // namespace vt
