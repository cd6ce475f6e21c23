/*
 * Takes a request from admission to reply: the caller's uid is checked, then the shape of the
 * request, then the command runs and its outcome is logged and returned. Apply and restore follow
 * one path, in which the hosts file is read, the next text is computed from it and write_hosts
 * carries out the difference. file_mu_ is held across that whole path, while refused_mu_ guards
 * only the counts of refusals. The service keeps no record of the block in memory, so a command
 * works from the file as it finds it.
 */
#include "helper/helper_service.h"

#include <cstdio>

#include "common/hosts_block/hosts_block.h"
#include "common/validation/validation.h"
#include "platform/hosts_file/hosts_file.h"

namespace vt::helper {
namespace {

helper_link::Dictionary ok_reply() {
  helper_link::Dictionary d;
  d.set_bool("ok", true);
  return d;
}

helper_link::Dictionary error_reply(const std::string& error) {
  helper_link::Dictionary d;
  d.set_bool("ok", false);
  d.set_string("error", error);
  return d;
}

// Control characters escaped, so that no request can forge a log line.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // As unsigned char, bytes from 0x80 up cannot turn negative and pass for control characters; a
    // line feed comes out as \x0a.
    if (u < 0x20 || u == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void log_line(const std::string& text) {
  // Built whole and written in one call, so that lines from several threads do not mix. Text from
  // a request must go through printable first.
  std::string line = "vellumtide-helper: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

HelperService::HelperService(std::string hosts_path, std::set<uint32_t> allowed_uids)
    : hosts_path_(std::move(hosts_path)), allowed_uids_(std::move(allowed_uids)) {}

bool HelperService::admits(const helper_link::PeerCredentials& peer) {
  if (peer.uid == 0 || allowed_uids_.count(peer.uid) != 0) return true;
  uint64_t count;
  {
    std::lock_guard<std::mutex> g(refused_mu_);
    count = ++refused_[peer.uid];
  }
  // Stripping zeros leaves 1 for powers of ten alone: 100 ends at 1 and is logged, 20 ends at 2
  // and is not. The loop relies on count being at least 1, since a zero would never leave it.
  uint64_t n = count;
  while (n % 10 == 0) n /= 10;
  if (n == 1) {
    std::string line = "refused a connection from uid " + std::to_string(peer.uid) + " (pid " +
                       std::to_string(peer.pid) + ")";
    if (count > 1) line += " (" + std::to_string(count) + " times so far)";
    log_line(line);
  }
  return false;
}

void HelperService::remove_leftovers() {
  std::lock_guard<std::mutex> g(file_mu_);
  Result<int> removed = hosts_file::remove_leftovers(hosts_path_);
  if (!removed.ok()) {
    log_line("cannot remove leftover temporary files: " + printable(removed.error().message()));
  } else if (*removed > 0) {
    log_line("removed " + std::to_string(*removed) + " leftover temporary file" +
             (*removed == 1 ? "" : "s") + " beside " + printable(hosts_path_));
  }
}

helper_link::Dictionary HelperService::handle(const helper_link::PeerCredentials& peer,
                                              const Result<helper_link::Dictionary>& request,
                                              const std::function<bool()>& caller_gone) {
  if (!admits(peer)) {
    return error_reply("caller uid " + std::to_string(peer.uid) + " is not allowed");
  }
  if (!request.ok()) return error_reply("malformed request: " + request.error().message());

  const std::optional<std::string> cmd = request->get_string("cmd");
  if (!cmd) return error_reply("request has no \"cmd\" string");
  const std::optional<std::string> session_id = request->get_string("session_id");
  if (!session_id) return error_reply("request has no \"session_id\" string");

  // This starting value does not get out: both known commands overwrite it and the last branch
  // returns.
  Status done = Error("");
  if (*cmd == "applyBlocklist") {
    done = apply(*request, caller_gone);
  } else if (*cmd == "restore") {
    done = restore();
  } else {
    return error_reply("unknown cmd \"" + *cmd + "\"");
  }
  // Only the log gets escaped text; the reply carries the error message as it is.
  const std::string what = printable(*cmd) + " session_id=" + printable(*session_id);
  if (!done.ok()) {
    log_line(what + " failed: " + printable(done.error().message()));
    return error_reply(done.error().message());
  }
  log_line(what + " done");
  return ok_reply();
}

Status HelperService::apply(const helper_link::Dictionary& request,
                            const std::function<bool()>& caller_gone) {
  const std::optional<helper_link::StringArray> given = request.get_string_array("domains");
  if (!given) return Error("request has no \"domains\" array of strings");
  std::vector<std::string> domains;
  domains.reserve(given->size());
  // The whole list is checked before the lock is taken or the file read, so one bad entry leaves
  // the file untouched. What goes on is the normalised form, such as example.com for
  // "Example.COM.".
  for (const std::string& d : *given) {
    Result<std::string> checked = validate_domain(d);
    if (!checked.ok()) {
      return Error("invalid domain \"" + d + "\": " + checked.error().message());
    }
    domains.push_back(std::move(checked.value()));
  }

  std::lock_guard<std::mutex> g(file_mu_);
  // Checked last before the change: a caller killed while the helper was
  // busy or stalled may already have a successor that restored the file.
  if (caller_gone && caller_gone()) return Error("the caller has gone; not applied");
  // Read under the same lock as the write below; otherwise two requests could start from the same
  // text and the later write would undo the earlier one.
  Result<hosts_file::Contents> current = hosts_file::read(hosts_path_);
  if (!current.ok()) return current.error();
  Result<hosts_block::HostsText> next =
      hosts_block::with_block({current->exists, current->text}, domains);
  if (!next.ok()) return next.error();
  return write_hosts(*current, *next);
}

// Runs whether or not the caller is still there, since handle passes caller_gone to apply alone.
Status HelperService::restore() {
  std::lock_guard<std::mutex> g(file_mu_);
  Result<hosts_file::Contents> current = hosts_file::read(hosts_path_);
  if (!current.ok()) return current.error();
  Result<hosts_block::HostsText> next =
      hosts_block::without_block({current->exists, current->text});
  if (!next.ok()) return next.error();
  return write_hosts(*current, *next);
}

// Both callers hold file_mu_, which keeps current true until the change is made. With equal text
// and existence the call succeeds without touching the file.
Status HelperService::write_hosts(const hosts_file::Contents& current,
                                  const hosts_block::HostsText& next) {
  if (next.exists == current.exists && next.text == current.text) return ok_status();
  if (!next.exists) return hosts_file::remove(hosts_path_);
  return hosts_file::replace(hosts_path_, next.text, current);
}

}  // namespace vt::helper
