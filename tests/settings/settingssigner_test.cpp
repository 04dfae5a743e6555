// CSettingsSigner against real key files in temporary directories: the key
// containers, every single-byte change of a settings file and of its
// signature, copies to another place or user, refused key files, and the
// reload guard and start-up check of the application core.
#include "tests/support/testfiles.h"
#include "settings/settingssigner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engine/orvanecore.h"
#include "platform/textconv.h"

namespace fs = std::filesystem;

namespace {

const char kSample[] =
    "[GENERAL]\r\n"
    "FileVersion=2\r\n"
    "ShowBalloons=3\r\n"
    "[FOLDER]\r\n"
    "Count=1\r\n"
    "Folder1=/home/someone/in box\r\n"
    "Filter1=*.txt; *.pdf\r\n"
    "Command1=/usr/bin/printf \"%s\" %FILENAME%\r\n"
    "[PROCESS]\r\n"
    "Count=1\r\n"
    "Process1=backup-tool\r\n"
    "Command1=\"/opt/scripts/after backup.sh\" --quiet\r\n";


int Mode(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

class SignerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/signer_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_root = tmpl;
    m_all = m_root + "/all/Orvane";
    fs::create_directories(m_all);
    m_u1 = m_root + "/u1/Orvane";
    m_u2 = m_root + "/u2/Orvane";
    fs::create_directories(m_root + "/root");
    fs::create_directories(m_u1);
    fs::create_directories(m_u2);
    // Settings directories are private, as start-up creates them.
    fs::permissions(m_u1, fs::perms::owner_all);
    fs::permissions(m_u2, fs::perms::owner_all);
    // The machine container, as root creates it at start-up.
    CSettingsSigner rootSigner(Where(m_root + "/root/Orvane", true));
    ASSERT_EQ(rootSigner.LastError(), ENOENT);
    ASSERT_EQ(rootSigner.CreateContainer(), SIGN_OK);
  }
  void TearDown() override { fs::remove_all(m_root); }

  CSignerLocation Where(const std::string& userDir, bool machine) const {
    CSignerLocation w;
    w.userDir = userDir;
    w.allUsersDir = m_all;
    w.machineSigner = machine;
    return w;
  }
  std::string Container(const std::string& dir) const { return dir + "/" + kSignerContainerName; }

  std::string m_root, m_all, m_u1, m_u2;
};

TEST_F(SignerTest, OpensAndCreatesPerUserContainerWithFinalModes) {
  CSettingsSigner s(Where(m_u1, false));
  ASSERT_EQ(s.LastError(), 0);
  EXPECT_EQ(Mode(m_u1), 0700);
  EXPECT_EQ(Mode(Container(m_u1)), 0700);
  EXPECT_EQ(Mode(Container(m_u1) + "/signature.key"), 0600);
  EXPECT_EQ(Mode(Container(m_u1) + "/signature.pub"), 0644);
  EXPECT_EQ(Mode(Container(m_all)), 0755);
  EXPECT_EQ(Mode(Container(m_all) + "/signature.key"), 0600);
  EXPECT_EQ(Mode(Container(m_all) + "/signature.pub"), 0644);
  EXPECT_NE(ReadFileBytes(Container(m_u1) + "/signature.key").find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  // Nothing half-written is left beside the keys.
  for (const std::string& dir : {Container(m_u1), Container(m_all)}) {
    int files = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      ++files;
      EXPECT_TRUE(e.path().filename() == "signature.key" || e.path().filename() == "signature.pub") << e.path();
    }
    EXPECT_EQ(files, 2);
  }
  // Opening again keeps the key: an old signature still verifies.
  const std::string ini = m_u1 + "/Settings.ini";
  WriteFileBytes(ini, kSample);
  ASSERT_EQ(s.SignFile(ini, ini + ".sig"), SIGN_OK);
  EXPECT_EQ(ReadFileBytes(ini + ".sig").size(), kSignatureSize);
  CSettingsSigner again(Where(m_u1, false));
  EXPECT_EQ(again.VerifyFile(ini, ini + ".sig"), SIGN_OK);
}

