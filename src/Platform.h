// SPDX-License-Identifier: MIT
// What the program needs of the operating system, as steps that each do one
// thing: the console's standard streams, holding off signals, and the calls
// on files and folders that loading and saving the catalogue are made of.
// Each platform implements them in its own file (Platform_posix.cpp,
// Platform_windows.cpp), chosen by the build; those are the only places that
// deal with file descriptors, handles or signals. How the steps combine into
// a load or a save, and every decision that takes, is written once above
// them (FileContent.cpp, Save.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FileContent.h"

// ---- The console

// The newline of the platform's text files.
const char* textNewline();

// Sets up the process for a run: a reader of standard output that has gone
// away must not end the program (SIGPIPE is ignored on POSIX); and the
// requests to end the run that EndRequest lists no longer end the program
// where they arrive, but are noted for the run to act on (endRequest(),
// endAsRequested()). On POSIX a signal that was ignored when the program
// started (nohup, a shell's background job) stays ignored. On Windows, a
// run whose last output is an error line, in a console window of its own
// (started from Explorer, which closes the window as the program ends),
// says so on the next line and waits for Enter when it ends; a run started
// from cmd, PowerShell or a script never waits.
void prepareProcess();

// Writes `size` bytes to standard output, as the platform's console takes
// them (in text mode on Windows). When the console cannot take them now
// (a non-blocking pipe that is full) it waits for room. A console that
// takes no more is not an error the program can act on: that output is
// dropped, and nothing is reported.
void writeStandardOutput(const char* data, size_t size);

// What came of writing an answer to standard output (writeAnswer).
struct OutputWrite {
  bool readerGone = false;  // a pipe's reader has gone away (EPIPE)
  std::string error;        // not empty when standard output failed otherwise:
                            // the system's reason
  bool ok() const { return !readerGone && error.empty(); }
};

// Writes `size` bytes to standard output as writeStandardOutput does, for a
// run whose output is its whole job (an option's answer), where a failure
// must not pass unseen: says whether standard output took them all. With
// `size` 0 it only looks whether standard output can be written at all (a
// closed one cannot).
OutputWrite writeAnswer(const char* data, size_t size);

// Ends the program as a write to a reader that has gone away does by
// default: on POSIX by SIGPIPE, even where SIGPIPE was ignored; on Windows,
// which has no such signal, with status 1.
[[noreturn]] void endForGoneReader();

// Writes `line` to standard error in one write, so that it cannot be
// interleaved with another writer's output. On Windows a console is given
// it as UTF-16, so that it shows as it is whatever the console's code page.
void writeStandardError(std::string_view line);

struct InputRead {
  size_t size = 0;    // bytes read; 0 at the end of input or on an error
  std::string error;  // not empty when standard input failed: the system's reason
};

// Reads at most `capacity` bytes of standard input into `buffer`, waiting
// for at least one unless the input has ended or failed. Input that is not
// ready yet (a non-blocking descriptor) or an interrupted read is waited
// for, not an error. Every byte is given as it came; on Windows, a CR right
// before LF is dropped, and a console's typed text is given as UTF-8
// whatever its code page, up to a line that begins with Ctrl-Z, which ends
// the input. Once an end has been requested (endRequest()), reads
// nothing and returns as at the end of input, at once, even when it was
// waiting then.
InputRead readStandardInput(char* buffer, size_t capacity);

// Returns true iff standard output is a terminal (on Windows, a console),
// not a file or a pipe.
bool standardOutputIsTerminal();

// ---- Ending the run from outside

// What asked the run to end from outside, once prepareProcess() has been
// called. The first request counts; later ones are of no account.
enum class EndRequest {
  kNone,
  // The terminal went away, or the run was told to end: SIGHUP, SIGTERM; on
  // Windows the console closed, logging off, shutting down.
  kClose,
  // The user interrupted the run: SIGINT, SIGQUIT; on Windows Ctrl-C,
  // Ctrl-Break.
  kInterrupt,
};

