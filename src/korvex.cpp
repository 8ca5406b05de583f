// KORVEX! runs one command once in every directory of the current drive:
// first in the root, then level by level (breadth first), inside a framed
// text window below the title line.
//
// The functions, in the order of a run:
//   main              the command line, Ctrl-Break, the screen, then the
//                     usage message, the help pages, or the scan and the run
//   Read_Command_Line the options (-j N, help, version) and the command
//   Set_Up            the title, the double-line frame and the output window
//   Usage             the usage message, when no command was given
//   Help              the two help pages
//   Read_Sub_Directory_System  the breadth-first scan that builds the list
//   New_Sub           one empty directory record
//   Sub_Name          the absolute path of the record under Subs
//   Report_Skip       a directory that cannot be entered or read
//   Process_All_Subs  the run phase, through
//   Run_One_At_A_Time   one command at a time, or
//   Run_Side_By_Side    several commands at once
//   CTRL_Handle       Ctrl-Break: the message, a pause, exit(1)
//   Exit_Function     every exit: the starting directory again, the frame removed
//
// The directory list is a singly linked list in breadth-first order that is
// also the scan's work queue: the scan walks it from the root while it appends
// the directories it finds at the tail. Records are never freed.
#include "platform/console.h"
#include "platform/services.h"

// One directory of the list. Name points into storage of the record's own:
// one flag byte, Name[-1], then the name stored reversed and terminated. The
// flag is set when the scan could not enter the directory, so that the run
// phase neither runs the command there nor reports it again.
struct Sub {
  char* Name;   // the name, stored reversed; "\" in the root; null (empty) in the tail
  Sub* Next;    // the following record; null only in the tail
  Sub* Parent;  // the directory that holds this one; null in the root and the tail
};

Sub* Subs = nullptr;              // the list cursor
char Starting_Sub[pc::MAXPATH];   // drive and directory current at start
short Inital_Y = 0;               // screen row of the frame's top border; 0: no frame

static int Skipped = 0;            // directories that could not be entered or read
static char First_Skip[pc::MAXPATH + 64];

void Exit_Function();
static pc::exit_routine Exit_Entry(Exit_Function, 100);

static const char* Name_Of(const Sub* Record) { return Record->Name ? Record->Name : ""; }

// Appends From to the text in To, within Size bytes. A text too long for the
// room left keeps its start and its last 64 bytes (where a reason stands),
// with "..." between them.
static void Append(char* To, std::size_t Size, const char* From) {
  std::size_t Length = pc::strlen(To);
  std::size_t Wanted = pc::strlen(From);
  const std::size_t Tail = 64;
  if (Length + Wanted + 1 <= Size || Size < Length + Tail + 3 + 1 + 1) {
    while (*From && Length + 1 < Size) To[Length++] = *From++;
  } else {
    std::size_t Head = Size - 1 - Length - 3 - Tail;
    for (std::size_t I = 0; I < Head; ++I) To[Length++] = From[I];
    for (int I = 0; I < 3; ++I) To[Length++] = '.';
    for (std::size_t I = Wanted - Tail; I < Wanted; ++I) To[Length++] = From[I];
  }
  To[Length] = '\0';
}

// Ends the run on an error of this host's own (storage, interpreter): the
// message in the window and, after the screen has been put back, on the
// terminal's last lines.
[[noreturn]] static void Stop(const char* What, const char* Why) {
  static char Text[pc::MAXPATH + 256];
  Text[0] = '\0';
  Append(Text, sizeof Text, What);
  Append(Text, sizeof Text, ": ");
  Append(Text, sizeof Text, Why);
  pc::textcolor(7);
  pc::cprintf("%s\r\n", Text);
  pc::exit_note(pc::NOTE_STOP, Text);
  pc::exit(1);
}

Sub* New_Sub() {
  Sub* Record = static_cast<Sub*>(pc::allocate(sizeof(Sub)));
  if (!Record) Stop("Out of storage while reading the directories", pc::error_text());
  return Record;
}

// Stores the name reversed in the record, behind its flag byte (clear).
static void Store_Name(Sub* Record, const char* Name) {
  const std::size_t Size = pc::strlen(Name);
  char* Storage = static_cast<char*>(pc::allocate(1 + Size + 1));
  if (!Storage) Stop("Out of storage while reading the directories", pc::error_text());
  Record->Name = Storage + 1;
  for (std::size_t I = 0; I < Size; ++I) Record->Name[I] = Name[Size - 1 - I];
}

