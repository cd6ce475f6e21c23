// Figures of one HTTPS call against a loopback server: time per call and
// resident memory, with trust looked up in a hashed directory (as the agent
// does by default) and with a whole bundle file in SSL_CERT_FILE (parsed on
// every call).
//
//   https_client_perftest [--calls N]
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/load/bench_args.h"
#include "platform/http/http_client.h"
#include "platform/http/testing/loopback_server.h"
#include "platform/http/testing/test_ca.h"

namespace {

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

bool call_once(SSL_CTX* server_ctx) {
  vt::http::testing::WebServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                                      vt::http::testing::WebServer::Stall::kNever, server_ctx);
  vt::http::Request request;
  request.url = server.url("/", "localhost");
  auto response = vt::http::perform(request);
  if (!response.ok()) std::fprintf(stderr, "call failed: %s\n", response.error().message().c_str());
  return response.ok();
}

void measure(const char* label, SSL_CTX* server_ctx, int calls) {
  if (!call_once(server_ctx)) return;  // warm-up: OpenSSL's one-time set-up
  const long before = rss_kib();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    if (!call_once(server_ctx)) return;
  }
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  std::printf("%-34s %7.2f ms per call   VmRSS %6.1f MiB (%+ld KiB over %d calls)\n", label,
              took.count() / calls, static_cast<double>(rss_kib()) / 1024.0, rss_kib() - before,
              calls);
}

}  // namespace

int main(int argc, char** argv) {
  vt::bench::BenchArgs args(argc, argv, "https_client_perftest", "[--calls N] (1 to 100000)");
  int calls = 200;
  while (args.next()) {
    if (args.arg() != "--calls") args.fail("unknown argument: " + args.arg());
    calls = static_cast<int>(args.count(100000));
  }
  for (const char* name : {"https_proxy", "HTTPS_PROXY"}) ::unsetenv(name);
  vt::http::global_init();
  char tmpl[] = "/tmp/vt_https_bench_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  vt::http::testing::TestCa ca("bench CA");
  auto server_ctx = ca.server_context({"DNS:localhost"});
  std::printf("HTTPS call to 127.0.0.1, P-256 server certificate, %d calls each\n\n", calls);

  const std::string hashed = dir + "/certs";
  ::mkdir(hashed.c_str(), 0700);
  std::ofstream(hashed + "/" + ca.hashed_name()) << ca.cert_pem();
  ::unsetenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_DIR", hashed.c_str(), 1);
  measure("trust from a hashed directory", server_ctx.get(), calls);

  const char* system_bundle = "/etc/ssl/certs/ca-certificates.crt";
  std::ifstream bundle_in(system_bundle);
  if (bundle_in) {
    std::ostringstream bundle;
    bundle << bundle_in.rdbuf() << ca.cert_pem();
    const std::string file = dir + "/bundle.pem";
    std::ofstream(file) << bundle.str();
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    ::setenv("SSL_CERT_DIR", (dir + "/none").c_str(), 1);
    measure("trust from the system bundle file", server_ctx.get(), calls);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
