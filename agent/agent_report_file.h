// runwarden-agent: the --report-file, written whole or not at all
// (agent_report_file.cpp).
#ifndef RUNWARDEN_AGENT_REPORT_FILE_H
#define RUNWARDEN_AGENT_REPORT_FILE_H

#include <string>

namespace runwarden::agent_tool {

// The --report-file: a temporary file beside FILE, made when the run starts
// (so that a directory that takes no file is told before the job runs), and
// renamed over FILE once the report is in it, synced. A reader of FILE sees
// no report or a whole one.
class ReportFile {
public:
    ReportFile() = default;
    ReportFile(const ReportFile &) = delete;
    ReportFile &operator=(const ReportFile &) = delete;
    ~ReportFile();
    // RunError naming FILE and the reason when the temporary file cannot be made.
    void open(const std::string &path);
    bool is_open() const { return fd_ >= 0; }
    // Writes, syncs and renames; false with `*error` (a reason text) set.
    bool commit(const std::string &text, std::string *error);

private:
    std::string path_, name_, temporary_;  // temporary_: a name in the directory
    int fd_ = -1;
    int dir_fd_ = -1;  // FILE's directory, reached without following a link
};

}  // namespace runwarden::agent_tool

#endif
