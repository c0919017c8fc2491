// Clean-up when SIGINT, SIGTERM, SIGHUP or SIGPIPE (a closed standard output
// or error) ends a run, or an exception that nobody catches does: files that this run
// created and that must not outlive it are removed, a running child is told
// too, and the program then ends as the signal would have ended it.
//
// The handler does only that: unlink, kill and re-raise, all safe in a
// handler. Everything else (messages, exit codes) happens on the normal path.
// Registrations are made on the main thread with the signals held (see
// SignalsHeld), so the handler, which always runs on the main thread, never
// meets a half-made entry.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <exception>
#include <string>

namespace platform {

// Holds those signals off for the calling thread while it lives;
// one that arrives meanwhile is handled right after.
class SignalsHeld {
  public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
    const sigset_t& previous() const { return previous_; }

  private:
    sigset_t previous_;
};

// Installs the handlers once. A signal that whoever started us ignores (as
// under nohup) stays ignored, SIGPIPE aside: a closed standard output or
// error ends the run all the same.
void install_cleanup_handlers();

// Makes an exception that no one catches, on any thread (where the program's
// top cannot see it), end the run as a failure instead of an abort: `report`
// prints it as the top would and gives the exit code; the files marked for
// removal go and the children are told, as on SIGTERM.
void on_uncaught_exception(int (*report)(std::exception_ptr));

// Marks `path` for removal should a signal end the run; returns its slot.
// Call with the signals held, right after creating the file (or the folder:
// an empty one is removed after the files).
int remove_on_signal(const std::string& path);
// Forgets the slot (the file was renamed into place, or removed).
void forget_on_signal(int slot);

// The child that a signal is passed on to (0: none).
void set_signalled_child(pid_t pid);

// Children run side by side that a signal is passed on to; the handler then
// waits a few seconds for them, so that their own clean-up is done when the
// run ends. Call with the signals held. False when the table is full.
constexpr int kMaxSignalledChildren = 64;
bool add_signalled_child(pid_t pid);
// Call once the child has ended but before it is reaped.
void forget_signalled_child(pid_t pid);

}  // namespace platform