// The request noted so far.
EndRequest endRequest();

// Ends the process as the noted request would have ended it, had it not
// been noted instead: on POSIX by its signal, with that signal's default
// action, so that a shell sees 128 and its number; on Windows with the
// status the system gives a process it ends on that event. Returns when no
// request was noted.
void endAsRequested();

// ---- Signals

// From holdSignals() to releaseSignals(), everything that would end the
// program from outside and can be held off waits: on POSIX every signal but
// KILL, STOP and the faults the program raises itself (a file-size limit's
// XFSZ is ignored, so a write past the limit fails with EFBIG instead); on
// Windows nothing, since a control event never ends the program where it
// arrives (see EndRequest). Whatever arrived meanwhile takes effect in
// releaseSignals(); an end request is then noted, for endAsRequested().
void holdSignals();
void releaseSignals();

// Holds off signals for as long as it lives.
class SignalHold {
 public:
  SignalHold() { holdSignals(); }
  ~SignalHold() { releaseSignals(); }
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;
};

// ---- Files and folders
//
// Paths here are as the program names them (data.txt, relative to the
// current folder). On Windows each call on a file or folder by name gives
// the system its full path, made by systemPath() (Platform_windows.h), so
// that no name is too long for the system's limit on relative ones.

// The characters that end a folder's name in a path on this platform.
extern const char kPathSeparators[];

// Fills `size` bytes at `bytes` from the system's source of random numbers.
// Returns false where it has none (a kernel too old for it), or it failed.
bool fillRandom(unsigned char* bytes, size_t size);

// The longest name, in bytes, that a file in `folder` may have: what its
// file system says (POSIX pathconf's _PC_NAME_MAX; on Windows the volume's
// longest component, in UTF-16 units, which a name in UTF-8 never has fewer
// bytes than), or 255 where it says nothing.
size_t nameLimit(const std::string& folder);

// The step of a call on a file or folder that failed, for its report.
enum class Step {
  kOpen,             // opening a file to read it
  kRead,             // reading it
  kExamine,          // looking at what a path names
  kFollow,           // following the links of a path (too many of them)
  kFollowLink,       // following one link, which is refused
  kReadLink,         // reading a link
  kNotRegular,       // a path names something other than a regular file
  kWrite,            // writing a file, or finding that this user may not
  kLock,             // taking the save's lock on a file, or on its lock file
  kCreate,           // creating a new file
  kCreateIn,         // creating a new file in a folder, which is the file named
  kGiveOwner,        // handing a file's owner on to a new file
  kGivePermissions,  // giving a new file its permissions
  kGiveAttributes,   // giving a new file an extended attribute (`other` names it)
  kFlush,            // flushing a file to disk
  kClose,            // closing it
  kRename,           // renaming a file over another
  kFlushFolder,      // flushing a folder's entries to disk
};

// What a call on a file or folder came to: success, or a failure with what
// was being done, to which file, and the system's reason.
struct Status {
  enum Code {
    kOk,
    kNotFound,  // there is no such file (a dangling link counts as none)
    kExists,    // something of that name is there already
    kTooLong,   // the name is longer than the folder takes
    kFailed,    // any other failure
  };
  Code code = kOk;
  Step step = Step::kOpen;
  std::string file;    // the file or folder the step was done to
  std::string reason;  // the system's words for the failure
  std::string other;   // for kRename: the name the file was to take; for
                       // kGiveAttributes: the attribute's, if one

  bool ok() const { return code == kOk; }
};

// The system's reason when a path names something other than a regular
// file and the system has no word of its own for it.
inline constexpr char kNotARegularFile[] = "not a regular file";
// The failure of a save that cannot take the lock file `lockFile`, which it
// needed because another program holds a reader's lock on `target`:
// `why` says what is wrong with the lock file.
inline Status lockFileRefused(const std::string& target, const std::string& lockFile,
                              const std::string& why) {
  return {Status::kFailed,
          Step::kLock,
          target,
          "another program holds a reader's lock on it, and " + lockFile + " " + why,
          {}};
}

