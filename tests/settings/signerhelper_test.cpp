// The running instance's signer, which asks orvane-signer: the helper's
// messages (bad bytes answered, never trusted), and the helper ending
// between operations (Rest, or gone idle) costing nothing but a new start,
// with paths of every kind. The whole signer suite also runs through the
// helper (settings_signer_helper_test).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "settings/settingssigner.h"
#include "settings/signerrequest.h"
#include "tests/support/testfiles.h"

namespace fs = std::filesystem;

namespace {

TEST(SignerRequest, RoundTripsAndRefusesBadBytes) {
  const CSignerRequest request{SignerOp::Verify, {"/a b/\"c\"\nd.ini", std::string("\0\xff", 2)}};
  CSignerRequest back;
  ASSERT_TRUE(UnpackSignerRequest(PackSignerRequest(request), back));
  EXPECT_EQ(back.op, SignerOp::Verify);
  EXPECT_EQ(back.fields, request.fields);

  const std::string good = PackSignerRequest(request);
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> bad = {
      {"empty", ""},
      {"cut in the header", good.substr(0, 6)},
      {"cut in a field", good.substr(0, good.size() - 1)},
      {"bytes after the last field", good + "x"},
      {"unknown operation", std::string("\x09\0\0\0\0\0\0\0", 8)},
      {"field longer than the message", std::string("\x04\0\0\0\x01\0\0\0\xff\xff\0\0", 12)},
      {"too many fields", std::string("\x04\0\0\0\xff\xff\xff\xff", 8)},
  };
  for (const Case& c : bad) EXPECT_FALSE(UnpackSignerRequest(c.bytes, back)) << c.what;

  CSignerAnswer answer;
  ASSERT_TRUE(UnpackSignerAnswer(PackSignerAnswer({SIGN_BAD_SIGNATURE, 13}), answer));
  EXPECT_EQ(answer.result, SIGN_BAD_SIGNATURE);
  EXPECT_EQ(answer.lastError, 13);
  EXPECT_FALSE(UnpackSignerAnswer("1234567", answer));
}

TEST(SignerHelper, SignsAndChecksAcrossRestsWithAnyPath) {
  const std::string root = fs::temp_directory_path() / ("orvane-helper-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root + "/user/we ird\n\"dir\"");
  fs::create_directories(root + "/all");
  const std::string userDir = root + "/user/we ird\n\"dir\"";
  // The machine's keys first, as root's first start makes them.
  CSettingsSigner machine(CSignerLocation{userDir, root + "/all", true});
  ASSERT_EQ(machine.CreateContainer(), SIGN_OK) << machine.LastError();
  CSettingsSigner signer(CSignerLocation{userDir, root + "/all", false});
  ASSERT_TRUE(signer.IsOpen()) << signer.LastError();
  const std::string ini = userDir + "/Settings 'one'.ini";
  WriteFileBytes(ini, "[GENERAL]\r\nFileVersion=2\r\n");

  ASSERT_EQ(signer.SignFile(ini, ini + ".sig"), SIGN_OK);
  signer.Rest();  // the helper ends; the next call starts another
  EXPECT_EQ(signer.VerifyFile(ini, ini + ".sig"), SIGN_OK);
  WriteFileBytes(ini, "[GENERAL]\r\nFileVersion=3\r\n");
  signer.Rest();
  EXPECT_EQ(signer.VerifyFile(ini, ini + ".sig"), SIGN_BAD_SIGNATURE);
  EXPECT_EQ(signer.SignFile(ini, ini + ".sig"), SIGN_OK);
  EXPECT_EQ(signer.VerifyFile(ini, ini + ".sig"), SIGN_OK);
  // Released, nothing is open, and no helper is started for it.
  signer.Release();
  EXPECT_EQ(signer.VerifyFile(ini, ini + ".sig"), SIGN_NOT_OPEN);
  fs::remove_all(root);
}

}  // namespace
