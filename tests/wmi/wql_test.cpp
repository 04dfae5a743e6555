// The WQL subset: every query text the kinds and the main window issue, as
// (text, canonical dump); malformed texts; LIKE; condition evaluation; and
// the log lines of QueryProperty on a text that cannot be executed.
#include "wmi/wqlparser.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "log/activitylog.h"
#include "platform/textconv.h"
#include "platform/wformat.h"
#include "tests/folders/tempdir.h"
#include "wmi/providers/provider_fixture.h"
#include "wmi/wmiconnection.h"

namespace {

// Tells the literal's type by asking each accessor in turn. They yield pointers, so a boolean
// false still passes the test at Bool() and prints as false. The final question mark stands for a
// type not handled here; no expected dump contains it, so such a literal would fail its case.
std::wstring LiteralDump(const CWmiValue& v) {
  if (v.String()) return L"'" + *v.String() + L"'";
  // Numbers are held in 32 signed bits: the table's 4294967295 has the same bits as -1 and is
  // dumped as -1.
  if (v.Int32()) return WmiNumberText(v);
  if (v.Bool()) return v.Bool()->value ? L"true" : L"false";
  if (v.IsNull()) return L"null";
  return L"?";
}

// Flattens a parsed query into one line, so that a table row can check class, properties, event
// kind, interval and conditions with one string comparison. Names keep the spelling the parser
// stored. An empty property list, which SELECT * gives, prints as [].
std::wstring Dump(const CWqlQuery& q) {
  // Indexed by the numeric value of eventKind, so the order must follow that enum. The empty first
  // entry is not printed, since the lookup happens only for event queries.
  static const wchar_t* kinds[] = {L"", L"creation", L"deletion", L"modification"};
  // Indexed by the condition's op, so a new operator needs its text at the matching place. Both <>
  // and != in a query come out as <>, as the row with b != -5 shows.
  static const wchar_t* ops[] = {L"=", L"<>", L"like"};
  std::wstring out = q.className + L" [";
  for (size_t i = 0; i < q.properties.size(); ++i) out += (i ? L"," : L"") + q.properties[i];
  out += L"]";
  // The cast drops the fraction: WITHIN 0.5 is dumped as within 0. The exact interval is therefore
  // checked apart, in EventQueryFields.
  if (q.IsEvent()) out += WFormat(L" %s within %d", kinds[int(q.eventKind)], int(q.withinSeconds));
  for (const CWqlCondition& c : q.conditions)
    out += L" " + c.property + L" " + ops[int(c.op)] + L" " + LiteralDump(c.literal);
  return out;
}

// One row of the table: the query and the dump it must give. A null dump would mark a text that
// must be refused.
struct QueryCase {
  const wchar_t* text;
  const wchar_t* dump;
};

// Every text of the main window's process lookup and of the five kinds.
const QueryCase kQueries[] = {
    {L"select * from win32_process where handle=4194301", L"win32_process [] handle = 4194301"},
    {L"SELECT * FROM __InstanceModificationEvent WITHIN 10 WHERE TargetInstance ISA 'Win32_Service'",
     L"Win32_Service [] modification within 10"},
    {L"SELECT Name FROM win32_service", L"win32_service [Name]"},
    {L"SELECT LogfileName FROM win32_NTEventLogFile", L"win32_NTEventLogFile [LogfileName]"},
    {L"SELECT * FROM __InstanceCreationEvent WITHIN 10 WHERE TargetInstance ISA 'win32_NTLogEvent' AND "
     L"TargetInstance.Logfile='Application'",
     L"win32_NTLogEvent [] creation within 10 Logfile = 'Application'"},
    {L"Select * From Win32_PnPEntity WHERE DeviceID LIKE 'USB\\\\%'", L"Win32_PnPEntity [] DeviceID like 'USB\\%'"},
    {L"SELECT * FROM __InstanceCreationEvent WITHIN 10 WHERE TargetInstance ISA 'Win32_USBControllerDevice'",
     L"Win32_USBControllerDevice [] creation within 10"},
    {L"SELECT * FROM __InstanceDeletionEvent WITHIN 10 WHERE TargetInstance ISA 'Win32_USBControllerDevice'",
     L"Win32_USBControllerDevice [] deletion within 10"},
    {L"Select * From Win32_PnPEntity where deviceid = 'USB\\\\VID_046D&PID_C52B\\\\5&1A2B3C'",
     L"Win32_PnPEntity [] deviceid = 'USB\\VID_046D&PID_C52B\\5&1A2B3C'"},
    {L"SELECT * FROM __InstanceCreationEvent WITHIN 10 WHERE TargetInstance ISA 'Win32_Process'",
     L"Win32_Process [] creation within 10"},
    {L"SELECT * FROM __InstanceDeletionEvent WITHIN 10 WHERE TargetInstance ISA 'Win32_Process'",
     L"Win32_Process [] deletion within 10"},
    {L"SELECT Caption FROM win32_process", L"win32_process [Caption]"},
    {L"SELECT InstanceName FROM MSNdis_80211_ServiceSetIdentifier WHERE active=true ",
     L"MSNdis_80211_ServiceSetIdentifier [InstanceName] active = true"},
    {L"Select * from MSNdis_MediaConnectStatus WHERE InstanceName ='wlp2s0'",
     L"MSNdis_MediaConnectStatus [] InstanceName = 'wlp2s0'"},
    {L"SELECT Ndis80211SsId FROM MSNdis_80211_ServiceSetIdentifier WHERE active=true ",
     L"MSNdis_80211_ServiceSetIdentifier [Ndis80211SsId] active = true"},
    {L"SELECT * FROM __InstanceModificationEvent WITHIN 10 WHERE TargetInstance ISA "
     L"'MSNdis_80211_ServiceSetIdentifier'",
     L"MSNdis_80211_ServiceSetIdentifier [] modification within 10"},
    {L"SELECT Ndis80211BSSIList FROM MSNdis_80211_BSSIList", L"MSNdis_80211_BSSIList [Ndis80211BSSIList]"},
    // Beyond the kinds' texts: the rest of the grammar.
    {L"select a , b,c from X where a <> 'q' and b != -5 and c = NULL and d = FALSE",
     L"X [a,b,c] a <> 'q' b <> -5 c = null d = false"},
    {L"SELECT * FROM X WHERE Name = \"it\\'s\" AND n = 4294967295", L"X [] Name = 'it's' n = -1"},
    {L"SELECT * FROM __InstanceCreationEvent WITHIN 0.5 WHERE TargetInstance.Name LIKE 'a%' AND TargetInstance "
     L"ISA 'C'",
     L"C [] creation within 0 Name like 'a%'"},
};

class WqlTable : public testing::TestWithParam<QueryCase> {};

// Both sides are turned into UTF-8 before comparing, so that a failure prints readable text. The
// parse itself is asserted first, because a dump of a query that was not filled in would only hide
// the parser's message.
TEST_P(WqlTable, ParsesToItsDump) {
  const QueryCase& c = GetParam();
  CWqlQuery q;
  std::wstring error;
  const bool ok = ParseWql(c.text, q, error);
  if (!c.dump) {
    EXPECT_FALSE(ok) << WideToUtf8(c.text);
    return;
  }
  ASSERT_TRUE(ok) << WideToUtf8(c.text) << ": " << WideToUtf8(error);
  EXPECT_EQ(WideToUtf8(Dump(q)), WideToUtf8(c.dump));
}
INSTANTIATE_TEST_SUITE_P(Texts, WqlTable, testing::ValuesIn(kQueries));

// The keywords, event class and TargetInstance are written in lower case here. The event class
// must come back in its canonical spelling, __InstanceDeletionEvent, while the watched class stays
// as it was typed. The interval 2.5 must survive with its fraction.
TEST(Wql, EventQueryFields) {
  CWqlQuery q;
  std::wstring error;
  ASSERT_TRUE(ParseWql(L"select * from __instancedeletionevent within 2.5 where targetinstance isa 'Win32_Process'", q, error));
  EXPECT_EQ(q.eventKind, CWqlEventKind::Deletion);
  EXPECT_EQ(q.eventClass, L"__InstanceDeletionEvent");
  EXPECT_DOUBLE_EQ(q.withinSeconds, 2.5);
  EXPECT_EQ(q.className, L"Win32_Process");
}

TEST(Wql, AStringLiteralReadsBackAsItsText) {
  const std::wstring texts[] = {L"cron", L"it's", L"a\\b", L"ends in \\", L"'", L"\\'", L"''", L"\"quoted\"",
                                L"% and _ and [x]", L"USB\\VID_0781&PID_5567\\A'B", L"caf\u00e9", L""};
  for (const std::wstring& text : texts) {
    // A condition after it: the literal must end where it says.
    const std::wstring query =
        L"SELECT * FROM Win32_Process WHERE Name = " + WqlStringLiteral(text) + L" AND Handle = '1'";
    CWqlQuery q;
    std::wstring error;
    ASSERT_TRUE(ParseWql(query, q, error)) << WideToUtf8(query) << ": " << WideToUtf8(error);
    ASSERT_EQ(q.conditions.size(), 2u) << WideToUtf8(query);
    EXPECT_EQ(WmiStringText(q.conditions[0].literal), text) << WideToUtf8(query);
    EXPECT_EQ(WmiStringText(q.conditions[1].literal), L"1");
  }
}

// Texts the parser must refuse: cut-off statements, operators outside the subset (OR, >,
// parentheses), LIKE with a number, numbers too large for 32 bits, and trailing text. Event
// queries need a WITHIN above zero and exactly one ISA with a quoted, non-empty class, and their
// other conditions must be on TargetInstance; a plain query may use neither WITHIN nor ISA.
const wchar_t* const kMalformed[] = {
    L"",
    L"SELECT",
    L"SELECT * FROM",
    L"SELECT * Win32_Process",
    L"SELECT FROM Win32_Process",
    L"SELECT a, FROM Win32_Process",
    L"SELECT * FROM Win32_Process WHERE",
    L"SELECT * FROM Win32_Process WHERE Name",
    L"SELECT * FROM Win32_Process WHERE Name =",
    L"SELECT * FROM Win32_Process WHERE Name = 'unterminated",
    L"SELECT * FROM Win32_Process WHERE Name = 'x' OR Name = 'y'",
    L"SELECT * FROM Win32_Process WHERE Name > 3",
    L"SELECT * FROM Win32_Process WHERE Name LIKE 3",
    L"SELECT * FROM Win32_Process WHERE a.b = 1",
    L"SELECT * FROM Win32_Process WHERE (Name = 'x')",
    L"SELECT * FROM Win32_Process WHERE ProcessId = 99999999999",
    L"SELECT * FROM Win32_Process WHERE ProcessId = 12abc",
    L"SELECT * FROM Win32_Process garbage",
    L"SELECT * FROM Win32_Process WITHIN 10",
    L"SELECT * FROM __InstanceCreationEvent WHERE TargetInstance ISA 'Win32_Process'",
    L"SELECT * FROM __InstanceCreationEvent WITHIN WHERE TargetInstance ISA 'Win32_Process'",
    L"SELECT * FROM __InstanceCreationEvent WITHIN 0 WHERE TargetInstance ISA 'Win32_Process'",
    L"SELECT * FROM __InstanceCreationEvent WITHIN 10",
    L"SELECT * FROM __InstanceCreationEvent WITHIN 10 WHERE TargetInstance ISA ''",
    L"SELECT * FROM __InstanceCreationEvent WITHIN 10 WHERE TargetInstance ISA Win32_Process",
    L"SELECT * FROM __InstanceCreationEvent WITHIN 10 WHERE TargetInstance ISA 'A' AND TargetInstance ISA 'B'",
    L"SELECT * FROM __InstanceCreationEvent WITHIN 10 WHERE TargetInstance ISA 'A' AND Name = 'x'",
    L"SELECT Name FROM __InstanceCreationEvent WITHIN 10 WHERE TargetInstance ISA 'A'",
    L"SELECT * FROM __InstanceOperationEvent WITHIN 10 WHERE TargetInstance ISA 'A'",
    L"SELECT * FROM Win32_Process WHERE Name ISA 'x'",
    L"SELECT * FROM Win32_Process WHERE Name = 'x' \x00e9",
    L"DELETE FROM Win32_Process",
    L"SELECT * FROM X WHERE a = 'q' 'r'",
    L"SELECT * FROM X WHERE a = 'q\\'",  // the backslash escapes the closing quote
};

class WqlMalformed : public testing::TestWithParam<const wchar_t*> {};

// The class name is set beforehand to prove that a failed parse leaves the caller's query alone: a
// parser that filled it in step by step would overwrite the marker. The message must not be empty,
// as it is all the caller gets to explain the refusal.
TEST_P(WqlMalformed, FailsWithAMessage) {
  CWqlQuery q;
  q.className = L"untouched";
  std::wstring error;
  EXPECT_FALSE(ParseWql(GetParam(), q, error)) << WideToUtf8(GetParam());
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(q.className, L"untouched");
}
INSTANTIATE_TEST_SUITE_P(Texts, WqlMalformed, testing::ValuesIn(kMalformed));

struct LikeCase {
  const wchar_t* text;
  const wchar_t* pattern;
  bool match;
};
// In these patterns a backslash is an ordinary character, not an escape: USB\% needs the backslash
// in the text, so USBX fails. Case is ignored, % may match nothing, _ needs exactly one character,
// and an unclosed [ stands for itself. The last two rows, a long run of a's against several %
// signs, make a matcher try many splits before it can answer.
const LikeCase kLike[] = {
    {L"USB\\VID_1", L"USB\\%", true},     {L"usb\\x", L"USB\\%", true},   {L"USBX", L"USB\\%", false},
    {L"PCI\\VEN", L"USB\\%", false},      {L"", L"%", true},              {L"", L"_", false},
    {L"abc", L"a_c", true},               {L"abbc", L"a_c", false},       {L"abc", L"%b%", true},
    {L"abc", L"%d%", false},              {L"a1", L"a[0-9]", true},       {L"ax", L"a[0-9]", false},
    {L"ax", L"a[^0-9]", true},            {L"a[", L"a[", true},           {L"aaaaaaaaaaaaaaaaaaaaaaab", L"%a%a%a%a%a%b", true},
    {L"aaaaaaaaaaaaaaaaaaaaaaaa", L"%a%a%a%a%a%b", false},
};
class WqlLikeTable : public testing::TestWithParam<LikeCase> {};
TEST_P(WqlLikeTable, Matches) {
  EXPECT_EQ(WqlLike(GetParam().text, GetParam().pattern), GetParam().match)
      << WideToUtf8(GetParam().text) << " LIKE " << WideToUtf8(GetParam().pattern);
}
INSTANTIATE_TEST_SUITE_P(Patterns, WqlLikeTable, testing::ValuesIn(kLike));

// Handle is stored as a string and ProcessId as a number, yet each must equal a literal written
// either way. Strings compare without regard to case. A property that is null or absent matches
// =NULL and nothing else tried here, so CommandLine<>'x' is false rather than true. LIKE does not
// match a number, even one whose digits would fit the pattern.
TEST(Wql, ConditionsCompareLikeWmi) {
  CWmiObject o(L"Win32_Process");
  o.Put(L"Handle", L"4194301");
  o.Put(L"ProcessId", int32_t(4194301));
  o.Put(L"Name", L"Sleep");
  o.Put(L"active", CWmiBool::Of(true));
  o.Put(L"CommandLine", CWmiValue::Null());
  struct {
    const wchar_t* where;
    bool match;
  } cases[] = {
      {L"handle=4194301", true},        {L"handle='4194301'", true},     {L"handle=4194302", false},
      {L"ProcessId=4194301", true},     {L"ProcessId='4194301'", true},  {L"name='SLEEP'", true},
      {L"name<>'sleep'", false},        {L"name!='top'", true},          {L"active=true", true},
      {L"active=false", false},         {L"CommandLine=NULL", true},     {L"CommandLine<>'x'", false},
      {L"Missing=NULL", true},          {L"Missing='x'", false},         {L"name like 's%p'", true},
      {L"ProcessId like '4%'", false},  {L"name='Sleep' AND handle=1", false},
  };
  for (const auto& c : cases) {
    CWqlQuery q;
    std::wstring error;
    // Asserted, not expected: after a failed parse there would be no conditions worth evaluating,
    // so the loop stops at that case.
    ASSERT_TRUE(ParseWql(std::wstring(L"select * from Win32_Process where ") + c.where, q, error)) << WideToUtf8(c.where);
    EXPECT_EQ(WqlMatches(q, o), c.match) << WideToUtf8(c.where);
  }
}

// Reads the whole log, drops the two-byte mark at its start and decodes the rest from UTF-16LE.
// Opened as binary, so the \r\n line ends that the test searches for stay as written.
std::wstring ReadLog(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() >= 2) bytes.erase(0, 2);  // FF FE
  return Utf16leToWide(bytes);
}

