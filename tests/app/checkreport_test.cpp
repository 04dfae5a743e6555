// The settings check's JSON report: for every file of the check's table it
// is valid against docs/check.schema.json and says what the text says (the
// problem at its line, the rules loaded, the verdict); any bytes in a path,
// a match string or a command give strict JSON that reads back as written,
// with each byte that is not UTF-8 as U+FFFD.
#include "app/checkreport.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/engine/settingscheckcases.h"
#include "tests/support/checkjson.h"

namespace {

CFileReport Report(const std::string& path, const std::string& bytes, bool allUsers = false) {
  CFileReport f;
  f.path = path;
  f.allUsers = allUsers;
  f.present = true;
  f.signature = CSignatureVerdict::Valid;
  f.check = CheckSettingsText(bytes, FolderExists, allUsers);
  return f;
}

class CheckReportJson : public ::testing::TestWithParam<CCheckCase> {};

TEST_P(CheckReportJson, IsValidAndSaysWhatTheCheckFound) {
  const CCheckCase& c = GetParam();
  CCheckReport report;
  report.Add(Report("/home/u/.config/Orvane/Settings.ini", c.file));
  const std::string json = report.Json();
  ASSERT_EQ(CheckJsonSchemaProblems(json), "") << json;
  const QJsonObject doc = ParseCheckJson(json);
  EXPECT_EQ(doc["ok"].toBool(), c.line == 0) << json;
  const QJsonObject file = doc["files"].toArray()[0].toObject();
  EXPECT_EQ(file["signature"].toString(), "valid");
  EXPECT_EQ(RuleCount(file), static_cast<int>(c.rulesLoaded)) << json;
  if (c.line) {
    EXPECT_TRUE(HasFinding(file, "problem", static_cast<int>(c.line), c.text)) << json;
  } else {
    for (const QJsonValue& v : file["findings"].toArray())
      EXPECT_NE(v.toObject()["level"].toString(), "problem") << json;
  }
  EXPECT_EQ(report.Ok(), c.line == 0);
}

INSTANTIATE_TEST_SUITE_P(Files, CheckReportJson, ::testing::ValuesIn(kSettingsCheckCases), CheckCaseName);

TEST(CheckReport, AnyBytesGiveStrictJsonThatReadsBackAsWritten) {
  struct {
    std::string bytes;
    QString read;
  } const cases[] = {
      {"plain", QStringLiteral("plain")},
      {"a\"b\\c/d", QStringLiteral("a\"b\\c/d")},
      {std::string("nl\ncr\rtab\tnul\0esc\x1b" "del\x7f", 22), QString::fromUtf8("nl\ncr\rtab\tnul\0esc\x1b" "del\x7f", 22)},
      {"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", QString::fromUtf8("\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80")},
      // A Latin-1 byte, a cut sequence, an overlong slash, a surrogate, past U+10FFFF.
      {"\xe4x\xe2\x82 \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80",
       QStringLiteral("\uFFFDx\uFFFD\uFFFD \uFFFD\uFFFD \uFFFD\uFFFD\uFFFD \uFFFD\uFFFD\uFFFD\uFFFD")},
  };
  for (const auto& c : cases) {
    const std::string json = "[" + JsonString(c.bytes) + "]";
    for (unsigned char ch : json) EXPECT_GE(ch, 0x20) << json;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << json;
    EXPECT_EQ(doc.array()[0].toString(), c.read) << json;
  }

  // Such bytes everywhere a report carries text; a line break only in the
  // path, since a value cannot hold one.
  const std::string wild = std::string("we\x01ird\xff\t\"name\\");
  CCheckReport report;
  report.Add(Report("/tmp/new\nline\xff/Settings.ini",
                    "[PROCESS]\nName1=" + wild + "\nEnterCommand1=/bin/echo " + wild + "\n[" + wild + "]\nx=1\n" +
                        std::string("\xff\xfe\x00[\x01PROCESS]\nName1\x00=\xc3\n=\n[\n", 24)));
  CFileReport unreadable;
  unreadable.path = "/etc/xdg/Orvane/Settings.ini";
  unreadable.allUsers = true;
  unreadable.present = true;
  unreadable.readProblem = "not a regular file";
  report.Add(unreadable);
  const std::string json = report.Json();
  ASSERT_EQ(CheckJsonSchemaProblems(json), "") << json;
  const QJsonObject doc = ParseCheckJson(json);
  EXPECT_FALSE(doc["ok"].toBool());
  const QJsonObject user = doc["files"].toArray()[0].toObject();
  EXPECT_EQ(user["path"].toString(), QString::fromUtf8("/tmp/new\nline\uFFFD/Settings.ini")) << json;
  const QJsonArray process = user["rules"].toObject()["PROCESS"].toArray();
  ASSERT_EQ(process.size(), 1) << json;
  EXPECT_EQ(process[0].toObject()["match"].toString(), QString::fromUtf8("we\x01ird\uFFFD\t\"name\\"));
  EXPECT_TRUE(HasFinding(user, "problem", 5, "unknown section [we\x01ird\uFFFD\t\"name\\]")) << json;
  EXPECT_EQ(process[0].toObject()["line"].toInt(), 2);
  const QJsonObject all = doc["files"].toArray()[1].toObject();
  EXPECT_EQ(all["scope"].toString(), "all-users");
  EXPECT_FALSE(all["readable"].toBool());
  EXPECT_EQ(all["signature"].toString(), "none");
  EXPECT_TRUE(HasFinding(all, "problem", 0, "cannot be read: not a regular file")) << json;
}

}  // namespace
