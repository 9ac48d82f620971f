#pragma once
// Crash reports: on a fatal signal a report with a backtrace and the prepared list of
// files is written into "<folder>/crash/". Only async-signal-safe calls run in the handler;
// everything it needs is prepared here beforehand.
#include <string>
#include <vector>

namespace tav {

struct CrashReportInfo {
    std::string appName;
    std::string appVersion;
    std::string folder;                     // the report goes to folder + "/crash"
    std::vector<std::string> files;         // listed in the report
    std::vector<std::string> restartArgv;   // program and arguments to start after a crash; empty: none
};

// Installs the handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT and an alternate
// stack for the calling thread. False with CrashReportError() set on failure.
bool CrashReportInstall(const CrashReportInfo& info);
// Replaces the file list (e.g. once the log file is known).
void CrashReportSetFiles(const std::vector<std::string>& files);
std::string CrashReportError();

// Worker threads give themselves an alternate signal stack, so a stack overflow is reported too.
bool CrashReportInstallThread();
void CrashReportUninstallThread();

// Installs for the calling thread for the life of the object.
class CrashReportThreadScope {
public:
    CrashReportThreadScope() { CrashReportInstallThread(); }
    ~CrashReportThreadScope() { CrashReportUninstallThread(); }
    CrashReportThreadScope(const CrashReportThreadScope&) = delete;
    CrashReportThreadScope& operator=(const CrashReportThreadScope&) = delete;
};

}  // namespace tav
