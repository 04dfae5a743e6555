// Saving the settings on a full disk (a small tmpfs in a private mount
// namespace): the save reports failure, and the file and its signature stay
// as they were, still valid, with no temporary file left behind. Needs root
// for the namespace; skipped otherwise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/orvanecore.h"
#include "engine/triggermgr.h"
#include "engine/triggerrule.h"
#include "platform/fileio.h"
#include "platform/textconv.h"
#include "settings/settingssigner.h"

namespace fs = std::filesystem;

namespace {

class CFullDiskCore : public COrvaneCore {
 public:
  explicit CFullDiskCore(const std::string& root) {
    SetSettingsDirs(Utf8ToWide(root + "/user"), Utf8ToWide(root + "/all"));
  }
  ~CFullDiskCore() override { m_managers = {}; }
  bool PostMessage(unsigned, uintptr_t, intptr_t, std::unique_ptr<CEventPayload>) override { return false; }
};

std::string Read(const std::string& path) {
  std::string out;
  ReadWholeFile(path, out);
  return out;
}

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    char tmpl[] = "/tmp/orvane-fullsave-XXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directories(root + "/user");
    fs::create_directories(root + "/all");
    ASSERT_EQ(mount("tmpfs", (root + "/user").c_str(), "tmpfs", 0, "size=256k,mode=0700"), 0);
  }
  void TearDown() override {
    if (root.empty()) return;
    umount2((root + "/user").c_str(), MNT_DETACH);
    fs::remove_all(root);
  }
  // Fills the file system that holds dir until not one more byte fits.
  static void Fill(const std::string& dir) {
    const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, "f", 1) > 0) {
    }
    close(fd);
  }
  std::string root;
};

TEST_F(FullDisk, ASaveThatDoesNotFitKeepsTheSignedFileAsItWas) {
  CFullDiskCore core(root);
  core.OpenSigner();  // no machine key yet: made as at a first start as root
  ASSERT_EQ(core.m_signer.CreateContainer(), SIGN_OK);
  ASSERT_TRUE(core.OpenSigner());
  const std::string ini = root + "/user/Settings.ini", sig = ini + ".sig";
  {
    auto rule = std::make_unique<CTriggerRule>();
    rule->m_nKind = KIND_PROCESS;
    rule->m_strField[0] = "gedit";
    rule->m_strCommand = "/bin/true";
    core.m_rules.push_back(std::move(rule));
  }
  ASSERT_TRUE(core.ApplySettings(true));
  const std::string before = Read(ini), beforeSig = Read(sig);
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(beforeSig.size(), 64u);

  Fill(root + "/user");
  for (int i = 0; i < 200; ++i) {
    auto rule = std::make_unique<CTriggerRule>();
    rule->m_nKind = KIND_SERVICE;
    rule->m_strField[0] = "unit-" + std::to_string(i);
    rule->m_strCommand = "/usr/bin/logger a longer command line for rule " + std::to_string(i);
    core.m_rules.push_back(std::move(rule));
  }
  EXPECT_FALSE(core.ApplySettings(true)) << "a save that did not reach the disk is a failure";

  EXPECT_EQ(Read(ini), before);
  EXPECT_EQ(Read(sig), beforeSig);
  CSettingsSigner verifier;
  CSignerLocation where;
  where.userDir = root + "/user";
  where.allUsersDir = root + "/all";
  ASSERT_TRUE(verifier.Reopen(where));
  EXPECT_EQ(verifier.VerifyFile(ini, sig), SIGN_OK);
  for (const auto& e : fs::directory_iterator(root + "/user"))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

}  // namespace
