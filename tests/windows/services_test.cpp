// The system services on the Windows host: the drive and its paths, the
// directory search with hidden and system entries, and running commands.
// The fixtures are made with the host's own calls in a directory of the
// temporary folder, which KORVEX_DRIVE makes the drive.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/services.h"
#include "platform/windows/host.h"

namespace {

std::wstring temp_folder() {
  wchar_t path[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, path);
  return std::wstring(path, n);
}

void make_dir(const std::wstring& path, DWORD attributes = 0) {
  ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  if (attributes) {
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), attributes | FILE_ATTRIBUTE_DIRECTORY));
  }
}

void make_file(const std::wstring& path, DWORD attributes = 0) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  if (attributes) {
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), attributes));
  }
}

void remove_tree(const std::wstring& path) {
  WIN32_FIND_DATAW f;
  HANDLE h = FindFirstFileW((path + L"\\*").c_str(), &f);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = f.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring child = path + L"\\" + name;
      SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        remove_tree(child);
      else
        DeleteFileW(child.c_str());
    } while (FindNextFileW(h, &f));
    FindClose(h);
  }
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  RemoveDirectoryW(path.c_str());
}

std::string narrow(const std::wstring& w) { return pc::windows::utf8(w); }

// A drive of its own for each test:
//   ROOT\file.txt  hidden.txt (hidden)  plain\deeper  hid (hidden)  sys (system)
//   hidsys (hidden, system)  .dot  "été"
class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    GetCurrentDirectoryW(MAX_PATH, start_);
    root_ = temp_folder() + L"korvex-services-" + std::to_wstring(GetCurrentProcessId());
    remove_tree(root_);
    make_dir(root_);
    make_file(root_ + L"\\file.txt");
    make_file(root_ + L"\\hidden.txt", FILE_ATTRIBUTE_HIDDEN);
    make_dir(root_ + L"\\plain");
    make_dir(root_ + L"\\plain\\deeper");
    make_dir(root_ + L"\\hid", FILE_ATTRIBUTE_HIDDEN);
    make_dir(root_ + L"\\sys", FILE_ATTRIBUTE_SYSTEM);
    make_dir(root_ + L"\\hidsys", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    make_dir(root_ + L"\\.dot");
    make_dir(root_ + L"\\\u00e9t\u00e9");
    SetEnvironmentVariableW(L"KORVEX_DRIVE", root_.c_str());
    pc::windows::services_reset_for_test();
  }
  void TearDown() override {
    SetCurrentDirectoryW(start_);
    SetEnvironmentVariableW(L"KORVEX_DRIVE", nullptr);
    pc::windows::services_reset_for_test();
    remove_tree(root_);
  }

  std::string cwd() {
    char buffer[pc::MAXPATH];
    return pc::getcwd(buffer, sizeof buffer) ? buffer : "(null)";
  }
  std::wstring host_cwd() {
    wchar_t buffer[MAX_PATH + 1];
    DWORD n = GetCurrentDirectoryW(MAX_PATH + 1, buffer);
    return std::wstring(buffer, n);
  }
  std::string letter() { return std::string(1, static_cast<char>(std::toupper(root_[0]))) + ":"; }

  wchar_t start_[MAX_PATH + 1];
  std::wstring root_;
};

