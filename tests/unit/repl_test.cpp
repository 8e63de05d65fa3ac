#include "shell/repl.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "shell/history.hpp"
#include "shell/line_reader.hpp"

namespace {

using shell::ReadStatus;
using Words = std::vector<std::string>;

// Hands out scripted lines, then ends the way the script says.
class ScriptReader : public shell::LineReader {
 public:
  ScriptReader(Words lines, ReadStatus end) : lines_(std::move(lines)), end_(end) {}
  ReadStatus ReadLine(std::string& line) override {
    if (next_ == lines_.size()) {
      // Counts reads past the script, so that Run can tell whether the loop stopped at the first
      // end it was given.
      ++reads_after_end_;
      return end_;
    }
    line = lines_[next_++];
    return ReadStatus::Line;
  }
  int reads_after_end_ = 0;

 private:
  Words lines_;
  std::size_t next_ = 0;
  ReadStatus end_;
};

class ReplTest : public testing::Test {
 protected:
  void SetUp() override {
    shell_ = std::make_unique<shell::Repl>(output_);
    for (const char* name : {"exit", "li", "s"}) {
      shell_->RegisterCommand(
          name,
          [this, name](const Words& args) {
            calls_.push_back({name, args});
            return util::Unexpected(util::Error("ignored by the loop"));
          },
          std::string("help of ") + name);
    }
  }

  void Run(Words lines, ReadStatus end = ReadStatus::EndOfInput) {
    ScriptReader reader(std::move(lines), end);
    shell_->RunLoop(reader);
    // Exactly one read past the last line: the loop has used up the script and did not ask again
    // after the end.
    EXPECT_EQ(reader.reads_after_end_, 1);
  }

  const std::string kListing =
      "      exit help of exit\n"
      "        li help of li\n"
      "         s help of s\n";
  std::string out_;
  util::Output output_{[this](std::string_view t) {
    out_ += t;
    return true;
  }};
  std::unique_ptr<shell::Repl> shell_;
  std::vector<std::pair<std::string, Words>> calls_;
};

TEST_F(ReplTest, SplitsAtEverySingleBlankAfterTrimming) {
  // Two blanks in a row enclose an empty word, so "s 0  hello" passes "0", "" and "hello". Blanks
  // and tabs at the ends are trimmed first, so "s  " passes no arguments.
  Run({"  li  ", "li a b", "s 0  hello", "\tli\t", "s  ", "li\tx"});
  ASSERT_EQ(calls_.size(), 5u);
  EXPECT_EQ(calls_[0], (std::pair<std::string, Words>{"li", {}}));
  EXPECT_EQ(calls_[1], (std::pair<std::string, Words>{"li", {"a", "b"}}));
  EXPECT_EQ(calls_[2], (std::pair<std::string, Words>{"s", {"0", "", "hello"}}));
  EXPECT_EQ(calls_[3], (std::pair<std::string, Words>{"li", {}}));
  EXPECT_EQ(calls_[4], (std::pair<std::string, Words>{"s", {}}));
  // A tab is no separator: "li\tx" names no command. Command errors print nothing.
  EXPECT_EQ(out_, "Invalid command: li\tx\nCommands: \n" + kListing);
}

TEST_F(ReplTest, EmptyAndBlankLinesPrintNothing) {
  Run({"", "   ", " \t \r"});
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(out_, "");
}

TEST_F(ReplTest, HelpListsCommandsInRegistrationOrder) {
  // Words after help are ignored, and the listing leaves out the built-in help itself.
  Run({"help", "help me please"});
  EXPECT_EQ(out_, kListing + kListing);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ReplTest, HelpTakesPrecedenceOverARegisteredHelp) {
  shell_->RegisterCommand(
      "help",
      [this](const Words&) {
        calls_.push_back({"help", {}});
        return util::Result<void>();
      },
      "shadowed");
  Run({"help"});
  EXPECT_TRUE(calls_.empty());
  // The registered help never runs, yet it still takes its place in the listing.
  EXPECT_EQ(out_, kListing + "      help shadowed\n");
}

TEST_F(ReplTest, UnknownNamesAreReportedAndTheLoopGoesOn) {
  // Names are case-sensitive. The message repeats only the name, so "Li x" is reported as "Li".
  Run({"HELP", "Li x", "li"});
  EXPECT_EQ(out_, "Invalid command: HELP\nCommands: \n" + kListing +
                      "Invalid command: Li\nCommands: \n" + kListing);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].first, "li");
}

