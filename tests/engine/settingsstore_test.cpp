// The settings store over two real files: the order of loading and saving,
// how the two files combine (GENERAL keys, rule scopes), the built-in rules,
// signing after each write, and the reload frame.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/orvanecore.h"
#include "engine/rulesectionmgr.h"
#include "engine/triggermgr.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/textconv.h"
#include "settings/inifile.h"

namespace {

// A core on two settings directories in a temporary tree; it records the
// files it is asked to sign, with their content at that moment.
class CTestCore : public COrvaneCore {
 public:
  // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
  // not a string literal. Both settings directories exist once the constructor is done, but
  // neither holds a Settings.ini, so a test that writes no file starts from the case of missing
  // files.
  CTestCore() {
    char tmpl[] = "/tmp/orvane-store-XXXXXX";
    m_root = mkdtemp(tmpl);
    mkdir((m_root + "/user").c_str(), 0700);
    mkdir((m_root + "/all").c_str(), 0755);
    SetSettingsDirs(Utf8ToWide(m_root + "/user"), Utf8ToWide(m_root + "/all"));
  }
  ~CTestCore() override {
    // The managers are destroyed while this object is still whole. They were given a pointer to
    // the core, and the base class would otherwise destroy them only after m_signed and m_root are
    // gone.
    m_managers = {};
    std::system(("rm -rf '" + m_root + "'").c_str());
  }
  std::string UserIni() const { return m_root + "/user/Settings.ini"; }
  std::string AllIni() const { return m_root + "/all/Settings.ini"; }
  void WriteUser(const std::string& text) { Write(UserIni(), text); }
  void WriteAll(const std::string& text) { Write(AllIni(), text); }
  static std::string Read(const std::string& path) {
    std::string out;
    ReadWholeFile(path, out);
    return out;
  }

  // The content is copied at the moment of signing. Comparing it with the finished file afterwards
  // shows whether a write came after the signature.
  struct Signed {
    std::string path, content;
  };
  std::vector<Signed> m_signed;

 protected:
  // Only records the request and reports success, so a save in these tests makes no signature and
  // needs no key. The reload test, which does need one, uses m_signer directly.
  bool SignSettingsFile(const std::string& path) override {
    m_signed.push_back({path, Read(path)});
    return true;
  }

