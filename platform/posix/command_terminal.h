// The pseudo-terminal a command run alone gets, and the relay between it and
// the real terminal while the command runs: the command's output goes to the
// real terminal byte for byte and through the tracker; keys go from the real
// terminal (raw while the command runs) to the command's terminal in order,
// where its line discipline makes Ctrl-C, Ctrl-\ and Ctrl-Z the command's
// signals. One pseudo-terminal serves the whole run, so that keys a command
// did not read wait in its input for the next one.
//
// The commands start from a small process of the program's (a fork made at
// the first command) that leads the pseudo-terminal's session, and each
// command is a process group of that session in the terminal's foreground:
// so a Ctrl-Z typed there stops it (a group whose parent is outside its
// session would be orphaned, and the kernel would not stop it), as sudo's
// monitor does. That process starts them, reports their stops and ends,
// and ends when the program does. It is kept on the CPU the program runs on
// (moved there at each start), so that the messages between the two cost a
// switch on one CPU and not a wake on another; each command gets the CPUs
// the program has.
//
// Error convention: nothing here throws. A real terminal that is gone is
// written to no more (its output is dropped); open returns nullptr when no
// pseudo-terminal can be had (the commands then get the real terminal).
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/posix/launch.h"
#include "platform/posix/terminal_input.h"
#include "platform/posix/terminal_tracker.h"

namespace pc::posix {

class CommandTerminal final : public AloneStarter {
 public:
  // A pseudo-terminal for commands run on the real terminal at fd, which
  // they get in place of each of descriptors 0-2 that replace marks (those
  // that are the real terminal), and the session's process.
  static std::unique_ptr<CommandTerminal> open(int fd, bool utf8, const bool replace[3]);
  ~CommandTerminal();
  CommandTerminal(const CommandTerminal&) = delete;
  CommandTerminal& operator=(const CommandTerminal&) = delete;

  // The command side, for the command's new process to make its
  // controlling terminal (close-on-exec itself).
  int slave() const { return slave_; }

  // A command is about to start: its terminal gets the modes and the real
  // terminal's size, and keys go to its input before any typed from now on.
  void prepare(const termios& modes, const std::string& keys);
  // Starts the command on this terminal (AloneStarter), in the current
  // directory, after the handover; its status then comes to wait.
  Started start(const char* shell, const char* command, const Handover& handover) override;
  // Whether commands can start here (the session's process lives).
  bool usable() const { return session_ > 0; }

  // It has started (or failed to); the handover left the real terminal's
  // cursor at x, y (0: unknown) on a screen of columns x rows, whose row r
  // shows the model's row model_rows[r - 1] (TerminalTracker::start).
  // The terminal's colours are those of colours (TerminalTracker::colours_are).
  void begin(int columns, int rows, int x, int y, const pc::Screen* screen = nullptr,
             const std::vector<int>* model_rows = nullptr, const pc::Cell* colours = nullptr);
  // As waitpid(pid, status, WUNTRACED), relaying meanwhile: pid when the
  // command has ended (its output all passed on, the answers to its
  // questions taken out of the real terminal's input) or stopped; -1 with
  // errno EINTR when a signal came, or the error of waitpid.
  pid_t wait(pid_t pid, int* status);
  // Whether the key that makes sig (SIGINT, SIGQUIT) reached the command's
  // terminal while its line discipline made signals of keys.
  bool typed(int sig) const;
  // Whether the real terminal refused output (it has gone).
  bool gone() const { return gone_; }

  // The command was stopped with the program (seen), or the program was
  // stopped alone, and both go on: the command's terminal takes the real
  // terminal's size and the command's groups are continued; after a stop
  // with the command the cursor is unknown (the shell wrote meanwhile).
  void continued(bool seen);
  // The real terminal's size changed: so does the command's (its foreground
  // gets SIGWINCH); the cursor is unknown.
  void resized();
  // Where the command's output had left the cursor when the real terminal
  // was first resized while it ran, when that was known and the command
  // wrote nothing since: the cell the terminal then moved with the rows
  // around it.
  bool cursor_at_resize(int* x, int* y) const;
  // Where the command's output left the cursor when it stopped, false when
  // that is not known. After a stop key typed, the echo of it ("^Z") just
  // before the cursor is the line discipline's: the cursor is taken as
  // before it, so that the program's output goes over the echo.
  bool cursor_at_stop(int* x, int* y);

  // The keys no command read, taken out of the command terminal's input.
  std::string take_unread();
  // Keys typed after the command ended (while the relay waited for the
  // answers to its questions), for the next command.
  std::string take_typed_after() {
    std::string s;
    s.swap(typed_after_);
    return s;
  }
  // The signals the keys typed then make (SIGINT, SIGQUIT, SIGTSTP), in
  // order, which are the program's once the command's end is told: those
  // keys are not among the keys typed after.
  std::vector<int> take_signals_after() {
    std::vector<int> v;
    v.swap(signals_after_);
    return v;
  }

  const TerminalTracker& tracker() const { return tracker_; }
  // The real terminal's cells as the command's output left them.
  TerminalGrid& grid() { return tracker_.grid(); }

  // What the real terminal sends goes through replies first, while they
  // expect an answer to the program's own questions (a late one): so such
  // an answer never reaches the command. Null: nothing is expected.
  void sort_with(Replies* replies) { program_answers_ = replies; }
  // How long the answers to a command's questions may take to come (1 s,
  // more on a slow link).
  void answers_take(int wait_ms) { answer_wait_ms_ = wait_ms; }

 private:
  CommandTerminal(int fd, int master, int slave, bool utf8);
  bool start_session();
  [[noreturn]] void session_main();
  void take_foreground();
  void follow_me();
  bool status_came(pid_t pid, int* status);
  void pass_output(bool* more);
  void pass_keys();
  void take_keys(std::string keys);
  std::string program_sorted(std::string_view input);
  void flush_keys();
  void finish();
  void keep_typed_after(std::string_view keys);
  void count_answers(std::string_view keys);
  void sync_size();

  int fd_;  // the real terminal
  int master_, slave_;
  TerminalTracker tracker_;
  pid_t session_ = -1;  // the session's leader
  int socket_ = -1;     // to it
  struct Area* area_ = nullptr;  // shared with it: what the next start needs
  bool replace_[3] = {false, false, false};
  pid_t running_ = -1;  // the command started last
  bool pinning_ = true;    // the session's process can follow the program
  int session_cpu_ = -1;  // the one CPU it is kept on, once moved
  std::string to_command_;  // keys not yet taken by the command's terminal
  std::string typed_after_;
  std::vector<int> signals_after_;
  termios found_{};  // the modes the command was given: the real terminal's as found
  std::string answer_tail_;  // the start of an answer cut off by a read
  int answers_ = 0;          // answers to the command's questions seen
  bool interrupt_typed_ = false, quit_typed_ = false, suspend_typed_ = false;
  bool gone_ = false;
  // The cursor when the real terminal was first resized during the command
  // (0: unknown, or not resized), and whether the command wrote since.
  int resized_x_ = 0, resized_y_ = 0;
  bool resized_ = false, wrote_since_resize_ = false;
  bool answering_ = true;  // the terminal answered the last command's questions in time
  Replies* program_answers_ = nullptr;
  int answer_wait_ms_ = 1000;
};

// The length of the answer a terminal gives to a question that starts at
// s[0] (a cursor or status report, device attributes, a mode or window
// report: ESC [ ... R/c/n/y/t; an OSC or DCS reply up to its end); 0 when
// s does not start with one; with *partial when s ends before it does.
std::size_t answer_length(std::string_view s, bool* partial);

}  // namespace pc::posix