static void Mark_Unentered(Sub* Record) { Record->Name[-1] = 1; }
static bool Unentered(const Sub* Record) { return Record->Name[-1] == 1; }

// The absolute path of the record under Subs: from the directory up to the
// root, each reversed name and a "\" appended, then the whole text reversed
// once, which puts every name right and in root-to-directory order. A path
// that does not fit keeps its directory end behind "...", so that it begins
// with "." where every whole path begins with "\".
char* Sub_Name() {
  static char Path[pc::MAXPATH];
  if (Name_Of(Subs)[0] == '\\') {
    pc::strcpy(Path, "\\");
    return Path;
  }
  std::size_t Length = 0;
  for (const Sub* Up = Subs; Name_Of(Up)[0] != '\\'; Up = Up->Parent) {
    const char* Name = Name_Of(Up);
    const std::size_t Size = pc::strlen(Name);
    if (Length + Size + 1 + 3 >= sizeof Path) {
      pc::strcpy(Path + Length, "...");
      Length += 3;
      break;
    }
    pc::strcpy(Path + Length, Name);
    Length += Size;
    Path[Length++] = '\\';
  }
  Path[Length] = '\0';
  return pc::strrev(Path);
}

// Whether Sub_Name gave the whole path, not one cut to fit its buffer.
static bool Whole(const char* Path) { return Path[0] == '\\'; }

static void Append_Number(char* Text, int Number) {
  char Digits[16];
  int Count = 0;
  do {
    Digits[Count++] = static_cast<char>('0' + Number % 10);
    Number /= 10;
  } while (Number > 0);
  Digits[Count] = '\0';
  pc::strcat(Text, pc::strrev(Digits));
}

// A directory that cannot be entered or read: one line in the window, and the
// count with the first one for the line that stands after the end.
static void Report_Skip(const char* Doing, const char* Path, const char* Why) {
  pc::textcolor(7);
  pc::cprintf("%s %s: %s", Doing, Path, Why);
  pc::clreol();
  pc::cprintf("\r\n");
  if (Skipped++ == 0) {
    Append(First_Skip, sizeof First_Skip, Path);
    Append(First_Skip, sizeof First_Skip, ": ");
    Append(First_Skip, sizeof First_Skip, Why);
  }
  static char Summary[sizeof First_Skip + 64];
  Summary[0] = '\0';
  Append_Number(Summary, Skipped);
  Append(Summary, sizeof Summary,
         Skipped == 1 ? " directory could not be entered or read (first: "
                      : " directories could not be entered or read (first: ");
  Append(Summary, sizeof Summary, First_Skip);
  Append(Summary, sizeof Summary, ")");
  pc::exit_note(pc::NOTE_SUMMARY, Summary);
}

// Makes the directory of the path Sub_Name gave current. False, with the
// directory reported, when its path does not fit or it cannot be entered.
static bool Enter_Sub(const char* Path) {
  if (!Whole(Path)) {
    Report_Skip("Cannot enter", Path, "File name too long");
    return false;
  }
  if (pc::chdir(Path) != 0) {
    Report_Skip("Cannot enter", Path, pc::error_text());
    return false;
  }
  return true;
}

// The run phase with several commands at once: the commands start in list
// order, each in its own directory as soon as fewer than Jobs run, while up
// to Ring directories wait for their turn (a command that has ended waits
// with its output kept). Each directory's turn shows its path, then its
// command's whole output (or why it could not be entered), in list order;
// the oldest turn's output is shown as it arrives.
struct Turn {
  Sub* Record;
  int Job;    // the command running for it; -1: none
  char* Why;  // why it could not be entered; empty when it was
};

static Turn* Turns = nullptr;  // a ring of Ring turns, Waiting of them from Oldest on
static int Ring = 0, Oldest = 0, Waiting = 0;
static bool Begun = false;     // the oldest turn's path has been shown

// The oldest turn begins: its path, and why it could not be entered.
static void Begin_Turn() {
  const Turn& Now = Turns[Oldest];
  Subs = Now.Record;
  const char* Path = Sub_Name();
  pc::cprintf("%s\r\n", Path);
  if (Now.Why[0]) Report_Skip("Cannot enter", Path, Now.Why);
  Begun = true;
}