std::string read_file(const std::wstring& path) {
  std::ifstream in(narrow(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::pair<std::string, int>> search(int mask) {
  std::vector<std::pair<std::string, int>> found;
  pc::ffblk f{};
  for (int r = pc::findfirst("*.*", &f, mask); r == 0; r = pc::findnext(&f))
    found.emplace_back(f.ff_name, f.ff_attrib & (pc::FA_HIDDEN | pc::FA_SYSTEM | pc::FA_DIREC));
  EXPECT_EQ(pc::error_code(), pc::ENMFILE) << pc::error_text();
  std::sort(found.begin(), found.end());
  return found;
}

TEST_F(Services, TheSearchFindsHiddenEntriesAndDropsSystemOnes) {
  // The drive's root is a directory here (KORVEX_DRIVE), so it has "." and "..".
  ASSERT_EQ(pc::chdir("\\"), 0) << pc::error_text();
  using Found = std::vector<std::pair<std::string, int>>;
  const int H = pc::FA_HIDDEN, D = pc::FA_DIREC;
  EXPECT_EQ(search(pc::FA_HIDDEN | pc::FA_DIREC),
            (Found{{".", D}, {"..", D}, {".dot", H | D}, {"file.txt", 0}, {"hid", H | D}, {"hidden.txt", H}, {"plain", D},
                   {"\xc3\xa9t\xc3\xa9", D}}));
  EXPECT_EQ(search(pc::FA_DIREC), (Found{{".", D}, {"..", D}, {"file.txt", 0}, {"plain", D}, {"\xc3\xa9t\xc3\xa9", D}}));
  EXPECT_EQ(search(0), (Found{{"file.txt", 0}}));
  // A subdirectory lists "." and "..".
  ASSERT_EQ(pc::chdir("\\plain"), 0) << pc::error_text();
  EXPECT_EQ(search(pc::FA_HIDDEN | pc::FA_DIREC), (Found{{".", D}, {"..", D}, {"deeper", D}}));
}

TEST_F(Services, ASearchAbandonedEarlyIsGivenBackAndAnEndedOneStaysEnded) {
  ASSERT_EQ(pc::chdir("\\"), 0);
  pc::ffblk f{};
  ASSERT_EQ(pc::findfirst("*.*", &f, pc::FA_DIREC), 0);
  ASSERT_EQ(pc::findfirst("*.*", &f, pc::FA_DIREC), 0);  // the first is given back
  while (pc::findnext(&f) == 0) {
  }
  EXPECT_EQ(pc::findnext(&f), -1);
  EXPECT_EQ(pc::error_code(), pc::ENMFILE);
  // A pattern that matches nothing is the end at once.
  EXPECT_EQ(pc::findfirst("nothing-like-this*", &f, pc::FA_DIREC), -1);
  EXPECT_EQ(pc::error_code(), pc::ENMFILE);
}

TEST_F(Services, DrivePathsAreTheDrivesAndGetcwdGivesTheLetter) {
  struct Case {
    const char* path;
    int result;
    const char* then;  // getcwd below the letter afterwards
  } cases[] = {
      {"\\", 0, "\\"},
      {"\\plain", 0, "\\plain"},
      {"deeper", 0, "\\plain\\deeper"},
      {"..", 0, "\\plain"},
      {"..\\..\\..", 0, "\\"},  // never above the root
      {"\\hid", 0, "\\hid"},    // hidden directories can be entered
      {"\\nowhere", -1, "\\hid"},
      {"\\file.txt", -1, "\\hid"},
      {"", -1, "\\hid"},
      {"\\plain\\.\\deeper\\", 0, "\\plain\\deeper"},
      {"\\\xc3\xa9t\xc3\xa9", 0, "\\\xc3\xa9t\xc3\xa9"},
      {"\\plain\\deeper\\*", -1, "\\\xc3\xa9t\xc3\xa9"},  // not a name
      {"\\plain.", -1, "\\\xc3\xa9t\xc3\xa9"},            // the host would take it as "plain"
      {"\\plain/deeper", -1, "\\\xc3\xa9t\xc3\xa9"},      // "/" is a name's own "\\", never a separator
      {"/plain", -1, "\\\xc3\xa9t\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pc::chdir(c.path), c.result) << pc::error_text();
    EXPECT_EQ(cwd(), letter() + c.then);
  }
  // The host's current directory is the one getcwd names.
  EXPECT_EQ(host_cwd(), root_ + L"\\\u00e9t\u00e9");
  // With the drive's letter, the same; another drive's letter is refused.
  EXPECT_EQ(pc::chdir((letter() + "\\plain").c_str()), 0);
  EXPECT_EQ(cwd(), letter() + "\\plain");
  const char other[] = {static_cast<char>(letter()[0] == 'Q' ? 'R' : 'Q'), ':', '\\', 0};
  EXPECT_EQ(pc::chdir(other), -1);
  EXPECT_EQ(cwd(), letter() + "\\plain");
  char small[8];
  EXPECT_EQ(pc::getcwd(small, sizeof small), nullptr);
}

TEST_F(Services, ADirectoryTooLongToBeCurrentIsNotEnteredAndNoCommandRunsElsewhere) {
  // Windows makes a path of at most MAX_PATH - 2 = 258 characters current;
  // wine takes longer ones, but starts a command there in its own directory.
  struct Case {
    std::size_t length;  // of the host path, in characters
    int result;
  } cases[] = {{257, 0}, {258, 0}, {259, -1}, {260, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::wstring name(c.length - root_.size() - 1, static_cast<wchar_t>(L'a' + c.length % 26));
    const std::wstring path = root_ + L"\\" + name;
    ASSERT_EQ(path.size(), c.length);
    ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + path).c_str(), nullptr));
    ASSERT_EQ(pc::chdir("\\plain"), 0);
    EXPECT_EQ(pc::chdir(("\\" + narrow(name)).c_str()), c.result);
    if (c.result == 0) {
      EXPECT_EQ(host_cwd(), path);
      ASSERT_EQ(pc::system("cd>..\\where.txt"), 0);
      EXPECT_EQ(read_file(root_ + L"\\where.txt"), narrow(path) + "\r\n");
    } else {
      EXPECT_EQ(pc::error_code(), ERROR_FILENAME_EXCED_RANGE);
      EXPECT_EQ(cwd(), letter() + "\\plain");
      EXPECT_EQ(host_cwd(), root_ + L"\\plain");
    }
  }
}

TEST_F(Services, WithoutKorvexDriveTheDriveIsTheCurrentOne) {
  SetEnvironmentVariableW(L"KORVEX_DRIVE", nullptr);
  pc::windows::services_reset_for_test();
  ASSERT_TRUE(SetCurrentDirectoryW((root_ + L"\\plain").c_str()));
  const std::string below = narrow(root_.substr(2));
  EXPECT_EQ(cwd(), letter() + below + "\\plain");
  ASSERT_EQ(pc::chdir("\\"), 0);
  EXPECT_EQ(cwd(), letter() + "\\");
  EXPECT_EQ(pc::chdir((below + "\\plain\\deeper").c_str()), 0) << pc::error_text();
  EXPECT_EQ(host_cwd(), root_ + L"\\plain\\deeper");
}

TEST_F(Services, TheStartingDirectoryOutsideTheDriveIsTakenBack) {
  const std::wstring outside = temp_folder() + L"korvex-outside-" + std::to_wstring(GetCurrentProcessId());
  make_dir(outside);
  ASSERT_TRUE(SetCurrentDirectoryW(outside.c_str()));
  pc::windows::services_reset_for_test();
  const std::string start = cwd();
  EXPECT_EQ(start, narrow(outside));
  EXPECT_EQ(pc::chdir("plain"), -1);  // relative to a place outside the drive
  ASSERT_EQ(pc::chdir("\\plain"), 0);
  EXPECT_EQ(pc::chdir(start.c_str()), 0);
  EXPECT_EQ(host_cwd(), outside);
  SetCurrentDirectoryW(start_);
  RemoveDirectoryW(outside.c_str());
}

TEST_F(Services, SystemRunsComspecInTheCurrentDirectoryAndGivesItsReturnCode) {
  struct Case {
    const char* command;
    int result;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"exit 300", 300 & 0xFF},  // the low 8 bits, as the PC's return code
      {"exit -1", 255},          // never the -1 of a failed start
  };
  for (const Case& c : cases) EXPECT_EQ(pc::system(c.command), c.result) << c.command;

  ASSERT_EQ(pc::chdir("\\plain"), 0);
  // Quotes of the command's own stay: cmd /s takes the outer ones.
  EXPECT_EQ(pc::system("echo \"a b\">quoted.txt& cd>where.txt"), 0);
  EXPECT_EQ(read_file(root_ + L"\\plain\\quoted.txt"), "\"a b\"\r\n");
  EXPECT_EQ(read_file(root_ + L"\\plain\\where.txt"), narrow(root_) + "\\plain\r\n");
}

TEST_F(Services, TheInterpreterIsComspecElseCmdBelowSystemRoot) {
  auto value = [](const wchar_t* name) {
    wchar_t text[1024];
    DWORD n = GetEnvironmentVariableW(name, text, 1024);
    return std::wstring(text, n);
  };
  const std::wstring comspec = value(L"COMSPEC"), system_root = value(L"SystemRoot");
  ASSERT_FALSE(comspec.empty());
  ASSERT_FALSE(system_root.empty());
  const std::wstring missing = L"C:\\no\\such";
  struct Case {
    const wchar_t* comspec;      // nullptr: unset
    std::wstring system_root;    // empty: unset
    int result;
    std::string error;           // the start of error_text() for -1
  } cases[] = {
      {nullptr, system_root, 4, ""},
      {L"", system_root, 4, ""},
      {nullptr, missing, -1, narrow(missing) + "\\System32\\cmd.exe: "},
      {nullptr, L"", 4, ""},  // the Windows folder
      {L"C:\\no\\such\\interpreter.exe", system_root, -1, "C:\\no\\such\\interpreter.exe: "},
  };
  // The longest COMSPEC the host starts a program by, and one more.
  const std::wstring longest = L"C:\\" + std::wstring(MAX_PATH - 3 - 4, L'x') + L".exe";
  const std::wstring longer = longest + L"x";
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.comspec ? c.comspec : L"(unset)") + " " + narrow(c.system_root));
    SetEnvironmentVariableW(L"COMSPEC", c.comspec);
    SetEnvironmentVariableW(L"SystemRoot", c.system_root.empty() ? nullptr : c.system_root.c_str());
    EXPECT_EQ(pc::system("exit 4"), c.result);
    if (c.result == -1) {
      EXPECT_EQ(std::string(pc::error_text()).rfind(c.error, 0), 0u) << pc::error_text();
    }
  }
  SetEnvironmentVariableW(L"SystemRoot", system_root.c_str());
  ASSERT_EQ(longest.size(), static_cast<std::size_t>(MAX_PATH));
  SetEnvironmentVariableW(L"COMSPEC", longest.c_str());
  EXPECT_EQ(pc::system("exit 4"), -1);
  EXPECT_EQ(std::string(pc::error_text()).rfind(narrow(longest) + ": ", 0), 0u) << pc::error_text();
  SetEnvironmentVariableW(L"COMSPEC", longer.c_str());
  EXPECT_EQ(pc::system("exit 4"), -1);
  EXPECT_STREQ(pc::error_text(), "COMSPEC is longer than 260 characters");
  SetEnvironmentVariableW(L"COMSPEC", comspec.c_str());
  EXPECT_EQ(pc::system("exit 4"), 4);
}

