// The program's own bcrypt against libcrypt's, live, on random passwords
// and salts: Linux alone has both.

#include "exporter/bcrypt.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

namespace {

TEST(Bcrypt, AgreesWithLibcryptOnRandomPasswordsAndSalts) {
  static const char kAlphabet[] =
      "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::mt19937 random(::testing::UnitTest::GetInstance()->random_seed());
  auto data = std::make_unique<crypt_data>();
  for (int i = 0; i < 24; ++i) {
    std::string password(random() % 100, ' ');
    for (char& c : password) {
      c = static_cast<char>(1 + random() % 255);
    }
    std::string setting = std::string("$2") + "aby"[i % 3] + "$0" + std::to_string(4 + i % 3) + "$";
    for (int j = 0; j < 22; ++j) {
      setting += kAlphabet[random() % 64];
    }
    const char* made = crypt_r(password.c_str(), setting.c_str(), data.get());
    ASSERT_NE(made, nullptr);
    SCOPED_TRACE(setting + " with a password of " + std::to_string(password.size()) + " bytes");
    EXPECT_EQ(BcryptHash(password, setting), made);
  }
}

}  // namespace