// The oldest turn ends with its command's whole output.
static void End_Turn() {
  if (!Begun) Begin_Turn();
  const Turn& Now = Turns[Oldest];
  if (Now.Job >= 0 && pc::finish_job(Now.Job) == -1)
    Stop("Cannot start the command interpreter", pc::error_text());
  Oldest = (Oldest + 1) % Ring;
  --Waiting;
  Begun = false;
}

// Waits until one more command may run; meanwhile the oldest turn shows
// its output, and each turn whose command is over ends.
static void Make_Room(int Jobs) {
  for (;;) {
    while (Waiting > 0 && Turns[Oldest].Job < 0) End_Turn();
    if (Waiting > 0 && !Begun) Begin_Turn();
    const int Over = pc::wait_job(Waiting > 0 ? Turns[Oldest].Job : -1, Jobs);
    if (Over == 0) return;
    if (Over == -1) Stop("Cannot start the command interpreter", pc::error_text());
    End_Turn();
  }
}

static void Run_Side_By_Side(const char* Command, int Jobs, Sub* Root) {
  const std::size_t Why_Size = 256;
  Ring = pc::job_turns(Jobs);
  Turns = static_cast<Turn*>(pc::allocate(sizeof(Turn) * static_cast<std::size_t>(Ring)));
  if (!Turns) Stop("Out of storage", pc::error_text());
  for (int I = 0; I < Ring; ++I) {
    Turns[I].Why = static_cast<char*>(pc::allocate(Why_Size));
    if (!Turns[I].Why) Stop("Out of storage", pc::error_text());
  }
  for (Sub* Record = Root; Record->Next != nullptr; Record = Record->Next) {
    if (!Unentered(Record)) Make_Room(Jobs);
    if (Waiting == Ring) End_Turn();
    Turn& Next = Turns[(Oldest + Waiting++) % Ring];
    Next.Record = Record;
    Next.Job = -1;
    Next.Why[0] = '\0';
    if (Unentered(Record)) continue;
    Subs = Record;
    const char* Path = Sub_Name();
    if (!Whole(Path)) {
      Append(Next.Why, Why_Size, "File name too long");
    } else if (pc::chdir(Path) != 0) {
      Append(Next.Why, Why_Size, pc::error_text());
    } else if ((Next.Job = pc::start_job(Command)) < 0) {
      // The run stops here, once the commands before it have ended.
      static char Why[pc::MAXPATH + 64];
      Why[0] = '\0';
      Append(Why, sizeof Why, pc::error_text());
      --Waiting;
      while (Waiting > 0) End_Turn();
      Subs = Record;
      pc::cprintf("%s\r\n", Sub_Name());
      Stop("Cannot start the command interpreter", Why);
    }
  }
  while (Waiting > 0) End_Turn();
}

// The rest of Text after Start, when Text begins with it; else null.
static const char* After(const char* Text, const char* Start) {
  for (; *Start; ++Text, ++Start)
    if (*Text != *Start) return nullptr;
  return Text;
}

// What the command line asks for. Options come before the command, in the
// usual getopt forms: -j N, -jN, --jobs N and --jobs=N (a repeated one: the
// last counts); -h and --help ask for the help pages, --version for the
// version, and nothing after them is looked at. "--" ends the options, and
// so does the first argument that does not begin with "-" (or is "-" alone):
// that one is the command. The words after the command are ignored.
enum Road { Run_Road, Help_Road, Version_Road, Refused_Road };

struct Command_Line {
  Road Way = Run_Road;
  int Jobs = 1;               // commands at once
  char* Command = nullptr;    // null: none given
  char Refusal[256] = "";     // Refused_Road: the one line that says why
  char Ignored[512] = "";     // the words after the command when one looks like an option
};

// Whether an argument looks like an option: "-" and more.
static bool Option_Like(const char* Word) { return Word[0] == '-' && Word[1] != '\0'; }

