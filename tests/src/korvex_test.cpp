// The program module's own functions: the command line, the directory
// records, the path of a record, and the exit routine's return to the
// starting directory.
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

// The options in their getopt forms, "--", the command, and the words after
// it: what each command line asks for, or the one line that refuses it.
TEST(CommandLine, OptionsThenTheCommand) {
  const char* Unknown = ": unknown option (a command that begins with \"-\" goes after \"--\")";
  const std::string Range = ": not a number from 1 to 1024: ";
  struct Case {
    std::vector<std::string> Args;
    Road Way;
    int Jobs;
    const char* Command;  // null: none
    std::string Said;     // the refusal, or the words ignored after the command
  } Cases[] = {
      {{}, Run_Road, 1, nullptr, ""},
      {{"C"}, Run_Road, 1, "C", ""},
      {{"-j4", "C"}, Run_Road, 4, "C", ""},
      {{"-j", "4", "C"}, Run_Road, 4, "C", ""},
      {{"--jobs", "4", "C"}, Run_Road, 4, "C", ""},
      {{"--jobs=4", "C"}, Run_Road, 4, "C", ""},
      {{"-j", "4", "-j", "8", "C"}, Run_Road, 8, "C", ""},
      {{"-j8", "--jobs=2", "C"}, Run_Road, 2, "C", ""},
      {{"-j", "1024", "C"}, Run_Road, 1024, "C", ""},
      {{"-j", "007", "C"}, Run_Road, 7, "C", ""},
      {{"-j", "2"}, Run_Road, 2, nullptr, ""},
      // "--" ends the options: whatever follows is the command.
      {{"--"}, Run_Road, 1, nullptr, ""},
      {{"--", "-x"}, Run_Road, 1, "-x", ""},
      {{"-j2", "--", "--version"}, Run_Road, 2, "--version", ""},
      {{"--", "-h"}, Run_Road, 1, "-h", ""},
      {{"--", "--"}, Run_Road, 1, "--", ""},
      {{"-j", "3", "--", "-j", "4"}, Run_Road, 3, "-j", ""},
      {{"-"}, Run_Road, 1, "-", ""},
      {{"?"}, Run_Road, 1, "?", ""},
      // Help and the version: nothing after them is looked at.
      {{"-h"}, Help_Road, 1, nullptr, ""},
      {{"--help", "C"}, Help_Road, 1, nullptr, ""},
      {{"-j2", "-h"}, Help_Road, 2, nullptr, ""},
      {{"-h", "-j0"}, Help_Road, 1, nullptr, ""},
      {{"--version"}, Version_Road, 1, nullptr, ""},
      {{"-j", "3", "--version", "-x"}, Version_Road, 3, nullptr, ""},
      // Refused, however many good options stand before.
      {{"-j0", "C"}, Refused_Road, 1, nullptr, "-j" + Range + "0"},
      {{"-j", "1025", "C"}, Refused_Road, 1, nullptr, "-j" + Range + "1025"},
      {{"-j", "-1", "C"}, Refused_Road, 1, nullptr, "-j" + Range + "-1"},
      {{"-j", "99999999999999999999", "C"}, Refused_Road, 1, nullptr,
       "-j" + Range + "99999999999999999999"},
      {{"-jx", "C"}, Refused_Road, 1, nullptr, "-j" + Range + "x"},
      {{"-j", "", "C"}, Refused_Road, 1, nullptr, "-j" + Range},
      {{"--jobs=", "C"}, Refused_Road, 1, nullptr, "--jobs" + Range},
      {{"--jobs", "C"}, Refused_Road, 1, nullptr, "--jobs" + Range + "C"},
      {{"-j"}, Refused_Road, 1, nullptr, "-j: needs a number from 1 to 1024"},
      {{"--jobs"}, Refused_Road, 1, nullptr, "--jobs: needs a number from 1 to 1024"},
      {{"-j", "4", "-j", "0", "C"}, Refused_Road, 4, nullptr, "-j" + Range + "0"},
      {{"-x", "C"}, Refused_Road, 1, nullptr, std::string("-x") + Unknown},
      {{"-x foo"}, Refused_Road, 1, nullptr, std::string("-x") + Unknown},
      {{"-4", "C"}, Refused_Road, 1, nullptr, std::string("-4") + Unknown},
      {{"-j2", "-v", "C"}, Refused_Road, 2, nullptr, std::string("-v") + Unknown},
      {{"--job=4", "C"}, Refused_Road, 1, nullptr, std::string("--job") + Unknown},
      {{"--jobs4", "C"}, Refused_Road, 1, nullptr, std::string("--jobs4") + Unknown},
      {{"---", "C"}, Refused_Road, 1, nullptr, std::string("---") + Unknown},
      {{"--help=1"}, Refused_Road, 1, nullptr, "--help: takes no value"},
      {{"--version=", "C"}, Refused_Road, 1, nullptr, "--version: takes no value"},
      // The words after the command stay ignored; named when one looks
      // like an option.
      {{"echo x", "-j", "4"}, Run_Road, 1, "echo x", "-j 4"},
      {{"echo", "x", "--jobs=4"}, Run_Road, 1, "echo", "x --jobs=4"},
      {{"echo", "x", "y"}, Run_Road, 1, "echo", ""},
      {{"echo", "-"}, Run_Road, 1, "echo", ""},
      {{"--", "echo", "--"}, Run_Road, 1, "echo", "--"},
  };
  for (const Case& C : Cases) {
    std::vector<std::string> Words{"korvex"};
    Words.insert(Words.end(), C.Args.begin(), C.Args.end());
    std::vector<char*> Argv;
    for (std::string& W : Words) Argv.push_back(W.data());
    Argv.push_back(nullptr);
    const Command_Line Line = Read_Command_Line(static_cast<int>(Words.size()), Argv.data());
    std::string Shown;
    for (const std::string& A : C.Args) Shown += "[" + A + "]";
    SCOPED_TRACE(Shown);
    EXPECT_EQ(Line.Way, C.Way);
    EXPECT_EQ(Line.Jobs, C.Jobs);
    if (C.Way == Refused_Road) {
      EXPECT_EQ(Line.Refusal, C.Said);
      continue;
    }
    EXPECT_STREQ(Line.Refusal, "");
    if (C.Way != Run_Road) continue;
    EXPECT_STREQ(Line.Command, C.Command);
    EXPECT_EQ(Line.Ignored, C.Said);
  }
}