// An interpreter that ends as Ctrl-C ends it (STATUS_CONTROL_C_EXIT): a
// break, noticed as system returns, though this process saw no event.
constexpr const char* kEndedByCtrlC = "exit -1073741510";
constexpr int kEndedByCtrlCCode = 0xC000013A & 0xFF;

// A handler that breaks again within itself, Again_Left times; had a break
// run it within itself, the inner run would return and this one go on.
int Again_Left = 0, Handler_Runs = 0;
bool Went_On = false;
int Break_Within() {
  ++Handler_Runs;
  if (Again_Left > 0) {
    --Again_Left;
    pc::system(kEndedByCtrlC);
    Went_On = true;
  }
  return 1;
}

// A break waits while checking is off; a break noticed while the handler
// runs starts it again from its beginning, by a loop, never within itself,
// and the call that noticed the first one goes on once.
TEST_F(Services, ABreakWithinTheHandlerStartsItAgainWithoutNesting) {
  Again_Left = Handler_Runs = 0;
  pc::ctrlbrk(Break_Within);
  EXPECT_EQ(pc::system(kEndedByCtrlC), kEndedByCtrlCCode);
  EXPECT_EQ(Handler_Runs, 0);
  pc::setcbrk(1);
  cwd();  // the next service call serves it
  EXPECT_EQ(Handler_Runs, 1);
  for (int again : {0, 1, 3}) {
    SCOPED_TRACE(again);
    Again_Left = again;
    Handler_Runs = 0;
    Went_On = false;
    EXPECT_EQ(pc::system(kEndedByCtrlC), kEndedByCtrlCCode);
    EXPECT_EQ(Handler_Runs, again + 1);
    EXPECT_FALSE(Went_On);
  }
}

}  // namespace