// The reason when a file stands under a lock file's name that is not one
// this program may take: another user's, or one with more than one name.
inline constexpr char kNotThisProgramsLockFile[] = "not this program's lock file";

// Who may use a file, as the platform keeps it: on POSIX its permission
// bits, owner and group; on Windows its attributes (read-only, hidden,
// system and the rest) in `mode`, and no owner or group here, since a new
// file takes the access its folder gives it.
struct FileAccess {
  unsigned mode = 0;
  unsigned long long owner = 0;
  unsigned long long group = 0;
};

// The file that a save of a path replaces, as findTarget finds it.
struct Target {
  std::string path;      // the path, with its links followed
  bool exists = false;   // false: there is none, and the save creates it
  bool regular = false;  // when it exists: a plain file, not a folder, device or pipe
  FileAccess access;     // when it exists: who may use it
};

// Finds the file that saving `path` replaces. On POSIX links are followed
// as the system follows them when it opens a path, so that they stay links,
// except that a link in a sticky folder that everyone may write (such as
// /tmp) is followed only when it belongs to this user or to the folder's
// owner, so that nobody can plant one for another user's program: the rule
// of Linux's fs.protected_symlinks, kept whatever the system's own setting,
// for every link on the way, a folder's as well as the file's. The path
// found has no link left in it. A dangling link's target is a file that
// does not exist yet. On Windows the target is `path` itself; a link there
// is replaced like a file. Fails with the step that could not be made:
// examining a path, following a link or reading one.
Status findTarget(const std::string& path, Target& target);

// The reason given when a file is read-only for everyone: on POSIX no
// write permission bit is set, on Windows its read-only attribute is.
inline constexpr char kReadOnlyFile[] = "the file is read-only";

// Succeeds iff this user may write the existing regular file `target`,
// which a rename would replace even where the system refuses to open it for
// writing. A file that is read-only for everyone is never written, not even
// by one who could (root): it fails with kWrite and kReadOnlyFile. Fails
// otherwise with kWrite and the system's reason, or kNotRegular where
// only opening the file shows that it is not one on disk (Windows). A file
// that another program has open, not sharing it for writing, counts as
// writable (Windows): the access is what is asked, not the sharing.
Status checkWritable(const Target& target);

// The identity of the file at `path` now, its links followed. Fails with
// kNotFound when there is no such file.
Status identityAt(const std::string& path, FileIdentity& identity);

// The names of the files in `folder`; empty when it cannot be listed.
std::vector<std::string> filesIn(const std::string& folder);

// Removes the file at `path` if it can; nothing is reported.
void removeFile(const std::string& path);

// Gives the complete file at `from` the name `to`, which must not exist yet:
// fails with kExists when something of that name does, which is never
// replaced. `from` no longer names the file once it succeeds.
Status publish(const std::string& from, const std::string& to);

// Flushes the entries of `folder` to disk, so that a name just given to a
// file in it survives a crash. A folder that this user may write but not
// read cannot be opened to be flushed (POSIX): the file systems are flushed
// whole instead. On Windows a rename or a new name is asked to be written
// through to disk as it is made, and the folder is flushed where the file
// system takes that (NTFS); where it refuses (FAT, a share), this succeeds.
Status flushFolder(const std::string& folder);

// ---- The save's lock

// The byte of a file that every save of it locks, by either platform's
// program: far past anything a catalogue holds, so that the lock keeps no
// reader from any byte of the file (on Windows, and on a network share, a
// locked range cannot be read by others), and the same on POSIX and on
// Windows, so that the Linux and the Windows program exclude each other on
// one folder, locally under Wine or through a file server.
inline constexpr unsigned long long kSaveLockByte = 1ULL << 40;

