// The program module's own functions: the directory records, the path of a
// record, and the exit routine's return to the starting directory.
#define main Korvex_Main
#include "src/korvex.cpp"
#undef main

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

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

// Sub_Name builds on the text of its last call; whatever the order of the
// calls, it gives what the rebuild from the parent links by reversal gives.
TEST(SubName, AnyOrderGivesThePathOfTheParentLinks) {
  std::mt19937 Random(7);
  auto Name = [&](std::size_t Size) {
    std::string N;
    while (N.size() < Size) {
      char C = static_cast<char>(1 + Random() % 255);
      if (C != '\\') N += C;  // a name holds any byte but NUL and "\"
    }
    return N;
  };
  // A tree in list order, as the scan makes it: each record's parent lies
  // before it, and children follow in their parent's order.
  std::vector<Sub*> List{Record("\\", nullptr)};
  for (std::size_t At = 0; At < List.size() && List.size() < 3000; ++At)
    for (int Child = static_cast<int>(Random() % 4); Child > 0; --Child)
      List.push_back(Record(Name(1 + Random() % 40).c_str(), List[At]));
  // Paths that do not fit: long names, and more directories than fit.
  Sub* Long = List.back();
  for (int Level = 0; Level < 25; ++Level) List.push_back(Long = Record(Name(200).c_str(), Long));
  for (const char* Top : {"a", "ab"}) {  // paths of even and of odd length at the edge
    Sub* Deep = Record(Top, List[0]);
    List.push_back(Deep);
    for (int Level = 0; Level < 2100; ++Level) List.push_back(Deep = Record(Name(1).c_str(), Deep));
  }

  std::vector<Sub*> Twice, Shuffled = List, Backwards(List.rbegin(), List.rend());
  for (Sub* R : List) Twice.insert(Twice.end(), {R, R});
  std::shuffle(Shuffled.begin(), Shuffled.end(), Random);
  int Cut = 0;
  for (const auto* Order : {&List, &Twice, &Shuffled, &Backwards}) {
    for (Sub* R : *Order) {
      Subs = R;
      const std::string Got = Sub_Name();
      const bool Got_Cut = Sub_Name_Cut;
      ASSERT_EQ(Subs, R);
      char Rebuilt[pc::MAXPATH];
      Sub_Name_Cut = false;
      ASSERT_EQ(Got, Sub_Name_By_Reversal(Rebuilt, sizeof Rebuilt));
      ASSERT_EQ(Got_Cut, Sub_Name_Cut);
      Cut += Got_Cut;
    }
  }
  EXPECT_GT(Cut, 0);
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