// A refusal and the words ignored are one line of their room, however long
// or many the arguments: the start kept, and the end where it is cut.
TEST(CommandLine, LongArgumentsKeepTheirEnds) {
  std::string Value(1000, '7');
  Value += "end";
  std::vector<std::string> Words{"korvex", "-j", Value};
  std::vector<char*> Argv;
  for (std::string& W : Words) Argv.push_back(W.data());
  Command_Line Line = Read_Command_Line(3, Argv.data());
  ASSERT_EQ(Line.Way, Refused_Road);
  std::string Said = Line.Refusal;
  EXPECT_LT(Said.size(), sizeof Line.Refusal);
  EXPECT_EQ(Said.rfind("-j: not a number from 1 to 1024: 777", 0), 0u) << Said;
  EXPECT_NE(Said.find("..."), std::string::npos) << Said;
  EXPECT_EQ(Said.substr(Said.size() - 6), "777end");
  Words = {"korvex", "C"};
  for (int I = 0; I < 300; ++I) Words.push_back(I == 299 ? "-j" : "word");
  Argv.clear();
  for (std::string& W : Words) Argv.push_back(W.data());
  Line = Read_Command_Line(static_cast<int>(Words.size()), Argv.data());
  Said = Line.Ignored;
  EXPECT_LT(Said.size(), sizeof Line.Ignored);
  EXPECT_EQ(Said.rfind("word word ", 0), 0u);
  EXPECT_NE(Said.find("..."), std::string::npos) << Said;
  EXPECT_EQ(Said.substr(Said.size() - 7), "word -j");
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
  EXPECT_FALSE(Whole(Path.c_str()));
  EXPECT_LT(Path.size(), static_cast<std::size_t>(pc::MAXPATH));
  EXPECT_EQ(Path.substr(0, 4), "...\\");
  EXPECT_EQ(Path.substr(Path.size() - 5), "\\leaf");
}

// Whatever bytes the names hold and however deep the tree, the path is the
// names of the parent links from the root down, and a path that does not fit
// keeps its directory end and is never taken for a whole one.
TEST(SubName, AnyTreeGivesThePathOfTheParentLinks) {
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
  std::vector<std::string> Names{""};
  std::vector<std::size_t> Parent_Of{0};
  for (std::size_t At = 0; At < List.size() && List.size() < 3000; ++At)
    for (int Child = static_cast<int>(Random() % 4); Child > 0; --Child) {
      Names.push_back(Name(1 + Random() % 40));
      Parent_Of.push_back(At);
      List.push_back(Record(Names.back().c_str(), List[At]));
    }
  // Paths that do not fit: long names, and more directories than fit.
  for (auto [Size, Levels] : {std::pair{200, 25}, std::pair{1, 2100}, std::pair{2, 1100}}) {
    for (int Level = 0; Level < Levels; ++Level) {
      Names.push_back(Name(Size));
      Parent_Of.push_back(List.size() - 1);
      List.push_back(Record(Names.back().c_str(), List.back()));
    }
  }
  int Cut = 0;
  for (std::size_t At = 0; At < List.size(); ++At) {
    std::string Expected;
    for (std::size_t Up = At; Up != 0; Up = Parent_Of[Up]) Expected = "\\" + Names[Up] + Expected;
    if (Expected.empty()) Expected = "\\";
    Subs = List[At];
    const std::string Got = Sub_Name();
    ASSERT_EQ(Subs, List[At]);
    if (Expected.size() < static_cast<std::size_t>(pc::MAXPATH) - 3) {
      ASSERT_EQ(Got, Expected);
      ASSERT_TRUE(Whole(Got.c_str()));
    } else {
      ++Cut;
      ASSERT_FALSE(Whole(Got.c_str()));
      ASSERT_LT(Got.size(), static_cast<std::size_t>(pc::MAXPATH));
      ASSERT_EQ(Got.substr(0, 3), "...");
      ASSERT_EQ(Expected.substr(Expected.size() - (Got.size() - 3)), Got.substr(3));
    }
  }
  EXPECT_GT(Cut, 0);
}

// The flag of a directory the scan could not enter sits beside its name and
// changes neither the name nor its neighbours.
TEST(SubName, TheUnenteredFlagKeepsTheName) {
  Sub* Root = Record("\\", nullptr);
  Sub* A = Record("A", Root);
  Sub* B = Record("B", Root);
  EXPECT_FALSE(Unentered(Root));
  Mark_Unentered(A);
  EXPECT_TRUE(Unentered(A));
  EXPECT_FALSE(Unentered(B));
  Subs = A;
  EXPECT_STREQ(Sub_Name(), "\\A");
  Mark_Unentered(Root);
  EXPECT_TRUE(Unentered(Root));
  Subs = Root;
  EXPECT_STREQ(Sub_Name(), "\\");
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