namespace {

TEST_F(Services, ALinkToADirectoryIsNeitherFoundNorEntered) {
  const std::wstring link = root_ + L"\\link";
  if (!CreateSymbolicLinkW(link.c_str(), (root_ + L"\\plain").c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY))
    GTEST_SKIP() << "no symbolic links here (error " << GetLastError() << ")";
  DWORD a = GetFileAttributesW(link.c_str());
  ASSERT_TRUE(a & FILE_ATTRIBUTE_REPARSE_POINT) << std::hex << a;
  ASSERT_EQ(pc::chdir("\\"), 0);
  for (const auto& [name, attrib] : search(pc::FA_HIDDEN | pc::FA_DIREC)) EXPECT_NE(name, "link");
  EXPECT_EQ(pc::chdir("\\link"), -1);
  EXPECT_EQ(pc::chdir("\\link\\deeper"), -1);
  EXPECT_EQ(cwd(), letter() + "\\");
  RemoveDirectoryW(link.c_str());
}

}  // namespace

namespace {

// The longest Windows name, 255 UTF-16 units, fills the search record
// without a loss; wine cannot show one (a Linux name holds at most 255 bytes
// of UTF-8, 85 such characters), so the record's filling is tested alone.
TEST(SearchRecord, HoldsTheLongestNameTheHostHas) {
  struct Case {
    std::wstring name;
    std::size_t size;
    bool fits;
    std::string given;
  } cases[] = {
      {std::wstring(255, L'\u65e5'), sizeof pc::ffblk{}.ff_name, true, [] {
         std::string s;
         for (int i = 0; i < 255; ++i) s += "\xe6\x97\xa5";
         return s;
       }()},
      {std::wstring(255, L'\u65e5'), 765, false, ""},  // 765 bytes and the terminator
      {L"plain\\inner", 12, true, "plain/inner"},     // a Linux name seen through wine
      {L"\U0001F600x", 6, true, "\xf0\x9f\x98\x80x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.name).substr(0, 20));
    char record[pc::MAXNAME];
    ASSERT_LE(c.size, sizeof record);
    EXPECT_EQ(pc::windows::record_name(c.name.c_str(), record, c.size), c.fits);
    if (c.fits) {
      EXPECT_EQ(std::string(record), c.given);
    }
  }
}

}  // namespace

namespace {

// cmd.exe refuses a network (UNC) current directory and starts in the
// Windows folder; such a drive is refused before anything runs.
TEST(Drive, NetworkAndDevicePathsAreToldFromDrives) {
  struct Case {
    const wchar_t* path;
    bool network;
  } cases[] = {
      {L"\\\\server\\share", true},   {L"\\\\server\\share\\dir", true}, {L"//server/share", true},
      {L"\\\\?\\UNC\\server\\share", true}, {L"\\\\.\\pipe\\x", true},       {L"\\\\?\\C:\\dir", false},
      {L"C:\\dir", false},             {L"C:", false},                    {L"\\dir", false},
      {L"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(pc::windows::network_path(c.path), c.network) << narrow(c.path);
}

}  // namespace

namespace {

// Only links are dropped; wine makes no cloud placeholder or deduplicated
// folder, so the decision is tested on its tags.
TEST(Drive, OnlyReparsePointsThatNameAnotherPlaceAreLinks) {
  const unsigned long D = FILE_ATTRIBUTE_DIRECTORY, R = FILE_ATTRIBUTE_REPARSE_POINT;
  struct Case {
    unsigned long attributes, tag;
    bool link;
  } cases[] = {
      {D, 0, false},
      {D, IO_REPARSE_TAG_SYMLINK, false},  // the tag counts only on a reparse point
      {D | R, IO_REPARSE_TAG_SYMLINK, true},
      {D | R, IO_REPARSE_TAG_MOUNT_POINT, true},  // junctions and mounted volumes
      {D | R, 0xA000001DUL, true},                // a WSL symbolic link
      {D | R, 0, true},                           // no tag: a Linux symbolic link under wine
      {D | R, IO_REPARSE_TAG_CLOUD, false},       // OneDrive's placeholders
      {D | R, IO_REPARSE_TAG_CLOUD_6, false},
      {D | R, IO_REPARSE_TAG_DEDUP, false},
      {D | R, IO_REPARSE_TAG_HSM, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pc::windows::is_link(c.attributes, c.tag), c.link) << std::hex << c.attributes << " " << c.tag;
}

}  // namespace
