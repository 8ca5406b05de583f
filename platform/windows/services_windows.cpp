// The system services on this host that are not about the drive: Ctrl-C and
// Ctrl-Break (and the console being closed), running a command through the
// interpreter, the pause, the failure record, the jobs this host does not
// run, and this host's steps of the break and of the end of the process
// (services.cpp gives their protocol and order).
//
// The console's control handler runs on a thread of its own: it only records
// what arrived; everything else happens at a service call.
#include <windows.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/screen.h"
#include "platform/services.h"
#include "platform/services_host.h"
#include "platform/windows/host.h"

namespace pc::windows {
namespace {

std::atomic<int> g_break{0};          // Ctrl-C or Ctrl-Break arrived
std::atomic<int> g_terminate{0};      // the console is being closed (or the session ends)
std::atomic<int> g_key_wait{0};       // getch waits: Ctrl-C is a key
std::atomic<int> g_ctrl_c_key{0};     // ... and has been typed
std::atomic<bool> g_handled{false};   // a Ctrl-Break handler is installed (ctrlbrk)
long g_error = 0;                     // the last failure
std::wstring g_error_subject;         // what it concerned, when the cause alone would not say
std::string g_error_own;              // a message of this host's own in place of the system's

BOOL WINAPI on_control(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      if (g_key_wait.load()) {
        g_ctrl_c_key = 1;
        return TRUE;
      }
      [[fallthrough]];
    case CTRL_BREAK_EVENT:
      // The keyboard's, also while a command runs (it reaches every process
      // on the console, and the command may end with any status or not at
      // all): the break is served at the next service call.
      if (!g_handled.load()) return FALSE;  // the default: the process ends
      g_break = 1;
      return TRUE;
    default:
      // Closed, logged off, shut down: the process ends when this returns, so
      // the main thread is given a moment to end in order at a service call.
      g_terminate = 1;
      Sleep(4000);
      return FALSE;
  }
}

bool install_at_start() {
  SetConsoleCtrlHandler(on_control, TRUE);
  return true;
}
[[maybe_unused]] const bool g_installed = install_at_start();

// Writes a note's line to standard error: as characters on a console, as
// UTF-8 elsewhere; every character of the text a glyph.
void write_note(const char* text) {
  std::string line = "korvex: ";
  auto* s = reinterpret_cast<const unsigned char*>(text);
  std::size_t n = std::strlen(text);
  for (std::size_t i = 0; i < n;) {
    int len;
    append_utf8(line, text_glyph(s + i, n - i, &len));
    i += static_cast<std::size_t>(len);
  }
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode, w;
  if (GetConsoleMode(err, &mode)) {
    std::wstring text16 = wide(line) + L"\r\n";
    WriteConsoleW(err, text16.data(), static_cast<DWORD>(text16.size()), &w, nullptr);
  } else {
    line += "\r\n";
    WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &w, nullptr);
  }
}

// An environment variable's value; false when it is unset or empty.
bool variable(const wchar_t* name, std::wstring* value) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return false;
  value->assign(n, L'\0');
  n = GetEnvironmentVariableW(name, value->data(), n);
  value->resize(n);
  return n > 0;
}

// The command interpreter: COMSPEC, else cmd.exe in the system folder below
// SystemRoot (the Windows folder), as the C library's system finds it. False
// with the reason set for a COMSPEC longer than the host starts a program by.
bool interpreter(std::wstring* path) {
  if (variable(L"COMSPEC", path)) {
    if (path->size() <= MAX_PATH) return true;
    set_error(ERROR_FILENAME_EXCED_RANGE);
    g_error_own = "COMSPEC is longer than " + std::to_string(MAX_PATH) + " characters";
    return false;
  }
  std::wstring root;
  if (!variable(L"SystemRoot", &root)) {
    wchar_t folder[MAX_PATH + 1];
    UINT n = GetSystemWindowsDirectoryW(folder, MAX_PATH + 1);
    root.assign(folder, n <= MAX_PATH ? n : 0);
  }
  while (!root.empty() && root.back() == L'\\') root.pop_back();
  *path = root + L"\\System32\\cmd.exe";
  return true;
}

// The interpreter's command line: its own name quoted, then /s /c and the
// command in quotes. With /s, cmd takes everything between the first and the
// last quote as the command, whatever quotes the command holds itself.
std::wstring command_line(const std::wstring& interpreter, const std::wstring& command) {
  return L"\"" + interpreter + L"\" /s /c \"" + command + L"\"";
}

}  // namespace

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  UINT page = CP_UTF8;
  int n = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (n <= 0) {
    page = CP_ACP;
    n = MultiByteToWideChar(page, 0, text.data(), size, nullptr, 0);
  }
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(page, page == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0, text.data(), size, out.data(), n);
  return out;
}

