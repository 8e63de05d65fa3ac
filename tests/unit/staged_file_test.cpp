/*
 * Checks a file that is written under a temporary name beside its target and takes the target's
 * name only on Commit. Every test works in a fresh directory and compares the complete list of
 * names in it, so a forgotten temporary file shows up as an extra entry. The order is Create, any
 * number of writes, then Commit; destroying the object without a commit discards what was written.
 */
#include "shell/staged_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using shell::StagedFile;

namespace {

class StagedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "staged-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and the
    // path is usable only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    // Directory iteration has no defined order; sorting makes the list comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  // A file that cannot be opened reads as an empty string, so a match with non-empty text also
  // proves that the file exists.
  static std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static util::Result<void> write(StagedFile& f, const std::string& text) {
    return f.Write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }

  fs::path dir_;
};

TEST_F(StagedFileTest, TargetAppearsOnlyOnCommitAndReplacesAnOldFile) {
  const fs::path target = dir_ / "out";
  // The unnamed stream is destroyed at the end of this statement, so the old bytes are on file
  // before Create runs.
  std::ofstream(target) << "old contents";
  auto created = StagedFile::Create(target);
  ASSERT_TRUE(created) << created.error().Text();
  auto& file = *created;
  ASSERT_TRUE(write(*file, "new "));
  ASSERT_TRUE(write(*file, "bytes"));
  // Meanwhile the old file is untouched and the new bytes live beside it.
  EXPECT_EQ(contents(target), "old contents");
  // A rename cannot cross file systems, so the temporary file has to share the target's directory.
  EXPECT_EQ(fs::path(file->TempPath()).parent_path(), dir_);
  EXPECT_EQ(names().size(), 2u);
  EXPECT_TRUE(file->Commit());
  // Destroying the object after a commit must not remove the file that now has the target's name.
  file.reset();
  EXPECT_EQ(contents(target), "new bytes");
  EXPECT_EQ(names(), std::vector<std::string>{"out"});
}

TEST_F(StagedFileTest, AbandonedFileLeavesTheDirectoryAsItWas) {
  std::ofstream(dir_ / "out") << "old contents";
  {
    auto file = StagedFile::Create(dir_ / "out");
    ASSERT_TRUE(file) << file.error().Text();
    ASSERT_TRUE(write(**file, "partial"));
  }
  EXPECT_EQ(names(), std::vector<std::string>{"out"});
  EXPECT_EQ(contents(dir_ / "out"), "old contents");
}

TEST_F(StagedFileTest, FailuresNameTheTargetAndLeaveNothing) {
  struct Case {
    fs::path target;
    std::string want;
  };
  fs::create_directory(dir_ / "a-directory");
  // The first target fails in Create, as its parent directory is missing. The second gets as far
  // as the rename, which cannot put a file over a directory.
  const Case cases[] = {
      {dir_ / "missing" / "out",
       "open " + (dir_ / "missing" / "out").string() + ": no such file or directory"},
      {dir_ / "a-directory", "rename " + (dir_ / "a-directory").string() + ": is a directory"},
  };
  for (const Case& c : cases) {
    auto file = StagedFile::Create(c.target);
    // Folds both stages into one result, so each case is checked alike wherever it fails.
    const util::Result<void> done = file ? (*file)->Commit() : util::Unexpected(file.error());
    ASSERT_FALSE(done) << c.target;
    EXPECT_EQ(done.error().Text(), c.want);
    if (file) file->reset();
    EXPECT_EQ(names(), std::vector<std::string>{"a-directory"}) << c.target;
    EXPECT_TRUE(fs::is_empty(dir_ / "a-directory"));
  }
}

TEST_F(StagedFileTest, TwoFilesForOneTargetDoNotCollideAndPermissionsFollowTheUmask) {
  // The mask belongs to the whole process, so it is put back before the first ASSERT that could
  // leave the test early.
  const mode_t old_mask = ::umask(027);
  auto a = StagedFile::Create(dir_ / "out");
  auto b = StagedFile::Create(dir_ / "out");
  ::umask(old_mask);
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->TempPath(), (*b)->TempPath());
  ASSERT_TRUE(write(**a, "a"));
  ASSERT_TRUE(write(**b, "b"));
  EXPECT_TRUE((*a)->Commit());
  EXPECT_TRUE((*b)->Commit());
  EXPECT_EQ(contents(dir_ / "out"), "b");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "out").c_str(), &st), 0);
  // 0666 without the bits of 027 is 0640. The mask in force at Create decides this, since both
  // commits run after it was restored.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace
