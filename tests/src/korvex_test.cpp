// The program module's own functions: the directory records, the path of a
// record, and the exit routine's return to the starting directory.
#define main Korvex_Main
#include "src/korvex.cpp"
#undef main

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/posix/services_internal.h"

namespace {

namespace fs = std::filesystem;

Sub* Record(const char* Name, Sub* Parent) {
  Sub* R = New_Sub();
  Store_Name(R, Name);
  R->Parent = Parent;
  return R;
}

TEST(SubName, PathsFromTheParentLinks) {
  Sub* Root = Record("\\", nullptr);
  Sub* Dos = Record("DOS", Root);
  Sub* Util = Record("UTIL", Dos);
  Sub* Odd = Record("a b/c", Util);
  struct {
    Sub* Of;
    const char* Path;
  } Cases[] = {{Root, "\\"}, {Dos, "\\DOS"}, {Util, "\\DOS\\UTIL"}, {Odd, "\\DOS\\UTIL\\a b/c"}};
  for (auto& C : Cases) {
    Subs = C.Of;
    EXPECT_STREQ(Sub_Name(), C.Path);
    EXPECT_EQ(Subs, C.Of);  // the cursor is where it was
    EXPECT_FALSE(Sub_Name_Cut);
  }
  // The names are stored reversed; the next call overwrites the last text.
  EXPECT_STREQ(Util->Name, "LITU");
  Subs = Dos;
  const char* First = Sub_Name();
  Subs = Util;
  Sub_Name();
  EXPECT_STREQ(First, "\\DOS\\UTIL");
}

TEST(SubName, APathThatDoesNotFitKeepsItsDirectoryEnd) {
  Sub* Here = Record("\\", nullptr);
  std::string Name(200, 'n');
  for (int Level = 0; Level < 30; ++Level) Here = Record(Name.c_str(), Here);
  Sub* Leaf = Record("leaf", Here);
  Subs = Leaf;
  std::string Path = Sub_Name();
  EXPECT_TRUE(Sub_Name_Cut);
  EXPECT_LT(Path.size(), static_cast<std::size_t>(pc::MAXPATH));
  EXPECT_EQ(Path.substr(0, 4), "...\\");
  EXPECT_EQ(Path.substr(Path.size() - 5), "\\leaf");
}

TEST(NewSub, RecordsAreZeroedAndSmall) {
  Sub* R = New_Sub();
  EXPECT_EQ(R->Name, nullptr);
  EXPECT_EQ(R->Next, nullptr);
  EXPECT_EQ(R->Parent, nullptr);
  EXPECT_LE(sizeof(Sub), 24u);
}

class ExitRoutine : public ::testing::Test {
 protected:
  void SetUp() override {
    Base = fs::temp_directory_path() / ("korvex-program-" + std::to_string(::getpid()));
    fs::create_directories(Base / "start");
    fs::create_directories(Base / "other");
    Saved = fs::current_path();
    fs::current_path(Base / "start");
    ::setenv("KORVEX_DRIVE", Base.c_str(), 1);
    pc::posix::services_reset_for_test();
    Starting_Sub[0] = '\0';
  }
  void TearDown() override {
    fs::current_path(Saved);
    fs::remove_all(Base);
    ::unsetenv("KORVEX_DRIVE");
    pc::posix::services_reset_for_test();
  }
  fs::path Base, Saved;
};

TEST_F(ExitRoutine, ReturnsToTheStartingDirectory) {
  ASSERT_NE(pc::getcwd(Starting_Sub, sizeof Starting_Sub), nullptr);
  EXPECT_STREQ(Starting_Sub, "C:\\start");
  ASSERT_EQ(pc::chdir("\\other"), 0);
  Exit_Function();
  EXPECT_EQ(fs::current_path(), fs::canonical(Base / "start"));
}

TEST_F(ExitRoutine, AnEmptyStartingDirectoryChangesNothing) {
  ASSERT_EQ(pc::chdir("\\other"), 0);
  Exit_Function();
  EXPECT_EQ(fs::current_path(), fs::canonical(Base / "other"));
}

}  // namespace
