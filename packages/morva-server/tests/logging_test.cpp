// How client texts in log fields are cut and escaped.
#include "morva/server/logging.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"

namespace morva::server {
namespace {

// Renders one value as the field "k" of the message "m" and returns only the text after "m k=".
// Each case can then compare the field value alone. A wrong prefix is reported, but the rest of
// the line is still returned so the comparison also fails.
std::string field_text(const std::string& value) {
  const std::string line = message_with_fields("m", {{"k", value}});
  EXPECT_EQ(line.rfind("m k=", 0), 0u) << line;
  return line.substr(4);
}

TEST(LogFields, LayoutControlsAreEscapedAndOtherCharactersStayRaw) {
  struct Case {
    const char* name;
    std::string value;
    std::string expected;
  } cases[] = {
      {"line separator", "a\u2028b", "a\\u2028b"},
      {"paragraph separator", "a\u2029b", "a\\u2029b"},
      {"arabic letter mark", "a\u061Cb", "a\\u061cb"},
      {"left-to-right mark", "a\u200Eb", "a\\u200eb"},
      {"right-to-left mark", "a\u200Fb", "a\\u200fb"},
      {"left-to-right embedding", "a\u202Ab", "a\\u202ab"},
      {"right-to-left embedding", "a\u202Bb", "a\\u202bb"},
      {"pop directional formatting", "a\u202Cb", "a\\u202cb"},
      {"left-to-right override", "a\u202Db", "a\\u202db"},
      {"right-to-left override", "evil\u202Etxt.exe", "evil\\u202etxt.exe"},
      {"left-to-right isolate", "a\u2066b", "a\\u2066b"},
      {"right-to-left isolate", "a\u2067b", "a\\u2067b"},
      {"first strong isolate", "a\u2068b", "a\\u2068b"},
      {"pop directional isolate", "a\u2069b", "a\\u2069b"},
      {"C1 control", "a\u0085b", "a\\u0085b"},
      {"C0 controls", "a\nb\r\t\x1b", "a\\nb\\r\\t\\x1b"},
      {"letters and symbols around the escaped ones stay raw", "é\u2027\u202F\u2065\u206A中😀",
       "é\u2027\u202F\u2065\u206A中😀"},
      {"a lone lead byte of a separator stays as it is", "a\xe2\x80", "a\xe2\x80"},
      {"every control of a run", "\u202E\u202E\u2028", "\\u202e\\u202e\\u2028"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(field_text(c.value), c.expected) << c.name;
  }
}

// The bound is 200 bytes of the raw value. A value over it is cut back to the last character
// boundary at or before byte 200, then gets an ellipsis and its whole length. Example: 198 'a',
// then a three-byte character, then 'x' is 202 bytes. The character would end at byte 201, so 198
// bytes are kept and "(202 bytes)" follows. In the escaping case, 3 + 196 + 1 bytes are kept from
// 210 and escaped only after the cut.
TEST(LogFields, LongValuesAreCutOnACharacterBoundaryWithTheirWholeLength) {
  const std::string a199(199, 'a');
  const std::string a200(200, 'a');
  struct Case {
    const char* name;
    std::string value;
    std::string expected;
  } cases[] = {
      {"exactly at the bound", a200, a200},
      {"one byte over", a200 + "b", a200 + "\u2026(201 bytes)"},
      {"a two-byte character straddles the bound", a199 + "é", a199 + "\u2026(201 bytes)"},
      {"a three-byte character straddles the bound", std::string(198, 'a') + "中x",
       std::string(198, 'a') + "\u2026(202 bytes)"},
      {"a character ending at the bound is kept", std::string(198, 'a') + "é" + "x",
       std::string(198, 'a') + "é\u2026(201 bytes)"},
      {"the kept part is escaped after the cut", "\u202E" + std::string(196, 'a') + "\n" + std::string(10, 'z'),
       "\\u202e" + std::string(196, 'a') + "\\n\u2026(210 bytes)"},
      {"a huge id", std::string(1900000, 'x'), std::string(200, 'x') + "\u2026(1900000 bytes)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(field_text(c.value), c.expected) << c.name;
  }
}

// Each field of an event is cut and escaped on its own, then joined after the message with spaces.
// The LogCapture shares the event's target, so its payload is the rendered line.
TEST(LogFields, EveryFieldOfALoggedEventIsCutAndEscaped) {
  testing::LogCapture log("morva_server::logging_test");
  const std::string id(1900000, 'i');
  log_event(LogLevel::Warning, "morva_server::logging_test", "Received transcript data",
            {{"session_id", id}, {"agent_class", "\u202Eevil"}});
  EXPECT_EQ(log.take_warnings(), std::vector<std::string>{"Received transcript data session_id=" +
                                                          std::string(200, 'i') +
                                                          "\u2026(1900000 bytes) agent_class=\\u202eevil"});
  // The error text of a failure is a field too.
  log_failure(std::make_exception_ptr(std::runtime_error(std::string(300, 'e'))), "morva_server::logging_test",
              "Handler failed");
  // take_warnings emptied the sink, so only the failure is seen here. take_errors also requires it
  // to be at error level. The exception text becomes an "error" field and is cut at 200 of its 300
  // bytes.
  EXPECT_EQ(log.take_errors(),
            std::vector<std::string>{"Handler failed error=" + std::string(200, 'e') + "\u2026(300 bytes)"});
}

}  // namespace
}  // namespace morva::server
