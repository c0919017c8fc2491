// The temporary files of one run: deleted at the end of every run, and also
// when SIGINT or SIGTERM ends the run early.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class TempFiles {
  public:
    // Installs the SIGINT and SIGTERM handlers. Only one may exist at a time,
    // since a signal handler can reach only global state.
    TempFiles();
    // Deletes what is still registered and puts the previous handlers back.
    ~TempFiles();
    TempFiles(const TempFiles&) = delete;
    TempFiles& operator=(const TempFiles&) = delete;

    // Registers `path` for deletion; call it before the file is created, so
    // that an interruption while it is being written still removes it.
    void add(const std::string& path);

    // Forgets the file registered last, which turned out not to be ours (a
    // file of that name was there and could not be written).
    void forget_last();

    // The running child that an interruption is passed on to (0: none).
    void set_child(pid_t pid);

    // Deletes every registered file in the order of registration and forgets
    // them. Returns the names that existed but could not be deleted.
    std::vector<std::string> remove_all();
};