// The number of commands that run at once, from the value of the option
// Name (null: none followed it): 1 to MAX_JOBS, as far as this host runs them.
// False, with the refusal in Line, for anything else.
static bool Jobs_Value(const char* Name, const char* Value, Command_Line& Line) {
  int Jobs = 0;
  bool Number = Value && *Value;
  for (const char* P = Value; Number && *P; ++P) {
    if (*P < '0' || *P > '9' || Jobs > pc::MAX_JOBS) Number = false;
    else Jobs = Jobs * 10 + (*P - '0');
  }
  Append(Line.Refusal, sizeof Line.Refusal, Name);
  if (!Number || Jobs < 1 || Jobs > pc::MAX_JOBS) {
    Append(Line.Refusal, sizeof Line.Refusal, Value ? ": not a number from 1 to " : ": needs a number from 1 to ");
    Append_Number(Line.Refusal, pc::MAX_JOBS);
    if (Value) {
      Append(Line.Refusal, sizeof Line.Refusal, ": ");
      Append(Line.Refusal, sizeof Line.Refusal, Value);
    }
  } else if (Jobs > pc::max_jobs()) {
    Append(Line.Refusal, sizeof Line.Refusal, ": this system runs one command at a time");
  } else {
    Line.Refusal[0] = '\0';
    Line.Jobs = Jobs;
    return true;
  }
  Line.Way = Refused_Road;
  return false;
}

// Refuses the option that this program does not have: the first Size bytes
// of Name.
static void Refuse_Unknown(const char* Name, std::size_t Size, Command_Line& Line) {
  char Option[64];
  std::size_t Length = 0;
  for (; Length < Size && Length + 1 < sizeof Option; ++Length) Option[Length] = Name[Length];
  Option[Length] = '\0';
  Append(Line.Refusal, sizeof Line.Refusal, Option);
  Append(Line.Refusal, sizeof Line.Refusal,
         ": unknown option (a command that begins with \"-\" goes after \"--\")");
  Line.Way = Refused_Road;
}

// Reads the options and the command; stops at the first option refused.
static Command_Line Read_Command_Line(int argc, char** argv) {
  Command_Line Line;
  int At = 1;
  for (; At < argc && Option_Like(argv[At]); ++At) {
    const char* Word = argv[At];
    if (pc::strcmp(Word, "--") == 0) {
      ++At;
      break;
    }
    if (Word[1] == '-') {
      // A long option, its value after "=" or in the next argument.
      const char* Name = Word + 2;
      const char* Equals = Name;
      while (*Equals && *Equals != '=') ++Equals;
      const std::size_t Size = static_cast<std::size_t>(Equals - Name);
      const char* Value = *Equals ? Equals + 1 : nullptr;
      auto Is = [&](const char* Long) { return pc::strlen(Long) == Size && After(Name, Long); };
      if (Is("jobs")) {
        if (!Value && At + 1 < argc) Value = argv[++At];
        if (!Jobs_Value("--jobs", Value, Line)) return Line;
      } else if (Is("help") || Is("version")) {
        if (Value) {
          Append(Line.Refusal, sizeof Line.Refusal, Is("help") ? "--help" : "--version");
          Append(Line.Refusal, sizeof Line.Refusal, ": takes no value");
          Line.Way = Refused_Road;
        } else {
          Line.Way = Is("help") ? Help_Road : Version_Road;
        }
        return Line;
      } else {
        Refuse_Unknown(Word, static_cast<std::size_t>(Equals - Word), Line);
        return Line;
      }
      continue;
    }
    // Short options, several in one argument; -j takes the rest of it, or
    // the next argument, as its value.
    for (const char* Letter = Word + 1; *Letter; ++Letter) {
      if (*Letter == 'h') {
        Line.Way = Help_Road;
        return Line;
      }
      if (*Letter != 'j') {
        const char Option[] = {'-', *Letter};
        Refuse_Unknown(Option, sizeof Option, Line);
        return Line;
      }
      const char* Value = Letter[1] ? Letter + 1 : At + 1 < argc ? argv[++At] : nullptr;
      if (!Jobs_Value("-j", Value, Line)) return Line;
      break;
    }
  }
  if (At < argc) Line.Command = argv[At];
  // The words after it, one blank between them, when one looks like an
  // option: joined whole first, so that a text too long keeps its end.
  bool Looks = false;
  std::size_t Size = 1;
  for (int Word = At + 1; Word < argc; ++Word) {
    Looks = Looks || Option_Like(argv[Word]);
    Size += pc::strlen(argv[Word]) + 1;
  }
  char* Joined = Looks ? static_cast<char*>(pc::allocate(Size)) : nullptr;
  if (Joined) {
    std::size_t Length = 0;
    for (int Word = At + 1; Word < argc; ++Word) {
      if (Length > 0) Joined[Length++] = ' ';
      for (const char* P = argv[Word]; *P; ++P) Joined[Length++] = *P;
    }
    Append(Line.Ignored, sizeof Line.Ignored, Joined);
  }
  return Line;
}