 private:
  // Mode "wb" truncates, so each call replaces the whole file, and the bytes land on disk just as
  // the test spells them. The tests that compare complete file texts rely on that.
  static void Write(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  std::string m_root;
};

// A kind's own manager: loads through the base algorithms and counts the
// frame's calls.
class CCountingMgr : public CTriggerMgr {
 public:
  using CTriggerMgr::CTriggerMgr;
  // The count goes up by one per call, and the store calls once for each settings file, so one
  // LoadSettings adds two for a kind.
  bool LoadRules(CIniFile& ini, int allUsers, int kind) override {
    ++loads;
    return CTriggerMgr::LoadRules(ini, allUsers, kind);
  }
  // Takes a snapshot of the core at the moment of the call: a reload must have cleared the change
  // event and filled the new rule list before it starts a manager.
  bool StartListening() override {
    ++starts;
    startedWithEventSet = App()->m_settingsChangeEvent.IsSet();
    rulesAtStart = App()->m_rules.size();
    return true;
  }
  bool StopListening() override {
    ++stops;
    stoppedWithEventSet = App()->m_settingsChangeEvent.IsSet();
    return true;
  }
  bool ChangeHandler(int, CEventPayload*) override { return false; }
  int loads = 0, starts = 0, stops = 0;
  // Both flags start at the opposite of what the reload test expects, so a frame that skips a call
  // fails the check instead of passing by default.
  bool startedWithEventSet = true, stoppedWithEventSet = false;
  size_t rulesAtStart = 0;
};

// One string per rule in list order, made of section name, scope, an optional "builtin " mark and
// the first field, such as "WLAN all w-all". Comparing the vectors checks order, scope and origin
// at once.
std::vector<std::string> Summary(const COrvaneCore& core) {
  std::vector<std::string> out;
  for (const auto& r : core.m_rules)
    out.push_back(std::string(KindSectionName[r->m_nKind]) + (r->m_bAllUsers ? " all " : " user ") +
                  (r->m_bBuiltIn ? "builtin " : "") + r->m_strField[0]);
  return out;
}

TEST(SettingsStore, BothFilesMissingGiveExactlyTheBuiltInRules) {
  CTestCore core;
  core.LoadSettings();
  ASSERT_EQ(core.m_rules.size(), 2u);
  // The order matters: the first built-in rule covers the per-user directory and the second the
  // all-users directory. Both still have per-user scope, as the zero m_bAllUsers below checks.
  const std::string dirs[] = {WideToUtf8(core.m_userDir), WideToUtf8(core.m_allUsersDir)};
  for (size_t i = 0; i < 2; ++i) {
    const CTriggerRule& r = *core.m_rules[i];
    EXPECT_EQ(r.m_nKind, KIND_FOLDER);
    EXPECT_EQ(r.m_bAllUsers, 0);
    EXPECT_EQ(r.m_bLoadedAllUsers, 0);
    EXPECT_EQ(r.m_bBuiltIn, 1);
    EXPECT_EQ(r.m_bDeleted, 0);
    EXPECT_EQ(r.m_nNumber, 0);
    EXPECT_EQ(r.m_strField[0], dirs[i]);
    EXPECT_EQ(r.m_strField[1], "settings.ini.sig");
    EXPECT_EQ(r.m_nOption, 0x28);
    EXPECT_EQ(r.m_nType, 0);
    EXPECT_EQ(r.m_nTriggerCount, 1u);
    EXPECT_TRUE(r.m_strCommand.empty());
  }
  // The array is indexed by kind, and built-in rules count too: with no files at all, the folder
  // kind already stands at 2.
  EXPECT_EQ(core.m_nRuleCount, (std::array<int, kKindCount>{0, 0, 0, 2, 0, 0}));
  EXPECT_EQ(core.m_nShowBalloons, 3);
  EXPECT_EQ(core.m_nShowTrayIcon, 1);
  // Loading writes nothing.
  EXPECT_FALSE(IsRegularFile(core.UserIni()));
  EXPECT_FALSE(IsRegularFile(core.AllIni()));
}

TEST(SettingsStore, ListOrderIsAllUsersByKindThenPerUserThenBuiltIn) {
  CTestCore core;
  // SERVICE stands before WLAN in this file, yet the expected list has WLAN first. The order of
  // kinds comes from the store, not from the order of sections in the file.
  core.WriteAll("[SERVICE]\nName1=\"s-all\"\nEnterCommand1=x\n[WLAN]\nName1=\"w-all\"\nEnterCommand1=x\n");
  // FileVersion=2 makes the FOLDER section be read by its new key names, FolderName1 and
  // ModCommand1. A file without it is read by the old names, as a later test shows.
  core.WriteUser(
      "[GENERAL]\nFileVersion=2\n[EVENTLOG]\nLogFile1=\"e-user\"\nCommand1=x\n"
      "[FOLDER]\nFolderName1=\"f-user\"\nModCommand1=x\n[PROCESS]\nName1=\"p-user\"\nEnterCommand1=x\n"
      "Name2=\"p2-user\"\nEnterCommand2=x\n[USBDEVICE]\nName1=\"u-user\"\nEnterCommand1=x\n");
  core.LoadSettings();
  const std::string userDir = WideToUtf8(core.m_userDir), allDir = WideToUtf8(core.m_allUsersDir);
  EXPECT_EQ(Summary(core), (std::vector<std::string>{"WLAN all w-all", "SERVICE all s-all", "PROCESS user p-user",
                                                     "PROCESS user p2-user", "USBDEVICE user u-user",
                                                     "FOLDER user f-user", "EVENTLOG user e-user",
                                                     "FOLDER user builtin " + userDir,
                                                     "FOLDER user builtin " + allDir}));
  // The 3 is the folder kind: one rule from the per-user file plus the two built-in ones.
  EXPECT_EQ(core.m_nRuleCount, (std::array<int, kKindCount>{1, 2, 1, 3, 1, 1}));
}

TEST(SettingsStore, ReloadBuildsTheListAnew) {
  CTestCore core;
  core.WriteUser("[PROCESS]\nName1=\"a\"\nEnterCommand1=x\n");
  core.LoadSettings();
  // Marks the old rule object. If the second load kept or reused it, the 2 would still be there; a
  // rule built from the file starts at 0.
  core.m_rules[0]->m_nHits = 2;
  core.LoadSettings();
  // One rule from the file and two built-in ones. Appending to the old list instead of replacing
  // it would give 6.
  ASSERT_EQ(core.m_rules.size(), 3u);
  EXPECT_EQ(core.m_rules[0]->m_nHits, 0u);
  EXPECT_EQ(core.m_nRuleCount[KIND_PROCESS], 1);
  EXPECT_EQ(core.m_nRuleCount[KIND_FOLDER], 2);
}

// A null text means that file is not created at all, which differs from a file whose GENERAL
// section lacks the key. The two numbers are the values expected after loading.
struct GeneralCase {
  const char* name;
  const char* allUsers;  // GENERAL lines, or null: no file
  const char* perUser;
  int trayIcon;
  int balloons;
};

class GeneralKeys : public testing::TestWithParam<GeneralCase> {};

TEST_P(GeneralKeys, CombineAcrossTheFiles) {
  const GeneralCase& c = GetParam();
  CTestCore core;
  if (c.allUsers) core.WriteAll(std::string("[GENERAL]\n") + c.allUsers);
  if (c.perUser) core.WriteUser(std::string("[GENERAL]\n") + c.perUser);
  core.LoadSettings();
  EXPECT_EQ(core.m_nShowTrayIcon, c.trayIcon);
  EXPECT_EQ(core.m_nShowBalloons, c.balloons);
}

// The two keys combine in opposite ways. For the tray icon an all-users 0 beats a per-user 1,
// while an all-users 5 gives way to a per-user 0 and stands only when the per-user file is silent.
// For balloons the per-user key wins whenever it is present, so 0 beats 9. With no key anywhere
// the results are 1 and 3.
INSTANTIATE_TEST_SUITE_P(
    Files, GeneralKeys,
    testing::Values(
        GeneralCase{"all_users_tray_off_wins", "ShowTrayIcon=0\n", "ShowTrayIcon=1\n", 0, 3},
        GeneralCase{"no_all_users_tray_key_per_user_applies", "ShowBalloons=1\n", "ShowTrayIcon=0\n", 0, 1},
        GeneralCase{"all_users_tray_5_lets_per_user_apply", "ShowTrayIcon=5\n", "ShowTrayIcon=0\n", 0, 3},
        GeneralCase{"all_users_tray_5_alone_is_5", "ShowTrayIcon=5\n", nullptr, 5, 3},
        GeneralCase{"per_user_balloons_0_wins", "ShowBalloons=9\n", "ShowBalloons=0\n", 1, 0},
        GeneralCase{"all_users_balloons_when_per_user_silent", "ShowBalloons=9\n", "ShowTrayIcon=1\n", 1, 9},
        GeneralCase{"neither_file", nullptr, nullptr, 1, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsStore, BalloonsKeepTheValueInEffectWhenNoFileHasIt) {
  CTestCore core;
  // Both values differ from the initial 3 and 1, so a load that reset the keys to their defaults
  // before reading would be caught.
  core.m_nShowBalloons = 6;
  core.m_nShowTrayIcon = 0;
  core.LoadSettings();
  EXPECT_EQ(core.m_nShowBalloons, 6);
  EXPECT_EQ(core.m_nShowTrayIcon, 0);
}

TEST(SettingsStore, OldFolderNamesAreReadAndSavedInTheNewForm) {
  CTestCore core;
  // There is no FileVersion here, so the old folder keys apply: Name1 is the folder, ExitCommand1
  // the file filter and EnterCommand1 the command.
  core.WriteUser(
      "; kept\n[FOLDER]\nName1=\"/srv/in\"\nExitCommand1=\"*.txt\"\nEnterCommand1=mv %FILE1%\n"
      "Option1=9\nTriggerCount1=1\n");
  core.LoadSettings();
  ASSERT_EQ(core.m_rules.size(), 3u);
  EXPECT_EQ(core.m_rules[0]->m_strField[0], "/srv/in");
  EXPECT_EQ(core.m_rules[0]->m_strField[1], "*.txt");
  EXPECT_EQ(core.m_rules[0]->m_strCommand, "mv %FILE1%");
  // The save adds FolderName1, Filter1, ModCommand1 and unused1 ahead of Option1. Option1 and
  // TriggerCount1 are already there and keep their places, and a GENERAL section is appended at
  // the end.
  ASSERT_TRUE(core.ApplySettings(true));
  // The removal pass knows only the names it writes: the old keys stay,
  // unread from now on, since the file says FileVersion 2.
  EXPECT_EQ(CTestCore::Read(core.UserIni()),
            "; kept\n[FOLDER]\nName1=\"/srv/in\"\nExitCommand1=\"*.txt\"\nEnterCommand1=mv %FILE1%\n"
            "FolderName1=\"/srv/in\"\nFilter1=\"*.txt\"\nModCommand1=mv %FILE1%\nunused1=0\n"
            "Option1=9\nTriggerCount1=1\n[GENERAL]\nFileVersion=2\n");
  // And the saved file loads the same rule again.
  core.LoadSettings();
  ASSERT_EQ(core.m_rules.size(), 3u);
  EXPECT_EQ(core.m_rules[0]->m_strField[0], "/srv/in");
  // The spare field was not in the first file; its "0" comes from the unused1=0 line the save
  // wrote, so this load did read the saved form.
  EXPECT_EQ(core.m_rules[0]->m_strSpare, "0");
  EXPECT_EQ(core.m_rules[0]->m_nOption, 9);
}

TEST(SettingsStore, LeadingBlanksSurviveSaveAndLoad) {
  CTestCore core;
  core.WriteUser("[PROCESS]\nName1=\"  gedit \"\nEnterCommand1=x\n");
  core.LoadSettings();
  ASSERT_TRUE(core.ApplySettings(true));
  // Loading again after the save covers both directions: the two leading blanks and the trailing
  // one must survive being written as well as being read.
  core.LoadSettings();
  EXPECT_EQ(core.m_rules[0]->m_strField[0], "  gedit ");
}

TEST(SettingsStore, AdministratorSavesBothFilesEachSignedOnceWritten) {
  CTestCore core;
  // This flag decides whether the save writes the all-users file as well; the next test leaves it
  // alone and finds that file untouched.
  core.m_bIsAdmin = true;
  core.WriteAll("[SERVICE]\nName1=\"cron\"\nEnterCommand1=a\n");
  core.WriteUser("[SERVICE]\nName1=\"mine\"\nEnterCommand1=u\n");
  core.LoadSettings();
  ASSERT_TRUE(core.ApplySettings(true));
  const std::string user = CTestCore::Read(core.UserIni()), all = CTestCore::Read(core.AllIni());
  // Each rule goes back to the file of its own scope. Keys absent from the input are written out
  // with their values in effect, such as TriggerCount1=1.
  EXPECT_EQ(user, "[SERVICE]\nName1=\"mine\"\nEnterCommand1=u\nunused1=\nOption1=0\nType1=0\nTriggerCount1=1\n"
                  "[GENERAL]\nFileVersion=2\n");
  EXPECT_EQ(all, "[SERVICE]\nName1=\"cron\"\nEnterCommand1=a\nunused1=\nOption1=0\nType1=0\nTriggerCount1=1\n"
                 "[GENERAL]\nFileVersion=2\n");
  ASSERT_EQ(core.m_signed.size(), 2u);
  EXPECT_EQ(core.m_signed[0].path, core.UserIni());
  EXPECT_EQ(core.m_signed[0].content, user);
  EXPECT_EQ(core.m_signed[1].path, core.AllIni());
  EXPECT_EQ(core.m_signed[1].content, all);
}

TEST(SettingsStore, NonAdministratorWritesOnlyThePerUserFile) {
  CTestCore core;
  const std::string allText = "[SERVICE]\nName1=\"cron\"\nEnterCommand1=a\n";
  core.WriteAll(allText);
  core.LoadSettings();
  // All-users rules come first in the list, so index 0 is the cron rule.
  core.m_rules[0]->m_strCommand = "changed";  // an all-users rule edited in memory
  auto added = std::make_unique<CTriggerRule>();
  added->m_nKind = KIND_WLAN;
  added->m_strField[0] = "home";
  added->m_strCommand = "w";
  core.m_rules.push_back(std::move(added));
  ASSERT_TRUE(core.ApplySettings(true));
  // Compared byte for byte: neither the edited command nor even a FileVersion line may reach this
  // file.
  EXPECT_EQ(CTestCore::Read(core.AllIni()), allText);
  const std::string user = CTestCore::Read(core.UserIni());
  EXPECT_NE(user.find("[WLAN]\nName1=\"home\""), std::string::npos);
  EXPECT_EQ(user.find("cron"), std::string::npos);
  EXPECT_EQ(user.find("settings.ini.sig"), std::string::npos);  // built-in rules never written
  ASSERT_EQ(core.m_signed.size(), 1u);
  EXPECT_EQ(core.m_signed[0].path, core.UserIni());
}

TEST(SettingsStore, CountsAfterASaveStillHoldTheBuiltInAndUnsavedRules) {
  CTestCore core;
  core.WriteAll("[PROCESS]\nName1=\"a\"\nEnterCommand1=x\n");
  core.LoadSettings();
  ASSERT_TRUE(core.ApplySettings(true));
  // The folder kind must go on watching the signature files.
  EXPECT_EQ(core.m_nRuleCount, (std::array<int, kKindCount>{0, 1, 0, 2, 0, 0}));
  // A rule marked deleted drops out of the count at the next save, although this user's saves do
  // not write the all-users file it came from.
  core.m_rules[0]->m_bDeleted = 1;
  ASSERT_TRUE(core.ApplySettings(true));
  EXPECT_EQ(core.m_nRuleCount[KIND_PROCESS], 0);
}

TEST(SettingsStore, FailedWriteIsReportedAndNotSigned) {
  CTestCore core;
  core.LoadSettings();
  // Set only after loading, so that just the save meets the path. The directory "missing" does not
  // exist, so the file cannot be created.
  core.m_userIni = core.m_userDir + L"/missing/Settings.ini";
  EXPECT_FALSE(core.ApplySettings(true));
  EXPECT_TRUE(core.m_signed.empty());
}

TEST(SettingsStore, SymlinkedSettingsFileStaysALink) {
  CTestCore core;
  const std::string real = WideToUtf8(core.m_userDir) + "/real.ini";
  FILE* f = fopen(real.c_str(), "wb");
  fputs("[PROCESS]\nName1=\"a\"\nEnterCommand1=x\n", f);
  fclose(f);
  // The target is relative and is resolved from the directory of the link, where real.ini was just
  // written. A save that renamed a new file over this path would replace the link itself.
  ASSERT_EQ(symlink("real.ini", core.UserIni().c_str()), 0);
  core.LoadSettings();
  ASSERT_TRUE(core.ApplySettings(true));
  struct stat st{};
  // lstat describes the link; stat would follow it and report the regular file behind it.
  ASSERT_EQ(lstat(core.UserIni().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(CTestCore::Read(real).find("FileVersion=2"), std::string::npos);
}

TEST(SettingsStore, KindsWithAManagerLoadThroughIt) {
  CTestCore core;
  core.WriteUser("[PROCESS]\nName1=\"a\"\nEnterCommand1=x\n[SERVICE]\nName1=\"s\"\nEnterCommand1=y\n");
  auto mgr = std::make_unique<CCountingMgr>(&core);
  // The core takes ownership in the next line, so the test keeps a plain pointer for reading the
  // counter; it is valid while the manager stays in m_managers.
  CCountingMgr* process = mgr.get();
  core.m_managers[KIND_PROCESS] = std::move(mgr);
  core.LoadSettings();
  // The all-users file does not exist here and still counts as one of the two calls.
  EXPECT_EQ(process->loads, 2);  // once per file
  EXPECT_EQ(Summary(core).size(), 4u);  // the SERVICE rule came through the stand-in
}

TEST(SettingsStore, ReloadStopsLoadsAndRestartsEveryManager) {
  CTestCore core;
  std::vector<CCountingMgr*> mgrs;
  for (int kind = 0; kind < kKindCount; ++kind) {
    auto m = std::make_unique<CCountingMgr>(&core);
    mgrs.push_back(m.get());
    core.m_managers[size_t(kind)] = std::move(m);
  }
  // This load finds no files and leaves the two built-in rules. The file written next adds one, so
  // a manager that sees 3 rules at its start was started on the new list and not on this one.
  core.LoadSettings();
  core.WriteUser("[PROCESS]\nName1=\"new\"\nEnterCommand1=x\n");
  // A reload takes only settings that verify.
  core.m_bIsAdmin = true;
  // Creates a key container only if none can be opened yet, so the test works with or without one
  // already present.
  if (!core.OpenSigner()) {
    ASSERT_EQ(core.m_signer.CreateContainer(), SIGN_OK);
    ASSERT_TRUE(core.m_signer.Reopen());
  }
  // Signs through m_signer and not through SignSettingsFile, so m_signed stays empty and the last
  // check sees only what the reload itself would sign.
  ASSERT_EQ(core.m_signer.SignFile(core.UserIni(), core.UserIni() + ".sig"), SIGN_OK);
  core.ReloadSettings();
  for (CCountingMgr* m : mgrs) {
    EXPECT_EQ(m->stops, 1);
    // The change event must be set while the managers stop and clear again by the time they start.
    EXPECT_TRUE(m->stoppedWithEventSet);
    EXPECT_EQ(m->starts, 1);
    EXPECT_FALSE(m->startedWithEventSet);
    EXPECT_EQ(m->rulesAtStart, 3u);  // started on the new list
  }
  EXPECT_FALSE(core.m_settingsChangeEvent.IsSet());
  EXPECT_EQ(core.m_rules[0]->m_strField[0], "new");
  EXPECT_TRUE(core.m_signed.empty());  // a reload saves nothing
}

}  // namespace
