/*
 * Answers helper requests over a real socket on its own thread and records the readable ones.
 * Clients find the socket through an environment variable, so only the instance created last can
 * be found that way. The test thread sets the answer and reads the records while the server thread
 * serves; mu_ guards the records, the failure text and the hook between them.
 */
#include "agent/session/testing/fake_helper.h"

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "platform/helper_link/connection.h"

namespace vt::testing {

namespace {

std::string make_private_dir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto dir = std::filesystem::temp_directory_path() /
               ("vt-helper-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(dir, ec)) {
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
      return dir.string();
    }
  }
  throw std::runtime_error("cannot make a temporary directory");
}

}  // namespace

FakeHelper::FakeHelper() : dir_(make_private_dir()) {
  const std::string path = dir_ + "/helper.sock";
  auto server = helper_link::Server::listen(path);
  if (!server.ok()) throw std::runtime_error("fake helper: " + server.error().message());
  server_ = std::move(server).value();
  setenv(helper_link::kHelperSocketEnv, path.c_str(), 1);
  thread_ = std::thread([this] {
    (void)server_->serve([this](const helper_link::PeerCredentials&,
                                const Result<helper_link::Dictionary>& request) {
      helper_link::Dictionary reply;
      HelperRequest r;
      if (request.ok()) {
        r.cmd = request->get_string("cmd").value_or("");
        r.session_id = request->get_string("session_id").value_or("");
        r.domains = request->get_string_array("domains").value_or(helper_link::StringArray{});
      }
      std::function<void(const HelperRequest&)> hook;
      {
        std::lock_guard<std::mutex> g(mu_);
        // Copied out so that the hook runs unlocked and may itself call fail_with() or requests().
        // failure_ is read after it, so a failure set in the hook shapes this very answer.
        hook = before_answer_;
      }
      if (hook) hook(r);
      std::lock_guard<std::mutex> g(mu_);
      // Stored before the reply leaves, so a caller that has its answer finds the request here. A
      // malformed one is answered but not recorded.
      if (request.ok()) requests_.push_back(std::move(r));
      if (failure_.empty()) {
        reply.set_bool("ok", true);
      } else {
        reply.set_bool("ok", false);
        reply.set_string("error", failure_);
      }
      return reply;
    });
  });
}

FakeHelper::~FakeHelper() {
  // serve() uses server_ on the thread, so it is stopped and joined before the server is
  // destroyed.
  server_->stop();
  thread_.join();
  server_.reset();
  unsetenv(helper_link::kHelperSocketEnv);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<HelperRequest> FakeHelper::requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

std::vector<std::string> FakeHelper::commands() const {
  std::vector<std::string> out;
  for (const HelperRequest& r : requests()) out.push_back(r.cmd);
  return out;
}

void FakeHelper::clear() {
  std::lock_guard<std::mutex> g(mu_);
  // The failure text and the hook stay in place.
  requests_.clear();
}

void FakeHelper::fail_with(std::string error_text) {
  std::lock_guard<std::mutex> g(mu_);
  // An empty text means success, since failure_ doubles as the flag.
  failure_ = std::move(error_text);
}

void FakeHelper::before_answer(std::function<void(const HelperRequest&)> hook) {
  std::lock_guard<std::mutex> g(mu_);
  before_answer_ = std::move(hook);
}

void FakeHelper::succeed() {
  std::lock_guard<std::mutex> g(mu_);
  failure_.clear();
}

}  // namespace vt::testing