// One border row of the frame: its corners and the double line between them,
// one character at a time.
static void Border_Row(int Row, int Left, int Right, int Width) {
  pc::gotoxy(1, Row);
  pc::putch(Left);
  for (int Column = 2; Column < Width; ++Column) pc::putch(205);
  pc::putch(Right);
}

void Set_Up() {
  pc::text_info Info;
  pc::gettextinfo(&Info);
  const int Width = Info.screenwidth < 80 ? Info.screenwidth : 80;

  pc::textbackground(1);
  pc::textcolor(14);
  pc::cprintf("\r\n   KORVEX! V2.6");
  pc::cprintf("\r\n");
  if (Info.linemode) {
    // A line printer gets the title and no frame.
    pc::textbackground(0);
    pc::textcolor(7);
    return;
  }
  for (int Line = 0; Line < 11; ++Line) pc::cprintf("\r\n");
  Inital_Y = static_cast<short>(pc::wherey() - 11);

  pc::textcolor(15);
  Border_Row(Inital_Y, 201, 187, Width);
  for (int Row = Inital_Y + 1; Row <= Inital_Y + 9; ++Row) {
    pc::gotoxy(1, Row);
    pc::putch(186);
    pc::gotoxy(Width, Row);
    pc::putch(186);
  }
  Border_Row(Inital_Y + 10, 200, 188, Width);

  pc::window(2, Inital_Y + 1, Width - 1, Inital_Y + 9);
  pc::textbackground(0);
  pc::textcolor(7);
  pc::clrscr();
}

[[noreturn]] static void Help() {
  pc::textcolor(7);
  pc::cprintf("\r\nKORVEX V2.6 On-Line Help\r\n");
  pc::cprintf("\r\nKORVEX is quite simple actually.\r\n");
  pc::cprintf("All it does is execute the command passed on the command\r\n");
  pc::cprintf("line in every subdirectory on the default hard drive.\r\n");
  pc::textcolor(14);
  short Prompt_Row = static_cast<short>(pc::wherey());
  pc::cprintf("<< Hit Any Key to Continue >>");
  pc::getch();
  pc::gotoxy(1, Prompt_Row);
  pc::textcolor(7);
  pc::cprintf("\r\nPass the command within \"'s if the command is more then\r\n");
  pc::cprintf("one word.\r\n");
  pc::cprintf("\r\nExamples :\r\n");
  pc::cprintf("   KORVEX DIR\r\n");
  pc::cprintf("   KORVEX \"DIR /P\"\r\n");
  pc::cprintf("   KORVEX \"DS NED > NUL\"   - Personal favorite!\r\n");
  pc::textcolor(14);
  pc::cprintf("<< Hit Any Key to Continue >>\r\n");
  pc::getch();
  pc::exit(0);
}

// The usage message, when no command was given; a key ends it.
[[noreturn]] static void Usage() {
  pc::textcolor(7);
  pc::cprintf("\r\nERROR : No Specified Command!\r\n");
  pc::cprintf("Please Re-execute using the following form :\r\n");
  pc::cprintf("KORVEX \"command\"\r\n");
  pc::textcolor(14);
  pc::cprintf("<< Hit Any Key to Continue >>");
  pc::getch();
  pc::exit(1);
}

int CTRL_Handle() {
  pc::cprintf("\r\nControl BREAK was pressed... EXITING Program...");
  pc::sleep(1);
  pc::exit(1);
}

void Exit_Function() {
  pc::chdir(Starting_Sub);
  if (Inital_Y == 0) return;  // no frame was drawn
  // The frame's rows go: the window is every row but the last, and eleven
  // deletions at the frame's top border pull up what stood below it. A
  // console that has become a line printer removed the frame itself.
  pc::text_info Info;
  pc::gettextinfo(&Info);
  if (Info.linemode) return;
  pc::window(1, 1, Info.screenwidth, Info.screenheight - 1);
  pc::gotoxy(1, Inital_Y);
  for (int Line = 0; Line < 11; ++Line) pc::delline();
}