TEST_F(ReplTest, InterruptEndsTheLoop) {
  // The command read before the interrupt still runs.
  Run({"li"}, ReadStatus::Interrupt);
  EXPECT_EQ(calls_.size(), 1u);
}

TEST_F(ReplTest, FirstOfRepeatedNamesWins) {
  shell_->RegisterCommand(
      "li", [](const Words&) { return util::Result<void>(); }, "second li");
  ASSERT_NE(shell_->FindCommand("li"), nullptr);
  // The lookup returns the earlier registration, and running "li" reaches it too: the later one
  // records no call.
  EXPECT_EQ(shell_->FindCommand("li")->InfoString, "help of li");
  EXPECT_EQ(shell_->FindCommand("LI"), nullptr);
  Run({"li"});
  EXPECT_EQ(calls_.size(), 1u);
}

// Hands out its lines and notes, at each read, what had been written by then.
class NotingReader : public shell::LineReader {
 public:
  NotingReader(Words lines, const std::string& out) : lines_(std::move(lines)), out_(out) {}
  ReadStatus ReadLine(std::string& line) override {
    seen.push_back(out_);
    if (next_ == lines_.size()) return ReadStatus::EndOfInput;
    line = lines_[next_++];
    return ReadStatus::Line;
  }
  Words seen;

 private:
  Words lines_;
  std::size_t next_ = 0;
  const std::string& out_;
};

TEST_F(ReplTest, WhatACommandQueuedIsWrittenBeforeTheNextLine) {
  output_.Start();  // this task is the shell's: queued texts go through the printer task
  shell_->RegisterCommand(
      "q",
      [this](const Words& args) {
        output_.Queue("queued " + args.at(0) + "\n");
        return util::Result<void>();
      },
      "queue a text");
  NotingReader reader({"q 1", "q 2"}, out_);
  shell_->RunLoop(reader);
  EXPECT_EQ(reader.seen, (Words{"", "queued 1\n", "queued 1\nqueued 2\n"}));
}

TEST(ReplUsage, NamesRightAlignedInTenColumnsNeverCut) {
  std::string out;
  util::Output output([&](std::string_view t) {
    out += t;
    return true;
  });
  auto shell = std::make_unique<shell::Repl>(output);
  shell->RegisterCommand(
      "exit", [](const Words&) { return util::Result<void>(); }, "Terminate this program");
  shell->RegisterCommand(
      "averylongname", [](const Words&) { return util::Result<void>(); }, "x");
  shell->PrintUsage();
  EXPECT_EQ(out, "      exit Terminate this program\naverylongname x\n");
}

// A history file name that is removed at the end of the test.
class HistoryFile : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkstemp replaces the X characters in place with the name it chose.
    char name[] = "/tmp/ipnode-history-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = name;
  }
  void TearDown() override { std::remove(path_.c_str()); }
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string Read() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string path_;
};

TEST_F(HistoryFile, LoadsNonBlankLinesAndAppendsNewOnes) {
  Write("li\n\n   \nsend 10.0.0.2 hi\n");
  shell::History history(path_);
  EXPECT_EQ(history.Entries(), (std::deque<std::string>{"li", "send 10.0.0.2 hi"}));
  EXPECT_FALSE(history.Add(""));
  // Only a repeat of the newest entry is refused. "li" is accepted below although it occurs
  // earlier, because "lr" came in between.
  EXPECT_FALSE(history.Add("send 10.0.0.2 hi"));  // same as the last entry
  EXPECT_TRUE(history.Add("lr"));
  EXPECT_TRUE(history.Add("li"));
  EXPECT_FALSE(history.Add("li"));
  // Loading leaves the blank lines in the file; accepted entries are appended behind them.
  EXPECT_EQ(Read(), "li\n\n   \nsend 10.0.0.2 hi\nlr\nli\n");
}