// The save's lock on the existing file that it replaces, taken an attempt
// at a time (the wait, and what each outcome means, are the save's): an
// exclusive byte-range lock on kSaveLockByte of the file itself, through a
// handle opened for reading and writing and never written, so that only
// someone who may write the file can take it, nothing is made in the
// folder for it, the system lets it go when a run ends however it ends,
// and links to one file share it. Where another program holds a lock on
// the file that only a reader can (a shared lock, which keeps the
// exclusive one off), the save holds a shared lock there and, for the
// exclusion between saves, the exclusive lock of the lock file `lockFile`,
// opened without following a link and never written, refused unless it is
// a regular file with one name that is this user's, the target's owner's or
// root's.
// Only where the file system refuses byte-range locks is the lock file
// made, by exclusive creation, and removed when this goes: one that stands
// then is another run's, or was left by one that was killed.
class SaveLock {
 public:
  enum class Attempt {
    kHeld,            // held, and `target` still names the file that is locked
    kBusy,            // another save holds it
    kMoved,           // `target` names another file now: try again at once
    kGone,            // no file is at `target`: a save that creates one replaces none
    kLockFileStands,  // the file system has no byte-range locks, and the lock file
                      // is there
    kFailed,          // see failure()
  };

  SaveLock(std::string target, std::string lockFile);
  ~SaveLock();
  SaveLock(const SaveLock&) = delete;
  SaveLock& operator=(const SaveLock&) = delete;

  // One attempt, without waiting. Once held, checks again that `target`
  // still names the file locked.
  Attempt attempt();
  // Lets go of all that is held, as ~SaveLock does.
  void letGo();
  // For kFailed: the step and the system's reason. For kBusy on Windows,
  // where another program's handle keeps the file from being opened: that
  // refusal, if it is all that was seen.
  const Status& failure() const { return failure_; }
  // True iff the lock is held by having made the lock file, so that no
  // lock of any other kind can tell what is another run's.
  bool byLockFile() const { return madeLockFile_; }

 private:
  // Takes the lock file where only readers' locks on the open target keep
  // the exclusive lock off.
  Attempt takeLockFile();

  std::string target_;
  std::string lockFile_;
  std::intptr_t handle_ = -1;  // the target, a descriptor or a handle
  std::intptr_t lockFileHandle_ = -1;
  bool held_ = false;
  bool madeLockFile_ = false;
  Status failure_;
};

// What a save's new file (a temporary, named after its target) is now: a
// save that is writing it holds the byte kSaveLockByte of it, from its
// creation until it has its final name or is gone.
enum class NewFileState {
  kWritten,  // a live save of this user or of the target's owner holds it
  kLeft,     // left by a save that was killed; this user may remove it
  kNoLocks,  // the file system has no byte-range locks to tell; this user may
             // remove it
  kNotOurs,  // another user's, or not a regular file with one name: neither
             // waited for nor removed
};
NewFileState newFileState(const std::string& path, const Target& target);

// Milliseconds on a clock that only goes forward, from an arbitrary start.
long long monotonicMilliseconds();
// Sleeps for `milliseconds`.
void pauseFor(int milliseconds);

// A file open for reading, closed when this goes.
class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens the existing file at `path` to read it from the start, without
  // waiting on the open (a FIFO of that name cannot stall the program), its
  // links followed as findTarget follows them. On POSIX it never becomes
  // the controlling terminal, and what is not a regular file is refused
  // before it is opened. Fails with kNotFound when there is no such file,
  // with kNotRegular (and the system's reason or kNotARegularFile) for
  // what is not a regular file, and with findTarget's steps for a link or
  // folder on the way. On Windows a refusal by another program that has it
  // open without sharing it is tried again for up to 2 seconds.
  Status open(const std::string& path);

  // The identity of the open file. Fails with kNotRegular, and the
  // system's reason or kNotARegularFile, when it is not a regular file.
  Status identity(FileIdentity& identity) const;

  // Reads at most `capacity` bytes into `buffer`; `got` is 0 at the end of
  // the file. An interrupted read is tried again, not an error.
  Status read(char* buffer, size_t capacity, size_t& got);

 private:
  std::string path_;
  std::intptr_t handle_ = -1;  // a descriptor, or a file's handle
};

