// An output file as a program writes it: platform::AtomicFile, with its
// Problems turned into the program's one Error, worded as its users know it.
#pragma once

#include <cstddef>
#include <string>

#include "platform/error.h"
#include "platform/files.h"

namespace tools {

class OutputFile {
  public:
    // Creates the temporary file (see platform::AtomicFile::create); throws
    // Error(failure, code, reason) when it cannot be made.
    OutputFile(const std::string& path, std::string failure, int code = 1);

    const std::string& path() const { return file_.path(); }
    const std::string& temp_path() const { return file_.temp_path(); }
    int fd() const { return file_.fd(); }
    // Each throws this file's Error when the step fails.
    void write(const void* data, std::size_t size);
    void commit();
    // The Error this file fails with, with `reason`.
    [[noreturn]] void fail(const std::string& reason) const;

  private:
    platform::AtomicFile file_;
    std::string failure_;
    int code_;
};

}  // namespace tools
