// The output is written to a temporary file beside it and renamed into place
// only when complete, so the output path never holds a half-written file and
// an old file survives a failed run.
#pragma once

#include <string>

namespace loopforge {

class OutputFile {
  public:
    // Creates the temporary file; throws Failure naming `path` when it cannot.
    explicit OutputFile(const std::string& path);
    // Removes the temporary file unless committed.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // A new descriptor of the temporary file, for the writer to own.
    int take_descriptor() const;
    // Flushes the temporary file to disk and renames it to the output path.
    void commit();

  private:
    std::string path_;    // as given, for messages
    std::string target_;  // the file to replace: `path_` with symbolic links resolved
    std::string temp_;
    int fd_ = -1;
};

}  // namespace loopforge
