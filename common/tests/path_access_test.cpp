/*
 * Checks the path permission predicates and the Require helpers that turn a failed check into an
 * error message. Each test creates files with chosen permission bits in a per-process temporary
 * directory, which TearDown removes. Error texts are compared exactly, including the optional
 * prefix and the quotes around the path.
 */
#include "qorv/path_access.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "test_support.h"

namespace qorv {
namespace {

namespace fs = std::filesystem;
using testing::ErrorOf;

class PathAccessTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id keeps concurrent runs from sharing one directory.
    dir_ = fs::temp_directory_path() / ("path_access_test." + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path File(std::string const& name, fs::perms perms) {
    fs::path const path = dir_ / name;
    std::ofstream(path) << "x";
    // Permissions are applied after writing, so even a file with no bits still got its content.
    fs::permissions(path, perms);
    return path;
  }

  fs::path dir_;
};

TEST_F(PathAccessTest, AnyPermissionBitPassesRegardlessOfOwner) {
  using P = fs::perms;
  struct Row {
    P perms;
    bool exec, read, write;
  } const rows[] = {
      {P::none, false, false, false},
      {P::others_exec, true, false, false},
      {P::group_read, false, true, false},
      {P::owner_write, false, false, true},
      {P::all, true, true, true},
  };
  int n = 0;
  for (Row const& row : rows) {
    // A single matching bit for owner, group or others is enough; others_exec alone counts as
    // executable.
    fs::path const path = File("f" + std::to_string(n++), row.perms);
    EXPECT_EQ(row.exec, IsExecutable(path)) << path;
    EXPECT_EQ(row.read, IsReadable(path)) << path;
    EXPECT_EQ(row.write, IsWritable(path)) << path;
  }
}

TEST_F(PathAccessTest, MissingPathsAndDirectoriesFailAndLinksAreFollowed) {
  fs::path const target = File("target", fs::perms::owner_all);
  fs::create_symlink(target, dir_ / "link");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  EXPECT_TRUE(IsExecutable(dir_ / "link"));
  // A missing path, a dangling link and a directory all fail every check, while the link to an
  // executable file passes.
  for (fs::path const& path : {dir_ / "missing", dir_ / "dangling", dir_}) {
    EXPECT_FALSE(IsExecutable(path)) << path;
    EXPECT_FALSE(IsReadable(path)) << path;
    EXPECT_FALSE(IsWritable(path)) << path;
  }
}

TEST_F(PathAccessTest, RequirementsNameThePathAndThePrefix) {
  fs::path const plain = File("plain", fs::perms::owner_read);
  std::string const quoted = "\"" + plain.string() + "\"";
  EXPECT_EQ("Invalid value of key \"preserver-exe\": Path " + quoted + " is not executable",
            ErrorOf([&] { RequireExecutable(plain, "Invalid value of key \"preserver-exe\""); }));
  // An empty prefix leaves out the prefix and its colon.
  EXPECT_EQ("Path " + quoted + " is not writable", ErrorOf([&] { RequireWritable(plain, ""); }));
  // A readable file raises nothing, so ErrorOf returns empty.
  EXPECT_EQ("", ErrorOf([&] { RequireReadable(plain, "p"); }));
}

TEST_F(PathAccessTest, UsablePathIsMissingOrReadableAndWritable) {
  fs::path const readOnly = File("ro", fs::perms::owner_read);
  fs::path const good = File("rw", fs::perms::owner_read | fs::perms::owner_write);
  // An empty path is rejected on its own, before any permission check.
  EXPECT_EQ("Invalid storage path: Empty", ErrorOf([&] { RequireUsablePath("", "Invalid storage path"); }));
  // A path that does not exist yet is accepted.
  EXPECT_EQ("", ErrorOf([&] { RequireUsablePath(dir_ / "new.json", "p"); }));
  EXPECT_EQ("", ErrorOf([&] { RequireUsablePath(good, "p"); }));
  EXPECT_EQ("p: Path \"" + readOnly.string() + "\" is not writable",
            ErrorOf([&] { RequireUsablePath(readOnly, "p"); }));
  // A directory is reported as not readable, matching the predicates' rejection of directories.
  EXPECT_EQ("p: Path \"" + dir_.string() + "\" is not readable", ErrorOf([&] { RequireUsablePath(dir_, "p"); }));
}

}  // namespace
}  // namespace qorv
