/*
 * Checks the Bonjour record's bytes and the life of its registration. The hooks replace the system
 * call and the endless wait, so a test sees what was registered, whether the thread parked and
 * when the registration object was destroyed. Log lines are captured by the fixture and compared
 * as whole text, except where the real responder decides the outcome.
 */
#include "agent/pair_listener/bonjour_advert.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/log.h"

namespace vt {
namespace {

class BonjourAdvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::init({std::nullopt, std::nullopt, std::string("1")});
    log::set_output_for_test([this](const std::string& l) { lines_.push_back(l); });
  }
  void TearDown() override { log::set_output_for_test({}); }
  std::vector<std::string> lines_;
};

TEST_F(BonjourAdvertTest, TxtBytesNameTheUuidAndThePairingPort) {
  const std::string uuid = "0f3c2a4e-8b1d-4c6a-9e2f-5a7b8c9d0e1f";
  auto txt = bonjour::txt_record(bonjour_txt_entries(uuid, 51234));
  ASSERT_TRUE(txt.ok());
  // Each TXT entry starts with its length in one byte. "uuid=" and the 36 characters of the UUID
  // make 41, or 0x29; "pair_port=" and five digits make 15, or 0x0f.
  EXPECT_EQ(*txt, std::string("\x29uuid=") + uuid + "\x0fpair_port=51234");
  // Without a pairing listener only the UUID is published.
  EXPECT_EQ(*bonjour::txt_record(bonjour_txt_entries(uuid, 0)), std::string("\x29uuid=") + uuid);
}

TEST_F(BonjourAdvertTest, RegistersTheServiceThenKeepsItUntilWoken) {
  struct Seen {
    std::string name, type, txt;
    uint16_t port = 0;
    bool withdrawn = false;
  } seen;
  struct Reg : bonjour::Registration {
    explicit Reg(Seen* s) : s(s) {}
    // The destructor stands in for the withdrawal, so the test can tell when advertise_bonjour
    // lets go of the registration.
    ~Reg() override { s->withdrawn = true; }
    Seen* s;
  };
  bool parked = false;
  BonjourHooks hooks;
  hooks.register_service =
      [&](const std::string& name, const std::string& type, uint16_t port,
          const std::string& txt) -> Result<std::unique_ptr<bonjour::Registration>> {
    seen = {name, type, txt, port, false};
    return std::unique_ptr<bonjour::Registration>(new Reg(&seen));
  };
  hooks.park = [&] {
    parked = true;
    EXPECT_FALSE(seen.withdrawn);  // registered for as long as the thread is parked
  };
  advertise_bonjour("u-1", 57327, 4000, hooks);
  EXPECT_EQ(seen.name, "VellumTide");
  EXPECT_EQ(seen.type, "_vellumtide._tcp");
  EXPECT_EQ(seen.port, 57327);
  // "uuid=u-1" is 8 bytes long and "pair_port=4000" is 14, or 0x0e.
  EXPECT_EQ(seen.txt, std::string("\x08uuid=u-1\x0epair_port=4000"));
  EXPECT_TRUE(parked);
  // Set once park has returned and the local registration has gone out of scope.
  EXPECT_TRUE(seen.withdrawn);
  EXPECT_EQ(lines_,
            std::vector<std::string>{
                " INFO vellumtided::transport: Bonjour advertised service=_vellumtide._tcp"});
}

TEST_F(BonjourAdvertTest, ARefusedRegistrationIsOneWarnAndAReturn) {
  int calls = 0;
  BonjourHooks hooks;
  hooks.register_service =
      [&](const std::string&, const std::string&, uint16_t,
          const std::string&) -> Result<std::unique_ptr<bonjour::Registration>> {
    ++calls;
    return Error("DNSServiceRegister failed: service not running (-65537)");
  };
  hooks.park = [] { FAIL() << "parked after a failed registration"; };
  advertise_bonjour("u-1", 57327, 4000, hooks);
  // One call and no second shows that a refusal is not retried.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(lines_, std::vector<std::string>{
                        " WARN vellumtided::transport: Bonjour registration failed — continuing "
                        "without advertisement error=DNSServiceRegister failed: service not "
                        "running (-65537)"});
}

TEST_F(BonjourAdvertTest, TheSystemResponderIsAskedForReal) {
  // Whatever this machine has (CI runs no mDNS responder), the outcome is
  // exactly one of the two lines and the call returns when refused.
  BonjourHooks hooks;
  // A park that returns at once keeps a successful registration from blocking the test; without it
  // the call would wait for the life of the process.
  hooks.park = [] {};
  advertise_bonjour("u-1", 57327, 4000, hooks);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].find("Bonjour advertised") != std::string::npos ||
              lines_[0].find("Bonjour registration failed") != std::string::npos)
      << lines_[0];
}

}  // namespace
}  // namespace vt