// Who may use a new file once it is finished.
enum class Access {
  // The target's: on POSIX its permission bits, its owner where this user
  // may hand it on (only root does), its group (where the system gave the
  // new file another and this user may not give it the target's, the
  // group's bits are cleared), and the extended attributes that say who may
  // use it or label it: its access control list, its security label, and
  // its user attributes; the new file keeps no such attribute that the
  // target does not have (a folder's default access list gives it one). A
  // new file's (0666 less the umask) when there is no target. On Windows
  // its hidden and system attributes, whether it is indexed, and its access
  // list (DACL) as far as it grants no one more than the target's did
  // (see Platform_windows.h), and its encryption: a new file that could not
  // be encrypted as the target is fails with kGiveAttributes; not its named
  // streams.
  kLikeTarget,
  // This user's own new file, as any new file is, but never more open than
  // the target, whose group and attributes it keeps as kLikeTarget does
  // (on Windows its access list, unless that would shut this user out, and
  // its encryption, not its hidden and system attributes, so that it is
  // seen).
  kOwnWithinTarget,
  // As kOwnWithinTarget, but for this user alone: the owner's bits only, no attribute
  // of the target's (on Windows an access list for this user alone, as far
  // as it can be given; not encrypted where it could not be), with or
  // without a target; for where the target's cannot be given, or are not
  // known. Never fails for want of an attribute.
  kOwnerOnly,
};

// A new file that this run creates and writes: removed when this goes,
// whatever happened, unless keep() says it has a name of its own by then.
class NewFile {
 public:
  NewFile() = default;
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Creates the file at `path` for this user alone: nobody else can open it
  // until finish() (POSIX: mode 0600; Windows: shared with nobody but for
  // its rename), and as `like` (the file it is to replace or to be kept
  // beside, as findTarget found it) needs it from its first byte: on
  // Windows, encrypted (EFS) where `like` is, so that no byte of it is
  // written in the clear. Locks its byte kSaveLockByte for as long as this
  // lives (see newFileState). Fails with kExists when anything of that name
  // is there: an existing file is never written into.
  Status create(const std::string& path, const Target& like);

  // Writes all of `bytes` after what has been written, waiting where the
  // file takes no more for now.
  Status write(std::string_view bytes);

  // Gives the file `access`, taken from `target`, after its last write
  // (which would clear set-user-ID and set-group-ID bits), then flushes it
  // to disk and closes it for writing (its lock stays until this goes).
  // Fails with kGiveAttributes when one of the target's attributes cannot
  // be given to it (or one of its own that the target lacks cannot be taken
  // away); the file is still open then, and finish() may be called again
  // with other access.
  Status finish(const Target& target, Access access);

  const std::string& path() const { return path_; }

  // Renames the finished file over `target`, the existing file that `lock`
  // holds, in one step: at every moment `target` is either its old self or
  // this file, whole. Where the system cannot rename over a file that this
  // run holds open (Windows without POSIX semantics for a rename: Wine, a
  // share, FAT, before Windows 10 1709), `lock` is let go just before, and
  // this file's own lock keeps every other save off until the rename is
  // done (see newFileState). A refusal by another program that has `target`
  // open (an editor, a virus scanner, an indexer) is tried again for up to
  // 2 seconds (Windows).
  Status replace(const std::string& target, SaveLock& lock);

  // The file has another name now (renamed or published): nothing is left
  // to remove.
  void keep() { path_.clear(); }

 private:
  std::string path_;
  std::intptr_t handle_ = -1;      // a descriptor, or a file's handle
  std::intptr_t lockHandle_ = -1;  // POSIX: what holds its lock once it is closed
};
