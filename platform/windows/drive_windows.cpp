// The drive on this host: its root (KORVEX_DRIVE, else the root of the
// current drive), the drive paths beneath it, the current directory, and the
// directory search.
//
// The drive is set up when it is first needed, so that a run that never
// touches it (the usage message, the help pages) works whatever KORVEX_DRIVE
// holds. The current directory is kept here as names below the root; getcwd
// gives the root's drive letter, ":" and those names.
//
// A directory is entered only along real directories: every name of the path
// is opened without following a reparse point (a link, such as a junction or
// a symbolic link, is refused), and the opened directories cannot be renamed
// or removed until the directory has been made current.
#include <windows.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/drive_host.h"
#include "platform/services.h"
#include "platform/windows/host.h"

namespace pc::windows {
namespace {

// One search in progress.
struct Search final : search_place {
  HANDLE find = INVALID_HANDLE_VALUE;
  int mask = 0;           // -1 once the last entry was given and the read then failed
  WIN32_FIND_DATAW data;  // the entry to look at next
};

struct Drive {
  bool ready = false;
  bool failed = false;
  std::wstring root;                // the root's host path without a trailing "\" ("K:" for K:\)
  char letter = 'C';                // the drive letter getcwd gives
  std::vector<std::wstring> names;  // the current directory below the root
  bool outside = false;             // the current directory is the starting one, outside the root
  std::wstring start_host;          // that directory's host path
  std::string start_text;           // what getcwd gives there, and chdir takes back
  std::string text;                 // what getcwd gives; empty: not made yet
};

// The longest host path that can be current: MAX_PATH less the "\" the host
// appends and the terminator.
constexpr std::size_t kLongestCurrent = MAX_PATH - 2;

Drive g_drive;

std::wstring host_path(const Drive& d, const std::vector<std::wstring>& names, std::size_t count) {
  std::wstring path = d.root;
  if (count == 0) return path + L"\\";
  for (std::size_t i = 0; i < count; ++i) path += L"\\" + names[i];
  return path;
}

// The form of a host path that the host takes at any length and name for name
// ("\\?\" in front: no name is changed or read as a device).
std::wstring literal_form(const std::wstring& path) {
  if (path.compare(0, 4, L"\\\\?\\") == 0) return path;
  if (path.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + path.substr(2);
  return L"\\\\?\\" + path;
}

const std::string& current_text(Drive& d) {
  if (d.outside) return d.start_text;
  if (d.text.empty()) {
    d.text = {d.letter, ':', '\\'};
    for (std::size_t i = 0; i < d.names.size(); ++i) {
      if (i > 0) d.text += '\\';
      d.text += utf8(d.names[i]);
    }
  }
  return d.text;
}

[[noreturn]] void stop_drive(Drive& d, const std::string& message) {
  d.failed = true;
  stop_with(message.c_str());
}

std::wstring current_directory() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  std::wstring here(n, L'\0');
  n = GetCurrentDirectoryW(n, here.data());
  here.resize(n);
  return here;
}

// The root of the drive that holds the path: "X:" or "\\server\share".
std::wstring drive_root_of(const std::wstring& path) {
  if (path.size() >= 2 && path[1] == L':') return path.substr(0, 2);
  if (path.compare(0, 2, L"\\\\") == 0) {
    std::size_t server = path.find(L'\\', 2);
    if (server == std::wstring::npos) return path;
    std::size_t share = path.find(L'\\', server + 1);
    return share == std::wstring::npos ? path : path.substr(0, share);
  }
  return path;
}

// An environment variable's value as UTF-8; empty when it is unset.
std::string environment_value(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring text(n, L'\0');
  n = GetEnvironmentVariableW(name, text.data(), n);
  text.resize(n);
  return utf8(text);
}

std::string windows_message(DWORD code) {
  set_error(static_cast<long>(code));
  return error_text();
}

// A plain path for one in the literal form with a drive letter ("\\?\C:\x").
std::wstring without_literal_prefix(std::wstring path) {
  if (path.compare(0, 4, L"\\\\?\\") == 0 && path.size() >= 6 && path[5] == L':') path.erase(0, 4);
  return path;
}

const char kNetworkReason[] = " is a network path: cmd.exe cannot run a command there";

void start_drive(Drive& d) {
  std::wstring here = without_literal_prefix(current_directory());
  if (here.empty()) stop_drive(d, "The current directory cannot be found: " + windows_message(GetLastError()));
  while (here.size() > 3 && here.back() == L'\\') here.pop_back();
  const std::string named = environment_value(L"KORVEX_DRIVE");
  if (!named.empty()) {
    std::wstring given = wide(named);
    DWORD n = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    std::wstring full(n, L'\0');
    n = n ? GetFullPathNameW(given.c_str(), n, full.data(), nullptr) : 0;
    full.resize(n);
    full = without_literal_prefix(full);
    if (network_path(full) || network_path(given))
      stop_drive(d, "KORVEX_DRIVE \"" + named + "\"" + kNetworkReason);
    DWORD attributes = n ? GetFileAttributesW(literal_form(full).c_str()) : INVALID_FILE_ATTRIBUTES;
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      DWORD e = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_DIRECTORY;
      stop_drive(d, "KORVEX_DRIVE \"" + named + "\" is not a readable directory: " + windows_message(e));
    }
    while (!full.empty() && full.back() == L'\\') full.pop_back();
    d.root = full;
  } else {
    if (network_path(here)) stop_drive(d, "The current directory " + utf8(here) + kNetworkReason);
    d.root = drive_root_of(here);
  }
  if (d.root.size() >= 2 && d.root[1] == L':' && d.root[0] < 128) d.letter = static_cast<char>(std::toupper(d.root[0]));

