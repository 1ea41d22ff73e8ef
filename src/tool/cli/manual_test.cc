/*
 * Checks the section parser and the escaping on small literal inputs, and the page on the real
 * catalogue with stand-alone sample sections. The page is searched for expected pieces and not
 * compared whole. Those pieces are built with `roff_text` too, so the escaping itself is pinned
 * only by its own test.
 */
#include "tool/cli/manual.h"

#include <gtest/gtest.h>

#include "tool/command/catalogue.h"

namespace kavex::tool {
namespace {

TEST(ManualSections, ParsedByTitle) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> sections;  // title, body
    bool ok;
  };
  const std::vector<Case> cases = {
      {"[FILES]\n.TP\nx\n\n[EXIT STATUS]\n0\n", {{"FILES", ".TP\nx\n\n"}, {"EXIT STATUS", "0\n"}}, true},
      {"\n[A]\nlast line without end", {{"A", "last line without end\n"}}, true},
      {"", {}, true},
      {"text\n[A]\n", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_manual_sections(c.text);
    // Has to stop the test on a mismatch, since `*parsed` is read below when `c.ok` is set.
    ASSERT_EQ(parsed.ok(), c.ok);
    if (!c.ok) continue;
    std::vector<std::pair<std::string, std::string>> got;
    // Copied into pairs because `ManualSection` has no `operator==`.
    for (const auto& section : *parsed) got.emplace_back(section.title, section.body);
    EXPECT_EQ(got, c.sections);
  }
}

TEST(RoffText, EscapesWhatRoffWouldRead) {
  EXPECT_EQ(roff_text("--config a\\b"), "\\-\\-config a\\eb");
  EXPECT_EQ(roff_text(".hidden"), "\\&.hidden");
  EXPECT_EQ(roff_text("'quoted'"), "\\&'quoted'");
  EXPECT_EQ(roff_text("plain"), "plain");
}

// Every command of the catalogue has a subsection with its usage, each of
// its arguments and its examples (a command without one fails here); the
// hand-written sections stand where they belong.
TEST(ManualPage, ASubsectionPerCommandWithItsExamples) {
  const auto tree = CommandLine(Grammar::kProgram).tree();
  const std::vector<ManualSection> sections = {
      {"DESCRIPTION", "What it is.\n"}, {"FILES", ".TP\nf\n"}, {"EXIT STATUS", "0\n"}};
  const std::string page = manual_page(tree, "1.2.3", sections);
  // `rfind` from position 0 can match only at the very start of the page.
  EXPECT_EQ(page.rfind(".TH KAVEX-HOST 1 \"\" \"kavex-host 1.2.3\"", 0), 0u) << page.substr(0, 80);
  std::vector<size_t> order;
  for (const std::string title : {".SH NAME", ".SH SYNOPSIS", ".SH DESCRIPTION\nWhat it is.", ".SH OPTIONS",
                                  ".SH COMMANDS", ".SH FILES\n.TP\nf", ".SH EXIT STATUS\n0"}) {
    order.push_back(page.find(title));
    // Needed beside the sorting check: `npos` is the largest `size_t`, so a missing last title
    // would still leave `order` sorted.
    EXPECT_NE(order.back(), std::string::npos) << title;
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  for (const Command& command : catalogue().commands) {
    SCOPED_TRACE(command.full_name());
    // The closing quote and newline keep a name from matching a longer one that begins with it.
    const size_t at = page.find(".SS \"" + roff_text(command.full_name()) + "\"\n");
    ASSERT_NE(at, std::string::npos);
    // The last command's section runs on to the end of the page, hand-written sections included.
    const size_t next = page.find(".SS ", at + 1);
    const std::string section = page.substr(at, next == std::string::npos ? std::string::npos : next - at);
    EXPECT_NE(section.find(".B kavex-host " + roff_text(command.full_name()) + "\n"), std::string::npos);
    for (const Argument& argument : command.arguments) {
      EXPECT_NE(section.find(roff_text(argument.name)), std::string::npos) << argument.name;
    }
    // Without this the loop below would pass for a command that has no examples.
    ASSERT_FALSE(command.examples.empty());
    for (const Example& example : command.examples) {
      EXPECT_NE(section.find("\\fB" + roff_text(example.command_line) + "\\fR"), std::string::npos)
          << example.command_line;
      EXPECT_NE(section.find(roff_text(example.what)), std::string::npos) << example.what;
    }
  }
  // The faces too.
  for (const std::string face : {"shell", "serve", "completion", "watch"}) {
    // The usage must follow the heading directly; a new face has to be added to this list by hand.
    EXPECT_NE(page.find(".SS \"" + face + "\"\n.B kavex-host " + face), std::string::npos) << face;
  }
}

}  // namespace
}  // namespace kavex::tool