// The breadth-first scan, from the root: the list is made (the root record
// and the empty tail behind it), then each record's directory is searched
// and every directory found appended at the tail, each name shown on the
// progress row. A directory that cannot be entered is not searched. Returns
// the root record; the current directory is the last one entered.
static Sub* Read_Sub_Directory_System() {
  const bool Root_Entered = pc::chdir("\\") == 0;
  Sub* Root = New_Sub();
  Subs = Root;
  Store_Name(Root, "\\");
  Root->Next = New_Sub();
  Subs = Root->Next;
  Sub* Tail = Subs;
  Sub* Scanned = Root;

  pc::textcolor(15);
  pc::cprintf("\r\nReading Sub Directory System\r\n");
  pc::textcolor(7);

  bool Entered = Root_Entered;
  if (!Entered) {
    Report_Skip("Cannot enter", "\\", pc::error_text());
    Mark_Unentered(Root);
  }
  pc::ffblk Found{};
  for (;;) {
    Subs = Tail;
    if (Entered) {
      int Result = pc::findfirst("*.*", &Found, pc::FA_HIDDEN | pc::FA_DIREC);
      if (Result != 0 && pc::error_code() != pc::ENMFILE) {
        Subs = Scanned;
        Report_Skip("Cannot read", Sub_Name(), pc::error_text());
        Subs = Tail;
      }
      while (Result == 0) {
        if (Found.ff_name[0] != '.' && (Found.ff_attrib & pc::FA_DIREC)) {
          Store_Name(Subs, Found.ff_name);
          short Row = static_cast<short>(pc::wherey());
          pc::cprintf("%-15.15s", Found.ff_name);
          pc::gotoxy(1, Row);
          Subs->Parent = Scanned;
          Subs->Next = New_Sub();
          Subs = Subs->Next;
        }
        Result = pc::findnext(&Found);
      }
    }
    Tail = Subs;
    Scanned = Scanned->Next;
    Subs = Scanned;
    if (Scanned->Next == nullptr) return Root;  // the tail: every record was scanned
    Entered = Enter_Sub(Sub_Name());
    if (!Entered) Mark_Unentered(Scanned);
  }
}

// The run phase one command at a time: each record's path, then the
// command in its directory, waited for.
static void Run_One_At_A_Time(const char* Command, Sub* Root) {
  Subs = Root;
  do {
    const char* Path = Sub_Name();
    pc::cprintf("%s\r\n", Path);
    if (!Unentered(Subs) && Enter_Sub(Path) && pc::system(Command) == -1)
      Stop("Cannot start the command interpreter", pc::error_text());
    Subs = Subs->Next;
  } while (Subs->Next != nullptr);
}

// The run phase: the command in every record but the tail, in list order.
static void Process_All_Subs(const char* Command, int Jobs, Sub* Root) {
  pc::textcolor(15);
  pc::cprintf("Processing all Subs\r\n");
  pc::textcolor(7);
  pc::clreol();
  if (Jobs > 1)
    Run_Side_By_Side(Command, Jobs, Root);
  else
    Run_One_At_A_Time(Command, Root);
}

// Words after the command are ignored, as they always were; when one looks
// like an option, the line after the end says so.
static void Note_Ignored(const Command_Line& Line) {
  if (!Line.Ignored[0]) return;
  static char Note[sizeof Line.Ignored + 64];
  Note[0] = '\0';
  Append(Note, sizeof Note, "ignored after the command: ");
  Append(Note, sizeof Note, Line.Ignored);
  pc::exit_note(pc::NOTE_STOP, Note);
}

int main(int argc, char** argv) {
  const Command_Line Line = Read_Command_Line(argc, argv);
  if (Line.Way == Refused_Road) {
    pc::exit_note(pc::NOTE_STOP, Line.Refusal);
    pc::exit(1);
  }
  if (Line.Way == Version_Road) {
    pc::print_line("KORVEX! V2.6");
    pc::exit(0);
  }
  pc::setcbrk(1);
  pc::ctrlbrk(CTRL_Handle);
  Set_Up();
  pc::textcolor(15);
  pc::cprintf("KORVEX ? - for help\r\n");

  if (Line.Way == Help_Road) Help();
  if (!Line.Command) Usage();
  if (Line.Command[0] == '?') Help();
  Note_Ignored(Line);

  pc::getcwd(Starting_Sub, sizeof Starting_Sub);
  Sub* Root = Read_Sub_Directory_System();
  Process_All_Subs(Line.Command, Line.Jobs, Root);

  pc::textcolor(14);
  pc::cprintf("Finished!");
  pc::sleep(1);
  pc::exit(0);
}