// Instances of one user starting together agree on one per-user key.
TEST_F(SignerTest, ConcurrentFirstOpensAgreeOnOneKey) {
  constexpr int kSigners = 8;
  std::vector<std::unique_ptr<CSettingsSigner>> signers(kSigners);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSigners; ++i)
    threads.emplace_back([&, i] { signers[size_t(i)] = std::make_unique<CSettingsSigner>(Where(m_u1, false)); });
  for (auto& t : threads) t.join();
  const std::string ini = m_u1 + "/Settings.ini";
  WriteFileBytes(ini, kSample);
  for (int i = 0; i < kSigners; ++i) {
    ASSERT_EQ(signers[size_t(i)]->LastError(), 0) << i;
    ASSERT_EQ(signers[size_t(i)]->SignFile(ini, ini + ".sig"), SIGN_OK);
    for (int j = 0; j < kSigners; ++j) EXPECT_EQ(signers[size_t(j)]->VerifyFile(ini, ini + ".sig"), SIGN_OK) << i << j;
  }
  CSettingsSigner later(Where(m_u1, false));
  EXPECT_EQ(later.VerifyFile(ini, ini + ".sig"), SIGN_OK);
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(Container(m_u1))) ++files;
  EXPECT_EQ(files, 2);
}

// Root's umask must not hide the machine public key from the other users.
TEST_F(SignerTest, ModesDoNotDependOnUmask) {
  fs::remove_all(m_root + "/all");
  const mode_t old = umask(077);
  CSettingsSigner rootSigner(Where(m_root + "/root/Orvane", true));
  const int created = rootSigner.CreateContainer();
  CSettingsSigner user(Where(m_u1, false));
  umask(old);
  ASSERT_EQ(created, SIGN_OK);
  EXPECT_EQ(Mode(m_root + "/all"), 0755);
  EXPECT_EQ(Mode(m_all), 0755);
  EXPECT_EQ(Mode(Container(m_all)), 0755);
  EXPECT_EQ(Mode(Container(m_all) + "/signature.pub"), 0644);
  EXPECT_EQ(Mode(Container(m_all) + "/signature.key"), 0600);
  EXPECT_EQ(user.LastError(), 0);
  EXPECT_EQ(Mode(Container(m_u1) + "/signature.pub"), 0644);
}

TEST_F(SignerTest, NotOpenWithoutMachineContainer) {
  fs::remove_all(Container(m_all));
  CSettingsSigner s(Where(m_u1, false));
  EXPECT_EQ(s.LastError(), ENOENT);
  const std::string ini = m_u1 + "/Settings.ini";
  WriteFileBytes(ini, kSample);
  EXPECT_EQ(s.SignFile(ini, ini + ".sig"), SIGN_NOT_OPEN);
  EXPECT_EQ(s.VerifyFile(ini, ini + ".sig"), SIGN_NOT_OPEN);
  EXPECT_FALSE(fs::exists(ini + ".sig"));
  // Root creates it; the signer opens after Reopen.
  CSettingsSigner rootSigner(Where(m_u2, true));
  EXPECT_NE(rootSigner.LastError(), 0);
  ASSERT_EQ(rootSigner.CreateContainer(), SIGN_OK);
  EXPECT_TRUE(rootSigner.Reopen());
  EXPECT_TRUE(s.Reopen());
  EXPECT_EQ(s.SignFile(ini, ini + ".sig"), SIGN_OK);
  s.Release();
  EXPECT_NE(s.LastError(), 0);
  EXPECT_EQ(s.VerifyFile(ini, ini + ".sig"), SIGN_NOT_OPEN);
}

struct CScopeCase {
  const char* name;
  bool allUsers;
};

class SignerTamperTest : public SignerTest, public ::testing::WithParamInterface<CScopeCase> {};

