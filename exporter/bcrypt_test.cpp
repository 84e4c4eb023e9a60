#include "exporter/bcrypt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct LibcryptHash {
  const char* password;
  std::size_t size;  // the password may hold any byte but NUL
  const char* hash;
};

const LibcryptHash kLibcryptHashes[] = {
#include "exporter/bcrypt_test_table.inc"
};

TEST(Bcrypt, GivesLibcryptsHashOfEachPasswordAndNotOfAWrongOne) {
  for (const LibcryptHash& row : kLibcryptHashes) {
    const std::string password(row.password, row.size);
    SCOPED_TRACE(row.hash);
    EXPECT_EQ(BcryptHash(password, row.hash), row.hash);
    // The wrong passwords at the low costs alone: the high ones take long.
    if (std::string(row.hash).compare(4, 2, "06") > 0) {
      continue;
    }
    std::string wrong = password.empty() ? "x" : password;
    wrong[0] = static_cast<char>(wrong[0] == 'x' ? 'y' : 'x');
    EXPECT_NE(BcryptHash(wrong, row.hash), row.hash);
    if (password.size() >= 72) {
      EXPECT_EQ(BcryptHash(password.substr(0, 72) + "another tail", row.hash), row.hash);
    } else {
      EXPECT_NE(BcryptHash(password + "x", row.hash), row.hash);
    }
  }
}

TEST(Bcrypt, RefusesWhatIsNotASetting) {
  const std::string salt = "$04$WuiZJls9btAMNW9Krx9tGe";
  const std::vector<std::string> settings = {"",
                                             "$2c" + salt,
                                             "$2b$03$WuiZJls9btAMNW9Krx9tGe",
                                             "$2b$04$WuiZJls9btAMNW9Krx9t",
                                             "$2b$04$WuiZJls9btAMNW9Krx9t*e",
                                             "$2b$4$WuiZJls9btAMNW9Krx9tGeX",
                                             "$2b$32" + salt.substr(3)};
  for (const std::string& setting : settings) {
    SCOPED_TRACE(setting);
    EXPECT_EQ(BcryptHash("secret", setting), "");
  }
  EXPECT_EQ(BcryptHash(std::string("sec\0ret", 7), "$2b" + salt), "");
  EXPECT_EQ(BcryptHash("secret", "$2b" + salt).size(), 60U);
}

}  // namespace