std::string utf8(std::wstring_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t ch = text[i];
    if (ch >= 0xD800 && ch <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      ch = 0x10000 + ((ch - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (ch >= 0xD800 && ch <= 0xDFFF) {
      ch = 0xFFFD;
    }
    append_utf8(out, ch);
  }
  return out;
}

void key_wait(bool waiting) {
  g_ctrl_c_key = 0;
  g_key_wait = waiting ? 1 : 0;
}

bool take_ctrl_c() { return g_ctrl_c_key.exchange(0) != 0; }

void serve_termination() {
  if (!g_terminate.load()) return;
  g_terminate = 0;
  pc::exit(1);
}

void serve_pending() {
  console_tick();
  serve_termination();
  if (pc::serve_break()) serve_termination();
}

void set_error(long code) {
  g_error = code;
  g_error_subject.clear();
  g_error_own.clear();
}

void services_reset_for_test() {
  drive_reset_for_test();
  g_break = 0;
  g_terminate = 0;
  common_services_reset_for_test();
}

}  // namespace pc::windows

namespace pc {

using windows::serve_pending;
using windows::set_error;

// This host runs one command at a time.
int max_jobs() { return 1; }
int start_job(const char*) {
  serve_pending();
  set_error(ERROR_NOT_SUPPORTED);
  return -1;
}
int finish_job(int) {
  serve_pending();
  set_error(ERROR_INVALID_HANDLE);
  return -1;
}
int wait_job(int, int) {
  serve_pending();
  set_error(ERROR_INVALID_HANDLE);
  return -1;
}

int system(const char* command) {
  serve_pending();
  std::wstring interpreter;
  if (!windows::interpreter(&interpreter)) return -1;
  if (!command) return GetFileAttributesW(interpreter.c_str()) != INVALID_FILE_ATTRIBUTES;

  std::wstring line = windows::command_line(interpreter, windows::wide(command));
  windows::console_release();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The command shares the console (and the standard handles) and the
  // environment, in the current directory.
  if (!CreateProcessW(interpreter.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    set_error(static_cast<long>(GetLastError()));
    windows::g_error_subject = interpreter;
    windows::console_reclaim();
    return -1;
  }
  CloseHandle(pi.hThread);
  int result = -1;
  DWORD code = 0;
  if (WaitForSingleObject(pi.hProcess, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(pi.hProcess, &code)) {
    // The interpreter ended by Ctrl-C, though this process saw no event.
    if (code == static_cast<DWORD>(STATUS_CONTROL_C_EXIT)) windows::g_break = 1;
    // The return code as the PC's: its low 8 bits.
    result = static_cast<int>(code & 0xFF);
  } else {
    set_error(static_cast<long>(GetLastError()));
  }
  CloseHandle(pi.hProcess);
  windows::console_reclaim();
  serve_pending();
  return result;
}

void sleep(unsigned seconds) {
  serve_pending();
  windows::console_flush();
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    if (now >= end) return;
    const ULONGLONG left = end - now;
    Sleep(static_cast<DWORD>(left < 50 ? left : 50));  // a break is noticed at least this often
    serve_pending();
  }
}

const char* error_text() {
  static std::string text;
  if (windows::g_error == ENMFILE) return "No more files";
  if (!windows::g_error_own.empty()) return windows::g_error_own.c_str();
  wchar_t* message = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(windows::g_error), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                           reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::wstring cause = n ? std::wstring(message, n) : L"Error " + std::to_wstring(windows::g_error);
  if (message) LocalFree(message);
  // One line, without the message's closing full stop.
  while (!cause.empty() && (cause.back() == L'\r' || cause.back() == L'\n' || cause.back() == L' ' || cause.back() == L'.'))
    cause.pop_back();
  for (wchar_t& c : cause)
    if (c == L'\r' || c == L'\n') c = L' ';
  text = windows::utf8(windows::g_error_subject.empty() ? cause : windows::g_error_subject + L": " + cause);
  return text.c_str();
}

int error_code() { return static_cast<int>(windows::g_error); }

}  // namespace pc

namespace pc::host {

bool break_arrived() { return windows::g_break.load() != 0; }
void clear_break() { windows::g_break = 0; }
void break_handler_set(bool installed) { windows::g_handled = installed; }
void before_break() {}

void before_exit() {}
void restore_console() { windows::console_restore(); }
bool output_failed() { return false; }
void write_note(const char* text) { windows::write_note(text); }
[[noreturn]] void end_process(int status) { ExitProcess(static_cast<UINT>(status)); }
void out_of_storage() { windows::set_error(ERROR_NOT_ENOUGH_MEMORY); }

}  // namespace pc::host