// Every position, three different changes each: a low bit, the high bit, all bits.
TEST_P(SignerTamperTest, EverySingleByteChangeFails) {
  CSettingsSigner s(Where(m_u1, true));
  ASSERT_EQ(s.LastError(), 0);
  const std::string ini = (GetParam().allUsers ? m_all : m_u1) + "/Settings.ini";
  const std::string sig = ini + ".sig";
  const std::string content = kSample;
  WriteFileBytes(ini, content);
  ASSERT_EQ(s.SignFile(ini, sig), SIGN_OK);
  ASSERT_EQ(s.VerifyFile(ini, sig), SIGN_OK);
  const std::string signature = ReadFileBytes(sig);
  ASSERT_EQ(signature.size(), kSignatureSize);

  for (size_t pos = 0; pos < content.size(); ++pos) {
    for (unsigned char flip : {0x01, 0x80, 0xFF}) {
      std::string changed = content;
      changed[pos] = char(changed[pos] ^ flip);
      WriteFileBytes(ini, changed);
      ASSERT_EQ(s.VerifyFile(ini, sig), SIGN_BAD_SIGNATURE) << "settings byte " << pos << " ^ " << int(flip);
    }
  }
  WriteFileBytes(ini, content);
  for (size_t pos = 0; pos < signature.size(); ++pos) {
    for (unsigned char flip : {0x01, 0x80, 0xFF}) {
      std::string changed = signature;
      changed[pos] = char(changed[pos] ^ flip);
      WriteFileBytes(sig, changed);
      ASSERT_EQ(s.VerifyFile(ini, sig), SIGN_BAD_SIGNATURE) << "signature byte " << pos << " ^ " << int(flip);
    }
  }
  // A byte more or less, or nothing, is no signature either.
  for (const std::string& bad : {signature.substr(0, 63), signature + '\0', std::string()}) {
    WriteFileBytes(sig, bad);
    EXPECT_EQ(s.VerifyFile(ini, sig), SIGN_BAD_SIGNATURE) << bad.size();
  }
  // Appending to or truncating the settings file.
  WriteFileBytes(sig, signature);
  WriteFileBytes(ini, content + "\n");
  EXPECT_EQ(s.VerifyFile(ini, sig), SIGN_BAD_SIGNATURE);
  WriteFileBytes(ini, content.substr(0, content.size() - 1));
  EXPECT_EQ(s.VerifyFile(ini, sig), SIGN_BAD_SIGNATURE);
  WriteFileBytes(ini, content);
  EXPECT_EQ(s.VerifyFile(ini, sig), SIGN_OK);
}

