/*
 * Runs the path functions against tables of environment settings and compares the results with
 * literal strings. Each row puts its variables in place through ScopedEnv guards, calls the
 * functions while the guards live, and lets the guards restore the old state before the next row.
 * The environment is shared by the whole process, so the rows depend on running one after another.
 */
#include "common/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vt::paths {
namespace {

// Sets (or unsets) the variables for one case and restores them afterwards.
class ScopedEnv {
 public:
  // The old value is copied before setenv runs, because setenv may invalidate the pointer that
  // getenv returned. A nullopt value means the variable is removed, which differs from setting it
  // to an empty string.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

struct PathCase {
  std::optional<std::string> home, db, socket;
  std::string data_dir, db_path, socket_path;
};

TEST(PathsTest, Table) {
  const std::string rel = "Library/Application Support/VellumTide";
  const PathCase cases[] = {
      {"/h", std::nullopt, std::nullopt, "/h/" + rel, "/h/" + rel + "/state.sqlite",
       "/h/" + rel + "/agent.sock"},
      {"/h/", std::nullopt, std::nullopt, "/h/" + rel, "/h/" + rel + "/state.sqlite",
       "/h/" + rel + "/agent.sock"},
      // HOME unset, empty or not UTF-8: relative to the working directory.
      {std::nullopt, std::nullopt, std::nullopt, rel, rel + "/state.sqlite", rel + "/agent.sock"},
      {"", std::nullopt, std::nullopt, rel, rel + "/state.sqlite", rel + "/agent.sock"},
      {"/h\xff", std::nullopt, std::nullopt, rel, rel + "/state.sqlite", rel + "/agent.sock"},
      // Overrides are used unchanged, even empty; invalid text is ignored.
      {"/h", "/x/db", "/x/s", "/h/" + rel, "/x/db", "/x/s"},
      {"/h", "", "", "/h/" + rel, "", ""},
      {"/h", "/x\xfe", "rel.sock", "/h/" + rel, "/h/" + rel + "/state.sqlite", "rel.sock"},
  };
  for (const auto& c : cases) {
    // All three variables are set on every row, so values from the developer's own shell cannot
    // leak into a result.
    ScopedEnv h("HOME", c.home), d("VELLUMTIDE_DB_PATH", c.db), s("VELLUMTIDE_SOCKET", c.socket);
    EXPECT_EQ(data_dir(), c.data_dir) << c.home.value_or("<unset>");
    EXPECT_EQ(db_path(), c.db_path) << c.db.value_or("<unset>");
    EXPECT_EQ(socket_path(), c.socket_path) << c.socket.value_or("<unset>");
    // The lock stays in the data directory whatever the overrides say.
    EXPECT_EQ(lock_path(), c.data_dir + "/vellumtided.lock");
  }
}

TEST(PathsTest, HostsFile) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "/etc/hosts"},
      {"", "/etc/hosts"},
      {"/x\xfe", "/etc/hosts"},
      {"/tmp/sandbox hosts", "/tmp/sandbox hosts"},
  };
  for (const auto& [value, want] : cases) {
    ScopedEnv e("VELLUMTIDE_HOSTS_FILE", value);
    EXPECT_EQ(hosts_file(), want) << value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace vt::paths