TEST(Wql, QueryPropertyLogsAQueryThatCannotRun) {
  const CTempDir dir;
  const std::string logPath = dir / "Orvane.log";
  CActivityLog log;
  log.SetPath(Utf8ToWide(logPath));

  CWmiConnection wmi;
  auto fixture = std::make_shared<CFixtureProvider>(std::vector<CWmiClassInfo>{{L"Win32_Process", {L"Handle"}}});
  COrvaneCore core;
  ASSERT_TRUE(wmi.ConnectWmi(&core, {fixture}, {}));
  CWmiValue v(L"kept");
  const std::wstring bad = L"SELECT Name FROM Win32_Process WHERE Name = 'unterminated";
  EXPECT_FALSE(QueryProperty(wmi.Cimv2Services(), bad, L"Name", v));
  EXPECT_EQ(WmiStringText(v), L"kept");
  // A class nobody serves cannot be executed either.
  EXPECT_FALSE(QueryProperty(wmi.Cimv2Services(), L"SELECT Name FROM Win32_Nothing", L"Name", v));
  // A query that runs but finds nothing logs nothing.
  EXPECT_FALSE(QueryProperty(wmi.Cimv2Services(), L"SELECT Name FROM Win32_Process", L"Name", v));

  const std::wstring text = ReadLog(logPath);
  const std::wstring first = L"\tCouldn't execute WQL query\r\n";
  size_t at = text.find(first);
  ASSERT_NE(at, std::wstring::npos) << WideToUtf8(text);
  EXPECT_NE(text.find(L"\t" + bad + L"\r\n", at), std::wstring::npos);
  EXPECT_NE(text.find(L"\tSELECT Name FROM Win32_Nothing\r\n"), std::wstring::npos);
  size_t count = 0;
  for (size_t p = text.find(first); p != std::wstring::npos; p = text.find(first, p + 1)) ++count;
  EXPECT_EQ(count, 2u);
  // Not a property query: QueryPropertyList and QueryFirstObject stay silent.
  EXPECT_EQ(QueryFirstObject(wmi.Cimv2Services(), bad), nullptr);
  std::vector<CWmiValue> list{CWmiValue(L"kept")};
  EXPECT_FALSE(QueryPropertyList(wmi.Cimv2Services(), bad, L"Name", list));
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(ReadLog(logPath), text);
}

}  // namespace