TEST_F(HistoryFile, KeepsOnlyTheLastEntriesAndShrinksTheFile) {
  std::string text;
  for (int i = 0; i < 8; ++i) text += "cmd" + std::to_string(i) + "\n";
  Write(text);
  // With a limit of 3, loading eight lines keeps the last three and rewrites the file to match.
  shell::History history(path_, 3);
  EXPECT_EQ(history.Entries(), (std::deque<std::string>{"cmd5", "cmd6", "cmd7"}));
  EXPECT_EQ(Read(), "cmd5\ncmd6\ncmd7\n");
  history.Add("new");
  EXPECT_EQ(history.Entries(), (std::deque<std::string>{"cmd6", "cmd7", "new"}));
  // Add drops the oldest entry in memory but only appends to the file, which now holds four lines,
  // one above the limit.
  EXPECT_EQ(Read(), "cmd5\ncmd6\ncmd7\nnew\n");
}

TEST(History, UnopenableFileIsIgnored) {
  shell::History history("/nonexistent-dir/ipnode/history");
  EXPECT_TRUE(history.Entries().empty());
  // Without a file the history still works in memory.
  EXPECT_TRUE(history.Add("li"));
  EXPECT_EQ(history.Entries().size(), 1u);
}

// The file sits in a folder every user may write to: whatever another user put under its name
// is never opened, appended to or truncated.
TEST_F(HistoryFile, ASymbolicLinkOrAnotherUsersFileIsNotOpened) {
  const std::string victim = path_ + ".victim";
  std::ofstream(victim) << "precious\n";
  std::string many;
  // Ten lines exceed the limit of 3 used below, so a history that did open this file would shrink
  // it and the change would show.
  for (int i = 0; i < 10; ++i) many += "cmd" + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    std::function<bool()> plant;
  };
  const Case cases[] = {
      {"symbolic link", [&] { return ::symlink(victim.c_str(), path_.c_str()) == 0; }},
      {"second name of another file", [&] { return ::link(victim.c_str(), path_.c_str()) == 0; }},
      {"owned by another user",
       [&] {
         Write(many);
         // Giving a file away takes root, so for other users this yields false and the case is
         // skipped.
         return ::getuid() == 0 && ::chown(path_.c_str(), 65534, 65534) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the name first, since symlink and link fail if it already exists.
    std::remove(path_.c_str());
    if (!c.plant()) continue;  // not possible here (another user's file needs root)
    {
      shell::History history(path_, 3);
      // Nothing was loaded, and Add still succeeds because it keeps the entry in memory.
      EXPECT_TRUE(history.Entries().empty());
      EXPECT_TRUE(history.Add("li"));
    }
    std::ifstream in(victim);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "precious\n");
    // In this case the planted file itself is at stake rather than the victim, so its ten lines
    // must all still be there.
    if (std::string(c.name) == "owned by another user") {
      EXPECT_EQ(Read(), many);
    }
  }
  std::remove(victim.c_str());
}

TEST_F(HistoryFile, PlainReaderReadsLinesAndRecordsThem) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string input = "li\n\nli\r\nlast without end";
  // The few bytes fit into the pipe's buffer, so writing before anyone reads does not block. The
  // write end is then closed, or the reader would wait for more instead of seeing the end.
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  std::FILE* in = ::fdopen(fds[0], "r");
  ASSERT_NE(in, nullptr);
  {
    shell::History history(path_);
    shell::PlainLineReader reader(in, &history);
    std::string line;
    Words lines;
    while (reader.ReadLine(line) == ReadStatus::Line) lines.push_back(line);
    // Only the newline is stripped: a carriage return stays part of the line, and a last line
    // without a newline still counts as one.
    EXPECT_EQ(lines, (Words{"li", "", "li\r", "last without end"}));
    EXPECT_EQ(reader.ReadLine(line), ReadStatus::EndOfInput);
  }
  std::fclose(in);
  // The empty line is not recorded. "li\r" is, because it differs from "li", and the last line
  // gains the newline it lacked.
  EXPECT_EQ(Read(), "li\nli\r\nlast without end\n");
}

}  // namespace