  // The starting directory's names below the root, or outside it.
  const std::wstring& root = d.root;
  std::wstring rest;
  if (here.size() >= root.size() && _wcsnicmp(here.c_str(), root.c_str(), root.size()) == 0 &&
      (here.size() == root.size() || here[root.size()] == L'\\')) {
    rest = here.substr(root.size());
    std::size_t at = 0;
    while (at < rest.size()) {
      std::size_t end = rest.find(L'\\', at);
      if (end == std::wstring::npos) end = rest.size();
      if (end > at) d.names.push_back(rest.substr(at, end - at));
      at = end + 1;
    }
  } else {
    d.outside = true;
    d.start_host = here;
    d.start_text = utf8(here);
  }
  d.ready = true;
}

Drive* drive() {
  if (g_drive.failed) return nullptr;
  if (!g_drive.ready) start_drive(g_drive);
  return &g_drive;
}

// Whether the host would take the name as it stands in a plain path: no
// character a Windows name cannot hold, and no trailing dot or blank (which a
// plain path drops, naming another directory).
bool plain_name(const std::wstring& name) {
  for (wchar_t c : name)
    if (c < 0x20 || std::wcschr(L"<>:\"|?*/\\", c)) return false;
  return !name.empty() && name.back() != L'.' && name.back() != L' ';
}

// The names of a drive path, from the root; false with the reason set for a
// path on another drive, a name the host cannot take, or a relative path
// while the current directory is outside the drive. Only "\" separates names:
// a "/" stands for a "\" inside a name found on the drive (a Linux name seen
// through wine), which no Windows name can hold, so that such a name is never
// taken apart into a path.
bool resolve(const Drive& d, const char* path, std::vector<std::wstring>* names) {
  const char* p = path;
  if (((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':') {
    if ((p[0] & ~0x20) != d.letter) {
      set_error(ERROR_PATH_NOT_FOUND);
      return false;
    }
    p += 2;
  }
  if (*p == '\\') {
    names->clear();
  } else if (d.outside) {
    set_error(ERROR_PATH_NOT_FOUND);
    return false;
  } else {
    *names = d.names;
  }
  const std::wstring rest = wide(p);
  std::size_t at = 0;
  while (at <= rest.size()) {
    std::size_t end = rest.find(L'\\', at);
    if (end == std::wstring::npos) end = rest.size();
    std::wstring name = rest.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == L".") continue;
    if (name == L"..") {
      if (!names->empty()) names->pop_back();
      continue;
    }
    if (!plain_name(name)) {
      set_error(ERROR_INVALID_NAME);
      return false;
    }
    names->push_back(name);
  }
  return true;
}

// Opens the directory without following a reparse point, so that it cannot be
// renamed or removed while the handle is held. Returns the handle, or
// INVALID_HANDLE_VALUE with the reason set (a link or a file is not a
// directory here; a reparse point of another kind, such as a cloud
// placeholder or a deduplicated folder, is the directory itself).
HANDLE hold_directory(const std::wstring& path) {
  const std::wstring literal = literal_form(path);
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = CreateFileW(literal.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION)
    h = CreateFileW(literal.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    set_error(static_cast<long>(GetLastError()));
    return h;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    set_error(static_cast<long>(GetLastError()));
    CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  }
  bool directory = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  if (directory && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    directory = GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
                !is_link(tag.FileAttributes, tag.ReparseTag);
  }
  if (!directory) {
    set_error(ERROR_DIRECTORY);
    CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

// Makes the host path current and checks that the host took it as it stands.
bool enter(const std::wstring& path) {
  const std::wstring before = current_directory();
  if (!SetCurrentDirectoryW(path.c_str())) {
    set_error(static_cast<long>(GetLastError()));
    return false;
  }
  std::wstring now = current_directory();
  std::wstring want = path;
  while (now.size() > 3 && now.back() == L'\\') now.pop_back();
  while (want.size() > 3 && want.back() == L'\\') want.pop_back();
  if (now.size() != want.size() || _wcsicmp(now.c_str(), want.c_str()) != 0) {
    SetCurrentDirectoryW(before.c_str());
    set_error(ERROR_INVALID_NAME);
    return false;
  }
  return true;
}

void end_search(Search* s) {
  if (s->find != INVALID_HANDLE_VALUE) FindClose(s->find);
  delete s;
}

// Whether the search returns the entry: files, and hidden entries and
// directories as the mask asks; never a system entry or a link (a reparse
// point that names another place: a junction, a symbolic link, a mounted
// volume), which is not entered. For a reparse point the search gives the
// tag in dwReserved0.
bool wanted(const WIN32_FIND_DATAW& f, int mask) {
  const DWORD a = f.dwFileAttributes;
  if (a & (FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DEVICE)) return false;
  if (is_link(a, f.dwReserved0)) return false;
  if ((a & FILE_ATTRIBUTE_HIDDEN) && !(mask & FA_HIDDEN)) return false;
  if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(mask & FA_DIREC)) return false;
  return true;
}

// Fills the record with the next entry the mask wants: 0, or -1 with the
// error recorded at the end.
int next_entry(Search* s, ffblk* record) {
  if (s->find == INVALID_HANDLE_VALUE) {
    // The last entry was given before.
    set_error(s->mask == -1 ? ERROR_READ_FAULT : ENMFILE);
    return -1;
  }
  for (;;) {
    const WIN32_FIND_DATAW& f = s->data;
    bool taken = false;
    if (wanted(f, s->mask)) {
      if (!record_name(f.cFileName, record->ff_name, sizeof record->ff_name)) {
        // Never the case for a name the host can hold; were it one, the
        // directory is reported as unread rather than shown without it.
        set_error(ERROR_FILENAME_EXCED_RANGE);
        return -1;
      }
      record->ff_attrib = static_cast<unsigned char>(f.dwFileAttributes & 0x3F);
      taken = true;
    }
    const bool more = FindNextFileW(s->find, &s->data) != 0;
    const DWORD why = more ? 0 : GetLastError();
    if (taken) {
      if (!more) {
        // Given now; the next call finds the end.
        FindClose(s->find);
        s->find = INVALID_HANDLE_VALUE;
        if (why != ERROR_NO_MORE_FILES) s->mask = -1;  // the read failed: say so at the next call
      }
      return 0;
    }
    if (!more) {
      if (why == ERROR_NO_MORE_FILES)
        set_error(ENMFILE);
      else
        set_error(static_cast<long>(why));
      return -1;
    }
  }
}

}  // namespace

bool is_link(unsigned long attributes, unsigned long reparse_tag) {
  // Tag 0 is no tag: wine gives it for a Linux symbolic link.
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (reparse_tag == 0 || IsReparseTagNameSurrogate(reparse_tag));
}

bool network_path(std::wstring_view path) {
  // "\\server\share", "\\?\UNC\server\share", and devices ("\\.\"): a
  // current directory that cmd refuses, starting in the Windows folder
  // instead. A drive letter in the literal form ("\\?\C:\") is a drive.
  auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (path.size() < 2 || !separator(path[0]) || !separator(path[1])) return false;
  return !(path.size() >= 6 && path[2] == L'?' && separator(path[3]) && path[5] == L':');
}

bool record_name(const wchar_t* host_name, char* to, std::size_t size) {
  std::string name = utf8(host_name);
  if (name.size() >= size) return false;
  for (char& c : name)
    if (c == '\\') c = '/';
  std::memcpy(to, name.c_str(), name.size() + 1);
  return true;
}

void drive_reset_for_test() {
  end_searches_for_test();
  g_drive = Drive{};
}

}  // namespace pc::windows

namespace pc {

using windows::serve_pending;
using windows::set_error;

search_place* host::begin_search(const char* pattern, int mask) {
  windows::Drive* d = windows::drive();
  if (!d) {
    set_error(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  std::wstring where = d->outside ? d->start_host : windows::host_path(*d, d->names, d->names.size());
  if (where.back() != L'\\') where += L'\\';
  const std::wstring query = windows::literal_form(where + windows::wide(pattern && *pattern ? pattern : "*.*"));
  auto* s = new windows::Search;
  s->mask = mask;
  s->find = FindFirstFileExW(query.c_str(), FindExInfoBasic, &s->data, FindExSearchNameMatch, nullptr,
                             FIND_FIRST_EX_LARGE_FETCH);
  if (s->find == INVALID_HANDLE_VALUE) {
    DWORD why = GetLastError();
    delete s;
    set_error(why == ERROR_FILE_NOT_FOUND || why == ERROR_NO_MORE_FILES ? ENMFILE : static_cast<long>(why));
    return nullptr;
  }
  return s;
}

int host::next_entry(search_place* place, ffblk* record) {
  return windows::next_entry(static_cast<windows::Search*>(place), record);
}

void host::end_search(search_place* place) { windows::end_search(static_cast<windows::Search*>(place)); }

void host::serve_pending() { windows::serve_pending(); }
void host::no_more_entries() { set_error(ENMFILE); }
void host::buffer_too_small() { set_error(ERROR_INSUFFICIENT_BUFFER); }

const std::string* host::current_drive_path() {
  windows::Drive* d = windows::drive();
  if (!d) {
    set_error(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  return &windows::current_text(*d);
}

int chdir(const char* path) {
  serve_pending();
  if (!path || !*path) {
    set_error(ERROR_PATH_NOT_FOUND);
    return -1;
  }
  windows::Drive* d = windows::drive();
  if (!d) {
    set_error(ERROR_PATH_NOT_FOUND);
    return -1;
  }
  if (!d->start_text.empty() && std::strcmp(d->start_text.c_str(), path) == 0) {
    if (!windows::enter(d->start_host)) return -1;
    d->outside = true;
    return 0;
  }
  std::vector<std::wstring> names;
  if (!windows::resolve(*d, path, &names)) return -1;
  const std::wstring target = windows::host_path(*d, names, names.size());
  // A longer current directory is taken by SetCurrentDirectoryW under wine,
  // but a command started there runs in the Windows directory instead; on
  // Windows it cannot be current at all.
  if (target.size() > windows::kLongestCurrent ||
      windows::utf8(target).size() + 3 >= static_cast<std::size_t>(MAXPATH)) {
    set_error(ERROR_FILENAME_EXCED_RANGE);
    return -1;
  }
  // Every directory on the way, held until the last one is current.
  std::vector<HANDLE> held;
  bool ok = true;
  for (std::size_t i = 1; i <= names.size() && ok; ++i) {
    HANDLE h = windows::hold_directory(windows::host_path(*d, names, i));
    if (h == INVALID_HANDLE_VALUE)
      ok = false;
    else
      held.push_back(h);
  }
  if (ok) ok = windows::enter(target);
  for (HANDLE h : held) CloseHandle(h);
  if (!ok) return -1;
  d->names.swap(names);
  d->outside = false;
  d->text.clear();
  return 0;
}

}  // namespace pc
