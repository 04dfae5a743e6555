// Journal entries as `win32_NTLogEvent` instances and as the event-log
// kind's 15 values: the three logs, type, event code and identifier with
// its severity bits, source and user fallbacks, binary messages as Data,
// and entries with missing or malformed fields.
#include <gtest/gtest.h>

#include "log/activitylog.h"
#include "platform/textconv.h"
#include "wmi/eventlogmgr.h"
#include "wmi/providers/provider_journal_translate.h"

namespace {

// Keeps the fields in the order given and stamps each entry with one fixed time. The last six
// digits of that time, 749981, come back as the fraction checked in TextValues, so the two must
// change together.
CJournalEntry Entry(std::initializer_list<std::pair<const char*, std::string>> fields) {
  CJournalEntry e;
  for (const auto& [name, value] : fields) e.fields.emplace_back(name, value);
  e.realtimeUsec = 1797613868749981ull;
  return e;
}

// Stands in for the user lookup with one known uid. The empty result for other uids is what makes
// the mapping fall back to the number.
std::wstring UserOf(uint32_t uid) { return uid == 0 ? L"root" : L""; }

// Gives an absent value a visible marker, so that a comparison with an empty string fails when the
// value is absent rather than empty.
std::wstring Value(const CEventValues& v, int i) { return v[size_t(i)] ? *v[size_t(i)] : L"<absent>"; }

// One row of the mapping table: an entry and the five values derived from it.
struct MappingCase {
  const char* what;
  CJournalEntry entry;
  const wchar_t* log;
  const wchar_t* type;
  // Facility times 8 plus priority: local0 notice is 16 * 8 + 5 = 133. A missing or out-of-range
  // number counts as facility 1 or priority 6, which gives 14; the kernel transport counts as
  // facility 0.
  int eventCode;
  // The event code with the severity in the top two bits: 0xC0000000 for the error rows,
  // 0x80000000 for priority 4, 0x40000000 for the milder ones. The bits follow the priority and
  // not the type, so the authpriv failure has 0x80000054 like a warning.
  int32_t identifier;
  // The number that goes with the type text: 1 error, 2 warning, 3 information, 4 success audit, 5
  // failure audit.
  int eventType;
};

// The rows cover each way to a log: by facility, by transport, and by unit when neither is given.
// A unit that belongs to a user or a login session has to end in Application, although it also has
// a system unit name.
TEST(JournalEntry, LogTypeCodeAndIdentifier) {
  const MappingCase cases[] = {
      {"user error", Entry({{"PRIORITY", "3"}, {"SYSLOG_FACILITY", "1"}}), L"Application", L"Error", 11,
       int32_t(0xC000000Bu), 1},
      {"user warning", Entry({{"PRIORITY", "4"}, {"SYSLOG_FACILITY", "1"}}), L"Application", L"Warning", 12,
       int32_t(0x8000000Cu), 2},
      {"local0 notice", Entry({{"PRIORITY", "5"}, {"SYSLOG_FACILITY", "16"}}), L"Application", L"Information", 133,
       0x40000085, 3},
      {"no priority or facility", Entry({{"MESSAGE", "x"}}), L"Application", L"Information", 14, 0x4000000E, 3},
      {"malformed numbers", Entry({{"PRIORITY", "9"}, {"SYSLOG_FACILITY", "-1"}}), L"Application", L"Information",
       14, 0x4000000E, 3},
      {"authpriv failure", Entry({{"PRIORITY", "4"}, {"SYSLOG_FACILITY", "10"}}), L"Security", L"Failure audit", 84,
       int32_t(0x80000054u), 5},
      {"auth success", Entry({{"PRIORITY", "6"}, {"SYSLOG_FACILITY", "4"}}), L"Security", L"Success audit", 38,
       0x40000026, 4},
      {"audit transport", Entry({{"PRIORITY", "5"}, {"_TRANSPORT", "audit"}}), L"Security", L"Success audit", 13,
       0x4000000D, 4},
      {"kernel transport", Entry({{"PRIORITY", "2"}, {"_TRANSPORT", "kernel"}}), L"System", L"Error", 2,
       int32_t(0xC0000002u), 1},
      {"daemon", Entry({{"PRIORITY", "6"}, {"SYSLOG_FACILITY", "3"}}), L"System", L"Information", 30, 0x4000001E, 3},
      {"system service", Entry({{"PRIORITY", "6"}, {"_SYSTEMD_UNIT", "cron.service"}}), L"System", L"Information", 14,
       0x4000000E, 3},
      {"user's own service", Entry({{"_SYSTEMD_UNIT", "user@1000.service"}, {"_SYSTEMD_USER_UNIT", "x.service"}}),
       L"Application", L"Information", 14, 0x4000000E, 3},
      {"login session", Entry({{"_SYSTEMD_UNIT", "session-2.scope"}}), L"Application", L"Information", 14, 0x4000000E,
       3},
  };
  for (const MappingCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The record number 7 is handed in by the caller and must come back unchanged as value 10.
    const CEventValues v = EventLogEventValues(NtLogEventFromEntry(c.entry, 7, UserOf));
    EXPECT_EQ(Value(v, 0), c.log);
    EXPECT_EQ(Value(v, 2), c.type);
    EXPECT_EQ(Value(v, 9), std::to_wstring(c.eventCode));
    // The identifier is printed as a signed number: 0xC000000B is expected as -1073741813.
    EXPECT_EQ(Value(v, 4), std::to_wstring(c.identifier));
    EXPECT_EQ(Value(v, 13), std::to_wstring(c.eventType));
    EXPECT_EQ(Value(v, 10), L"7");
  }
}

// Both SYSLOG_IDENTIFIER and _COMM are set here, so the source shows which of them wins.
TEST(JournalEntry, TextValues) {
  CJournalEntry e = Entry({{"PRIORITY", "3"},
                           {"SYSLOG_FACILITY", "4"},
                           {"SYSLOG_IDENTIFIER", "sshd"},
                           {"_COMM", "sshd-session"},
                           {"MESSAGE", "Failed password for \xc3\xbc"},
                           {"_HOSTNAME", "vm"},
                           {"_UID", "0"},
                           {"_SOURCE_REALTIME_TIMESTAMP", "1797613868000001"}});
  const CEventValues v = EventLogEventValues(NtLogEventFromEntry(e, 1, UserOf));
  EXPECT_EQ(Value(v, 1), L"sshd");
  EXPECT_EQ(Value(v, 3), L"Failed password for \u00fc");
  EXPECT_EQ(Value(v, 5), L"auth");
  EXPECT_EQ(Value(v, 6), L"4");
  EXPECT_EQ(Value(v, 7), L"vm");
  EXPECT_EQ(Value(v, 8), L"");  // a text message carries no data
  EXPECT_EQ(Value(v, 14), L"root");
  // yyyymmddHHMMSS.mmmmmm and the zone, source time first.
  ASSERT_EQ(Value(v, 11).size(), 25u);
  // The fraction starts after the 14 digits of date and time. Only it and the sign are compared,
  // which keeps the date and hour out of the test.
  EXPECT_EQ(Value(v, 11).substr(14, 8), L".000001+");
  // Value 12 comes from the entry's own realtimeUsec, even when a source time is present.
  EXPECT_EQ(Value(v, 12).substr(14, 8), L".749981+");

  // No identifier: the command name; a uid without a name: its number.
  e = Entry({{"_COMM", "worker"}, {"_UID", "4321"}});
  const CEventValues w = EventLogEventValues(NtLogEventFromEntry(e, 2, UserOf));
  EXPECT_EQ(Value(w, 1), L"worker");
  EXPECT_EQ(Value(w, 14), L"4321");
}

TEST(JournalEntry, MissingFieldsAreEmptyNeverAbsent) {
  // Neither fields nor a user lookup are given, so the mapping must cope with a null function as
  // well.
  const CEventValues v = EventLogEventValues(NtLogEventFromEntry(CJournalEntry{}, 1, nullptr));
  for (int i = 0; i < CEventLogMgr::kValueCount; ++i) EXPECT_TRUE(v[size_t(i)].has_value()) << i;
  EXPECT_EQ(Value(v, 1), L"");   // source
  EXPECT_EQ(Value(v, 3), L"");   // message
  EXPECT_EQ(Value(v, 7), L"");   // computer
  EXPECT_EQ(Value(v, 14), L"");  // user
  // The category is the exception: without a facility the default 1 applies, and its name is
  // shown.
  EXPECT_EQ(Value(v, 5), L"user");
}

TEST(JournalEntry, BinaryMessagesBecomeDataInHex) {
  struct Case {
    // A std::string with an explicit length, since the first case has a zero byte in the middle
    // that would end a plain literal.
    std::string message;
    const wchar_t* data;
  } cases[] = {
      {std::string("a\0b", 3), L"610062"},
      {"\xff\xfe", L"FFFE"},             // invalid UTF-8
      {"\xc0\xaf", L"C0AF"},             // overlong
      {"\xed\xa0\x80", L"EDA080"},       // a surrogate
      {"\xe2\x82", L"E282"},             // cut short
      {"bell\x07", L"62656C6C07"},       // control character
      {"tab\tand\nlines\r", L""},        // text
      {"\xf0\x9f\x98\x80", L""},         // text beyond the BMP
  };
  for (const Case& c : cases) {
    // Value 8 is filled only for messages that are not clean text. Tab, newline and carriage
    // return still count as text, while the bell character turns the whole message into hex.
    const CEventValues v = EventLogEventValues(NtLogEventFromEntry(Entry({{"MESSAGE", c.message}}), 1, nullptr));
    EXPECT_EQ(Value(v, 8), c.data) << WideToUtf8(c.data);
    // The message itself keeps every byte.
    EXPECT_EQ(WideToUtf8(Value(v, 3)), c.message);
  }
}

// A datum is split at its first equals sign, so the value may contain more of them. An empty value
// is accepted, an empty name is not.
TEST(JournalEntry, DataParsing) {
  CJournalEntry e;
  EXPECT_TRUE(e.AddDatum("MESSAGE=a=b"));
  EXPECT_TRUE(e.AddDatum("EMPTY="));
  EXPECT_FALSE(e.AddDatum("=value"));
  EXPECT_FALSE(e.AddDatum("NOEQUALS"));
  EXPECT_FALSE(e.AddDatum(""));
  // The three rejected data must leave nothing behind in the list.
  ASSERT_EQ(e.fields.size(), 2u);
  ASSERT_NE(e.Field("MESSAGE"), nullptr);
  EXPECT_EQ(*e.Field("MESSAGE"), "a=b");
  EXPECT_EQ(*e.Field("EMPTY"), "");
  EXPECT_EQ(e.Field("NOEQUALS"), nullptr);
}

// The message is plain ASCII, so its 1048576 bytes must give the same number of wide characters.
TEST(JournalEntry, AMegabyteMessageStaysWhole) {
  const std::string big(1 << 20, 'm');
  const CEventValues v = EventLogEventValues(NtLogEventFromEntry(Entry({{"MESSAGE", big}}), 1, nullptr));
  EXPECT_EQ(Value(v, 3).size(), big.size());
}

TEST(JournalEntry, OrvanesOwnEntriesAreNoEvents) {
  for (const char* id : {kJournalFiringId, kJournalCommandEndId, kJournalErrorId}) {
    CJournalEntry e;
    e.AddDatum(std::string("MESSAGE_ID=") + id);
    EXPECT_TRUE(IsOrvaneEntry(e)) << id;
  }
  CJournalEntry other;
  other.AddDatum("SYSLOG_IDENTIFIER=Orvane");  // a line of ours on standard error is an event like any other
  EXPECT_FALSE(IsOrvaneEntry(other));
  other.AddDatum("MESSAGE_ID=8d45620c1a4348dbb17410da57c60c66");
  EXPECT_FALSE(IsOrvaneEntry(other));
}

}  // namespace