INSTANTIATE_TEST_SUITE_P(Scopes, SignerTamperTest,
                         ::testing::Values(CScopeCase{"PerUser", false}, CScopeCase{"AllUsers", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignerTest, MissingFilesAndEmptySettings) {
  CSettingsSigner s(Where(m_u1, false));
  const std::string ini = m_u1 + "/Settings.ini";
  WriteFileBytes(ini, kSample);
  EXPECT_EQ(s.VerifyFile(ini, ini + ".sig"), SIGN_CANNOT_OPEN);  // no signature
  EXPECT_EQ(s.VerifyFile(m_u1 + "/none.ini", ini + ".sig"), SIGN_CANNOT_OPEN);
  EXPECT_EQ(s.SignFile(m_u1 + "/none.ini", m_u1 + "/none.ini.sig"), SIGN_CANNOT_OPEN);
  EXPECT_EQ(s.SignFile(ini, m_u1 + "/no/such/dir/Settings.ini.sig"), SIGN_CANNOT_CREATE);
  WriteFileBytes(ini, "");
  ASSERT_EQ(s.SignFile(ini, ini + ".sig"), SIGN_OK);
  EXPECT_EQ(s.VerifyFile(ini, ini + ".sig"), SIGN_OK);
  // A directory where the file should be: opened, but not readable.
  fs::create_directories(m_u1 + "/dir.ini");
  EXPECT_NE(s.VerifyFile(m_u1 + "/dir.ini", ini + ".sig"), SIGN_OK);
}

TEST_F(SignerTest, CopiesToAnotherPlaceOrUserFail) {
  CSettingsSigner s1(Where(m_u1, false));
  CSettingsSigner s2(Where(m_u2, false));
  ASSERT_EQ(s1.LastError(), 0);
  ASSERT_EQ(s2.LastError(), 0);
  const std::string ini1 = m_u1 + "/Settings.ini";
  WriteFileBytes(ini1, kSample);
  ASSERT_EQ(s1.SignFile(ini1, ini1 + ".sig"), SIGN_OK);

  // Into the other user's settings directory.
  const std::string ini2 = m_u2 + "/Settings.ini";
  fs::copy_file(ini1, ini2);
  fs::copy_file(ini1 + ".sig", ini2 + ".sig");
  EXPECT_EQ(s2.VerifyFile(ini2, ini2 + ".sig"), SIGN_BAD_SIGNATURE);
  // The same user's key at another path: the path is signed too.
  fs::create_directories(m_u1 + "/moved");
  const std::string moved = m_u1 + "/moved/Settings.ini";
  fs::copy_file(ini1, moved);
  fs::copy_file(ini1 + ".sig", moved + ".sig");
  EXPECT_EQ(s1.VerifyFile(moved, moved + ".sig"), SIGN_BAD_SIGNATURE);
  // Into the other scope.
  const std::string all = m_all + "/Settings.ini";
  fs::copy_file(ini1, all);
  fs::copy_file(ini1 + ".sig", all + ".sig");
  EXPECT_EQ(s1.VerifyFile(all, all + ".sig"), SIGN_BAD_SIGNATURE);
  EXPECT_EQ(s1.VerifyFile(ini1, ini1 + ".sig"), SIGN_OK);
}

TEST_F(SignerTest, OnlyTheMachineSignerSignsAllUsersFileAndEveryUserVerifies) {
  CSettingsSigner rootSigner(Where(m_root + "/root/Orvane", true));
  CSettingsSigner user(Where(m_u1, false));
  ASSERT_EQ(rootSigner.LastError(), 0);
  ASSERT_EQ(user.LastError(), 0);
  const std::string all = m_all + "/Settings.ini";
  WriteFileBytes(all, kSample);
  EXPECT_EQ(user.SignFile(all, all + ".sig"), SIGN_NOT_OPEN);
  EXPECT_FALSE(fs::exists(all + ".sig"));
  ASSERT_EQ(rootSigner.SignFile(all, all + ".sig"), SIGN_OK);
  EXPECT_EQ(user.VerifyFile(all, all + ".sig"), SIGN_OK);
  CSettingsSigner other(Where(m_u2, false));
  EXPECT_EQ(other.VerifyFile(all, all + ".sig"), SIGN_OK);
  // A per-user signature does not pass for the all-users file.
  const std::string own = m_u1 + "/Settings.ini";
  WriteFileBytes(own, kSample);
  ASSERT_EQ(user.SignFile(own, all + ".sig"), SIGN_OK);
  EXPECT_EQ(user.VerifyFile(all, all + ".sig"), SIGN_BAD_SIGNATURE);
}

struct CKeyFileCase {
  const char* name;
  bool machine;   // the machine container's key, else the per-user one
  bool secret;    // signature.key, else signature.pub
  int mode;
  bool refused;
};

class SignerKeyModeTest : public SignerTest, public ::testing::WithParamInterface<CKeyFileCase> {};

TEST_P(SignerKeyModeTest, KeyFilesOpenToOthersAreRefused) {
  const CKeyFileCase& c = GetParam();
  {
    CSettingsSigner first(Where(m_u1, c.machine));
    ASSERT_EQ(first.LastError(), 0);
  }
  const std::string file = Container(c.machine ? m_all : m_u1) + (c.secret ? "/signature.key" : "/signature.pub");
  const std::string before = ReadFileBytes(file);
  ASSERT_EQ(chmod(file.c_str(), mode_t(c.mode)), 0);
  CSettingsSigner s(Where(m_u1, c.machine));
  if (c.refused) {
    EXPECT_EQ(s.LastError(), EPERM);
    EXPECT_EQ(s.SignFile(m_u1 + "/x", m_u1 + "/x.sig"), SIGN_NOT_OPEN);
  } else {
    EXPECT_EQ(s.LastError(), 0);
  }
  if (c.machine && c.secret && c.refused) {
    // Creating the container again does not overwrite a refused key.
    EXPECT_EQ(s.CreateContainer(), SIGN_CREATE_FAILED);
  }
  if (c.secret) {
    EXPECT_EQ(ReadFileBytes(file), before);  // a refused key is never replaced
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SignerKeyModeTest,
    ::testing::Values(CKeyFileCase{"UserKey0600", false, true, 0600, false},
                      CKeyFileCase{"UserKey0400", false, true, 0400, false},
                      CKeyFileCase{"UserKeyGroupRead", false, true, 0640, true},
                      CKeyFileCase{"UserKeyOtherRead", false, true, 0604, true},
                      CKeyFileCase{"UserKeyGroupWrite", false, true, 0620, true},
                      CKeyFileCase{"UserKeyOtherWrite", false, true, 0602, true},
                      CKeyFileCase{"UserKey0644", false, true, 0644, true},
                      CKeyFileCase{"UserKeyGroupExec", false, true, 0610, true},
                      CKeyFileCase{"MachineKey0600", true, true, 0600, false},
                      CKeyFileCase{"MachineKey0644", true, true, 0644, true},
                      CKeyFileCase{"MachineKey0660", true, true, 0660, true},
                      CKeyFileCase{"MachinePub0644", true, false, 0644, false},
                      CKeyFileCase{"MachinePub0664", true, false, 0664, true},
                      CKeyFileCase{"MachinePub0646", true, false, 0646, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignerTest, KeyOfAnotherOwnerOrSymlinkIsRefused) {
  {
    CSettingsSigner first(Where(m_u1, false));
    ASSERT_EQ(first.LastError(), 0);
  }
  const std::string key = Container(m_u1) + "/signature.key";
  const std::string elsewhere = m_root + "/elsewhere.key";
  fs::rename(key, elsewhere);
  fs::create_symlink(elsewhere, key);
  CSettingsSigner linked(Where(m_u1, false));
  EXPECT_EQ(linked.LastError(), EPERM);
  EXPECT_TRUE(fs::is_symlink(key));
  fs::remove(key);
  fs::rename(elsewhere, key);

  if (geteuid() != 0) GTEST_SKIP() << "changing the owner needs root";
  ASSERT_EQ(chown(key.c_str(), 65534, 65534), 0);
  CSettingsSigner foreign(Where(m_u1, false));
  EXPECT_EQ(foreign.LastError(), EPERM);
}

TEST_F(SignerTest, MismatchedMachinePublicKeyIsMendedByCreateContainer) {
  const std::string pub = Container(m_all) + "/signature.pub";
  // Another container's public key in place of the machine's own.
  CSettingsSigner u1(Where(m_u1, false));
  ASSERT_EQ(u1.LastError(), 0);
  fs::copy_file(Container(m_u1) + "/signature.pub", pub, fs::copy_options::overwrite_existing);
  CSettingsSigner rootSigner(Where(m_root + "/root/Orvane", true));
  EXPECT_EQ(rootSigner.LastError(), EINVAL);
  ASSERT_EQ(rootSigner.CreateContainer(), SIGN_OK);
  ASSERT_TRUE(rootSigner.Reopen());
  EXPECT_EQ(Mode(pub), 0644);
  const std::string all = m_all + "/Settings.ini";
  WriteFileBytes(all, kSample);
  ASSERT_EQ(rootSigner.SignFile(all, all + ".sig"), SIGN_OK);
  ASSERT_TRUE(u1.Reopen());
  EXPECT_EQ(u1.VerifyFile(all, all + ".sig"), SIGN_OK);
  // Garbage instead of a key.
  WriteFileBytes(pub, "not a key");
  EXPECT_FALSE(u1.Reopen());
  EXPECT_EQ(u1.LastError(), EINVAL);
}

// Root signing the all-users file for a configuration tool: the machine
// keys alone (nothing else is signed), and a user verifies the result.
TEST_F(SignerTest, MachineSignerWithoutAPerUserFolderSignsTheAllUsersFileOnly) {
  CSignerLocation w = Where("", true);
  CSettingsSigner machine(w);
  ASSERT_EQ(machine.LastError(), 0);
  const std::string all = m_all + "/Settings.ini";
  WriteFileBytes(all, kSample);
  ASSERT_EQ(machine.SignFile(all, all + ".sig"), SIGN_OK);
  const std::string own = m_u1 + "/Settings.ini";
  WriteFileBytes(own, kSample);
  EXPECT_EQ(machine.SignFile(own, own + ".sig"), SIGN_NOT_OPEN);
  EXPECT_FALSE(fs::exists(own + ".sig"));
  CSettingsSigner user(Where(m_u1, false));
  EXPECT_EQ(user.VerifyFile(all, all + ".sig"), SIGN_OK);
}

TEST_F(SignerTest, BadLocationsDoNotOpen) {
  CSignerLocation w = Where(m_u1, false);
  w.containerName = "../escape";
  CSettingsSigner s(w);
  EXPECT_EQ(s.LastError(), EINVAL);
  CSettingsSigner none(Where("", false));
  EXPECT_EQ(none.LastError(), EINVAL);
  // A per-user directory that cannot be created.
  CSettingsSigner missing(Where(m_root + "/no/such/parent/Orvane", false));
  EXPECT_NE(missing.LastError(), 0);
}

// The application core: start-up check and reload guard.
class CoreSignatureTest : public SignerTest {
 protected:
  void SetUp() override {
    SignerTest::SetUp();
    m_core.SetSettingsDirs(Utf8ToWide(m_u1), Utf8ToWide(m_all));
    m_core.m_bIsAdmin = true;
    ASSERT_TRUE(m_core.OpenSigner());
  }
  std::string UserIni() const { return WideToUtf8(m_core.m_userIni); }
  std::string AllIni() const { return WideToUtf8(m_core.m_allUsersIni); }

  COrvaneCore m_core;
};

TEST_F(CoreSignatureTest, StartUpCheckPassesMissingFilesAndIgnoresLoneSignatures) {
  auto c = m_core.CheckSignatures();
  EXPECT_TRUE(c.userOk);
  EXPECT_TRUE(c.allUsersOk);
  WriteFileBytes(UserIni() + ".sig", std::string(kSignatureSize, 'x'));
  WriteFileBytes(AllIni() + ".sig", std::string(kSignatureSize, 'x'));
  c = m_core.CheckSignatures();
  EXPECT_TRUE(c.userOk);
  EXPECT_TRUE(c.allUsersOk);
  fs::remove(UserIni() + ".sig");
  fs::remove(AllIni() + ".sig");

  WriteFileBytes(UserIni(), kSample);
  WriteFileBytes(AllIni(), kSample);
  c = m_core.CheckSignatures();
  EXPECT_FALSE(c.userOk);
  EXPECT_FALSE(c.allUsersOk);
  EXPECT_EQ(m_core.m_signer.SignFile(UserIni(), UserIni() + ".sig"), SIGN_OK);
  c = m_core.CheckSignatures();
  EXPECT_TRUE(c.userOk);
  EXPECT_FALSE(c.allUsersOk);
  EXPECT_EQ(m_core.m_signer.SignFile(AllIni(), AllIni() + ".sig"), SIGN_OK);
  c = m_core.CheckSignatures();
  EXPECT_TRUE(c.userOk);
  EXPECT_TRUE(c.allUsersOk);
}

// Every save signs each file it wrote: both for an administrator (and the
// all-users file then verifies for any other user), the per-user file only
// for anyone else.
TEST_F(CoreSignatureTest, ApplySettingsSignsWhatItWrites) {
  ASSERT_TRUE(m_core.ApplySettings(true));
  auto c = m_core.CheckSignatures();
  EXPECT_TRUE(fs::exists(UserIni()));
  EXPECT_TRUE(fs::exists(AllIni()));
  EXPECT_TRUE(c.userOk);
  EXPECT_TRUE(c.allUsersOk);
  CSettingsSigner other(Where(m_u2, false));
  EXPECT_EQ(other.VerifyFile(AllIni(), AllIni() + ".sig"), SIGN_OK);

  COrvaneCore user;
  user.SetSettingsDirs(Utf8ToWide(m_u2), m_core.m_allUsersDir);
  ASSERT_TRUE(user.OpenSigner());
  const std::string allSig = ReadFileBytes(AllIni() + ".sig");
  user.ApplySettings(true);
  EXPECT_EQ(ReadFileBytes(AllIni() + ".sig"), allSig);
  EXPECT_EQ(ReadFileBytes(m_u2 + "/Settings.ini.sig").size(), kSignatureSize);
  c = user.CheckSignatures();
  EXPECT_TRUE(c.userOk);
  EXPECT_TRUE(c.allUsersOk);
}

struct CReloadCase {
  const char* name;
  bool fromUserDir;
  int userFile;  // 0 missing, 1 signed, 2 tampered
  int allFile;
  bool allowed;
};

class CoreReloadTest : public CoreSignatureTest, public ::testing::WithParamInterface<CReloadCase> {};

TEST_P(CoreReloadTest, IsReloadAllowed) {
  const CReloadCase& c = GetParam();
  auto place = [this](const std::wstring& ini, int state) {
    if (state == 0) return;
    WriteFileBytes(WideToUtf8(ini), kSample);
    ASSERT_EQ(m_core.m_signer.SignFile(WideToUtf8(ini), WideToUtf8(ini) + ".sig"), SIGN_OK);
    if (state == 2) WriteFileBytes(WideToUtf8(ini), std::string(kSample) + "[SERVICE]\r\nCount=1\r\n");
  };
  place(m_core.m_userIni, c.userFile);
  place(m_core.m_allUsersIni, c.allFile);
  const std::wstring dir = c.fromUserDir ? m_core.m_userDir : m_core.m_allUsersDir;
  EXPECT_EQ(m_core.IsReloadAllowed(dir), c.allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CoreReloadTest,
    ::testing::Values(CReloadCase{"UserDirTampered", true, 2, 1, false},
                      CReloadCase{"UserDirBothSigned", true, 1, 1, true},
                      CReloadCase{"UserDirAllTampered", true, 1, 2, false},
                      CReloadCase{"AllDirNoFiles", false, 0, 0, true},
                      CReloadCase{"AllDirUserTampered", false, 2, 1, false},
                      CReloadCase{"AllDirAllTampered", false, 1, 2, false},
                      CReloadCase{"AllDirOnlyUserSigned", false, 1, 0, true},
                      CReloadCase{"AllDirOnlyUserTampered", false, 2, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
