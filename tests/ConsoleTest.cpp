// SPDX-License-Identifier: MIT
// How an error line shows the bytes of a name: what would act on the
// terminal is spelled out, printable UTF-8 stays as it is.
#include <gtest/gtest.h>

#include <string>

#include "Console.h"

namespace {

// Runs a table of byte strings through spelledOut and compares each result with the exact text
// expected. Escapes go byte by byte, as \x and two upper-case hex digits, not by code point:
// U+009B, stored as C2 9B, comes out as \xC2\x9B. Malformed UTF-8 is spelled out the same way, and
// a good character after it survives, so E2 80 z gives \xE2\x80z.
TEST(ConsoleTest, SpelledOutShowsOnlyPrintableUtf8AsItIs) {
  struct Case {
    const char* label;
    // A std::string, not a char pointer, so that the NUL case can hold all three of its bytes.
    std::string text;
    std::string shown;
  };
  // Rows on either side of a limit pin it down: U+202E is spelled out but U+202F is not, and
  // U+2069 is but U+206A is not. Some literals are split because a hex escape takes every hex
  // digit that follows: unsplit, \x9B would swallow the 1 of "1m".
  const Case cases[] = {
      {"plain ASCII", "data.txt: No such file", "data.txt: No such file"},
      {"newline, escape and tab", "a\nb\x1B[31m\t", "a\\x0Ab\\x1B[31m\\x09"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"DEL", "a\x7F", "a\\x7F"},
      {"two-byte UTF-8", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"NO-BREAK SPACE, U+00A0, the first after C1", "\xC2\xA0", "\xC2\xA0"},
      {"three-byte UTF-8", "\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"four-byte UTF-8", "\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},
      {"C1 CSI, U+009B", "\xC2\x9B", "\\xC2\\x9B"},
      {"C1, U+0080 and U+009F", "\xC2\x80\xC2\x9F", "\\xC2\\x80\\xC2\\x9F"},
      {"a lone CSI byte, 0x9B",
       "a\x9B"
       "1m",
       "a\\x9B1m"},
      {"lone bytes 0x80 and 0xFF", "\x80\xFF", "\\x80\\xFF"},
      {"a sequence cut short", "a\xE2\x80", "a\\xE2\\x80"},
      {"a sequence cut short before ASCII", "\xE2\x80z", "\\xE2\\x80z"},
      {"an overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
      {"an overlong three-byte form", "\xE0\x80\xAF", "\\xE0\\x80\\xAF"},
      {"a surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"LEFT-TO-RIGHT MARK, U+200E", "\xE2\x80\x8E", "\\xE2\\x80\\x8E"},
      {"RIGHT-TO-LEFT MARK, U+200F", "\xE2\x80\x8F", "\\xE2\\x80\\x8F"},
      {"LEFT-TO-RIGHT EMBEDDING, U+202A", "\xE2\x80\xAA", "\\xE2\\x80\\xAA"},
      {"RIGHT-TO-LEFT OVERRIDE, U+202E",
       "txt\xE2\x80\xAE"
       "exe",
       "txt\\xE2\\x80\\xAEexe"},
      {"NARROW NO-BREAK SPACE, U+202F, just past the overrides", "\xE2\x80\xAF", "\xE2\x80\xAF"},
      {"LEFT-TO-RIGHT ISOLATE, U+2066", "\xE2\x81\xA6", "\\xE2\\x81\\xA6"},
      {"POP DIRECTIONAL ISOLATE, U+2069", "\xE2\x81\xA9", "\\xE2\\x81\\xA9"},
      {"U+206A, just past the isolates", "\xE2\x81\xAA", "\xE2\x81\xAA"},
      {"ZERO WIDTH SPACE, U+200B", "\xE2\x80\x8B", "\xE2\x80\x8B"},
      {"ARABIC LETTER MARK, U+061C", "a\xD8\x9C", "a\\xD8\\x9C"},
      {"U+061B and U+061D, beside the mark", "\xD8\x9B\xD8\x9D", "\xD8\x9B\xD8\x9D"},
      {"LINE SEPARATOR, U+2028", "a\xE2\x80\xA8", "a\\xE2\\x80\\xA8"},
      {"PARAGRAPH SEPARATOR, U+2029", "\xE2\x80\xA9z", "\\xE2\\x80\\xA9z"},
      {"ZERO WIDTH NO-BREAK SPACE, U+FEFF", "\xEF\xBB\xBF", "\\xEF\\xBB\\xBF"},
      {"U+FEFE and U+FF00 beside it", "\xEF\xBB\xBE\xEF\xBC\x80", "\xEF\xBB\xBE\xEF\xBC\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A mismatch does not end the loop, so one run reports every failing row, each under its
    // label.
    EXPECT_EQ(spelledOut(c.text), c.shown);
  }
}

}  // namespace
